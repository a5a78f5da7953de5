// Records on the module's logger, which is looked up at each record so a rebinding takes effect.
#pragma once

#include <Python.h>

// Looks up `logger` and its `level` method, then builds the message from the texts of `values`
// and passes it as the one argument. 0, or -1 with an exception.
int log_record(PyObject* level, PyObject* const* values, Py_ssize_t count);
