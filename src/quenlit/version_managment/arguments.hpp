// The argument layer: binds a vectorcall to a function's parameters and checks exact-str ones.
#pragma once

#include <Python.h>

constexpr Py_ssize_t kMaxParameters = 4;

enum class StrRule : unsigned char { any, exact, exact_or_none };

struct Parameters {
    const char* function_name;
    Py_ssize_t count;
    Py_ssize_t required;                          // the leading parameters without a default
    PyObject* const* names[kMaxParameters];       // addresses of interned names, filled at import
    StrRule rules[kMaxParameters];
    PyObject* const* defaults;                    // tuple for the trailing optional parameters
};

enum class BindResult { bound, shape_error, type_error };

// Fills bound[0 .. parameters.count) with borrowed references. A shape error (count or keyword)
// and a type error leave an exception set; only the former earns the caller's traceback entry.
BindResult bind_arguments(const Parameters& parameters, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames, PyObject** bound);
