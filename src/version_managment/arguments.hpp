// The argument layer: binds a vectorcall to a function's parameters and checks exact-str ones.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

constexpr Py_ssize_t kMaxParameters = 4;

enum class StrRule : unsigned char { any, exact, exact_or_none };

struct Parameter {
    PyObject* const* name;  // address of an interned name, filled at import
    StrRule rule = StrRule::any;
    bool optional = false;                  // filled from the signature's defaults when omitted
    PyObject* const* annotation = nullptr;  // the annotation text, if any
};

struct Signature {
    PyObject* const* name;  // the function's __name__
    std::span<const Parameter> parameters;
    Py_ssize_t required;        // the leading parameters that are not optional
    PyObject* const* defaults;  // tuple of the values of the optional parameters
};

// The signature of the function `name` with `parameters`: the compiler counts them and sees that
// the argument layer has room for them.
template <std::size_t N>
constexpr Signature signature(PyObject* const* name, const Parameter (&parameters)[N],
                              PyObject* const* defaults = nullptr)
{
    static_assert(N <= kMaxParameters, "the argument layer binds at most kMaxParameters arguments");
    Py_ssize_t required = 0;
    while (required < static_cast<Py_ssize_t>(N) && !parameters[required].optional) {
        ++required;
    }
    return {name, parameters, required, defaults};
}

enum class BindResult { bound, shape_error, type_error };

// Points `bound` at the arguments in parameter order, borrowed: at `args` itself when the call gave
// every parameter by position, else at `storage`, filled here. A shape error (count or keyword)
// and a type error leave an exception set; only the former earns the caller's traceback entry.
BindResult bind_arguments(const Signature& signature, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                          PyObject* (&storage)[kMaxParameters], PyObject* const** bound);
