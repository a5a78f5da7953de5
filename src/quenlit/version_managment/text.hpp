// Values turned into text and texts joined: the costliest part of building a version or a message.
#pragma once

#include <Python.h>

// The digits of the small integers a version holds, made at import so a call allocates none.
int text_create_small_integers();

// New reference to the texts of `count` values joined in one allocation: each as format(value, "")
// gives it, an exact str as itself and a small int as its cached digits.
PyObject* text_concat(PyObject* const* values, Py_ssize_t count);

// Equality of two exact str objects, without the interpreter's comparison dispatch.
bool text_equal(PyObject* left, PyObject* right);
