// Vectorcalls whose argument count the compiler takes from the argument array.
#pragma once

#include <Python.h>

#include <cstddef>

template <std::size_t N>
PyObject* call_function(PyObject* callable, PyObject* const (&args)[N])
{
    return PyObject_Vectorcall(callable, args, N, nullptr);
}

// args[0].<name>(args[1], ...)
template <std::size_t N>
PyObject* call_method(PyObject* name, PyObject* const (&args)[N])
{
    static_assert(N >= 1, "a method call needs the object it is looked up on");
    return PyObject_VectorcallMethod(name, args, N, nullptr);
}

// The same, the last entries of `args` being the values of the keywords that `kwnames` names.
template <std::size_t N>
PyObject* call_method(PyObject* name, PyObject* const (&args)[N], PyObject* kwnames)
{
    Py_ssize_t positional = static_cast<Py_ssize_t>(N) - PyTuple_GET_SIZE(kwnames);
    return PyObject_VectorcallMethod(name, args, static_cast<size_t>(positional), kwnames);
}
