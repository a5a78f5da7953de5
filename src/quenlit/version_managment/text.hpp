// Values turned into text and texts joined: the costliest part of building a version or a message.
#pragma once

#include <Python.h>

// The digits of the small integers a version holds, made at import so a call allocates none.
int text_create_small_integers();

// New reference to format(value, ""): an exact str is itself, a small int its cached digits.
PyObject* text_of(PyObject* value);

// New reference to the concatenation of `count` str pieces, in one allocation.
PyObject* text_join(PyObject* const* pieces, Py_ssize_t count);

// New reference to the texts of `count` values joined: format(value, "") of each, then one join.
PyObject* text_concat(PyObject* const* values, Py_ssize_t count);

// Equality of two exact str objects, without the interpreter's comparison dispatch.
bool text_equal(PyObject* left, PyObject* right);
