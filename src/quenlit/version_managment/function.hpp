// The function type of the class's methods: vectorcall, bound like Python functions, introspectable.
#pragma once

#include <Python.h>

#include "arguments.hpp"
#include "traceback.hpp"

// Receives the bound arguments, all checked; returns a new reference or nullptr with an exception.
using Behaviour = PyObject* (*)(PyObject* const* args);

struct Annotation {
    PyObject* const* name;
    PyObject* const* text;
};

struct FunctionDef {
    const char* qualname;
    const char* traceback_name;             // the function's full dotted name
    const char* doc;                        // nullptr for none
    Parameters parameters;                  // parameters.function_name is the __name__
    const char* const* local_names;         // the behaviour's locals, after the parameters
    Py_ssize_t local_count;
    Annotation annotations[kMaxParameters + 1];
    Py_ssize_t annotation_count;
    Behaviour behaviour;
    const SourceLocation* source;
};

// Made once per process; 0, or -1 with an exception.
int function_type_create();

// New function object for `definition`, whose module-level names live in `globals`.
PyObject* function_new(const FunctionDef& definition, PyObject* globals);
