// Traceback entries for exceptions that leave the module, naming the function they left.
#pragma once

#include <Python.h>

struct SourceLocation {
    const char* file;
    int line;
};

// New reference to the code object of the entries for `function_name`, made once ahead of any
// error so that an error path allocates no more than the entry itself.
PyObject* traceback_code_new(const char* function_name, const SourceLocation& location);

// Adds an entry for `code` to the exception being raised. If even that fails, the exception
// is kept without the entry rather than replaced by the failure to describe it.
void traceback_add(PyObject* code, PyObject* globals);
