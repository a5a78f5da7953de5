// The value of an exact int small enough to sit inline in its object, read without a call:
// every number a version holds is one.
#pragma once

#include <Python.h>

inline bool compact_int_value(PyObject* value, Py_ssize_t* result)
{
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    const auto* number = reinterpret_cast<const PyLongObject*>(value);
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    *result = PyUnstable_Long_CompactValue(number);
    return true;
}
