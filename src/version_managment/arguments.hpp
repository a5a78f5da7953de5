// The argument layer: binds a vectorcall to a function's parameters and checks exact-str ones.
#pragma once

#include <Python.h>

#include "enum_table.hpp"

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

// The number of parameters of `parameters` that are filled from defaults when omitted.
template <typename Index>
constexpr std::size_t optional_count(const EnumTable<Index, Parameter>& parameters)
{
    std::size_t optional = 0;
    for (const Parameter& parameter : parameters.values) {
        optional += parameter.optional ? 1 : 0;
    }
    return optional;
}

// The signature of the function `name` with `parameters`, indexed by the enumeration `Index` that
// its behaviour reads its arguments by: the argument layer has room for them.
template <typename Index>
constexpr Signature signature(PyObject* const* name, const EnumTable<Index, Parameter>& parameters,
                              PyObject* const* defaults = nullptr)
{
    static_assert(static_cast<Py_ssize_t>(count_of<Index>) <= kMaxParameters,
                  "the argument layer binds at most kMaxParameters arguments");
    std::size_t required = 0;
    while (required < count_of<Index> && !parameters.values[required].optional) {
        ++required;
    }
    return {name, parameters.values, static_cast<Py_ssize_t>(required), defaults};
}

// The bound arguments of a behaviour, read by the enumeration of its parameters.
template <typename Index>
class Arguments {
public:
    explicit Arguments(PyObject* const* values) : values_(values)
    {
    }

    PyObject* operator[](Index index) const
    {
        return values_[static_cast<std::size_t>(index)];
    }

private:
    PyObject* const* values_;
};

enum class BindResult { bound, shape_error, type_error };

// Points `bound` at the arguments in parameter order, borrowed: at `args` itself when the call gave
// every parameter by position, else at `storage`, filled here. A shape error (count or keyword)
// and a type error leave an exception set; only the former earns the caller's traceback entry.
BindResult bind_arguments(const Signature& signature, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                          PyObject* (&storage)[kMaxParameters], PyObject* const** bound);
