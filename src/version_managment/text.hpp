// Values turned into text and texts joined: the costliest part of building a version or a message.
#pragma once

#include <Python.h>

#include "ref.hpp"

#include <cstddef>
#include <span>

// The text of `value` as format(value, "") gives it, borrowed: an exact str is itself and a small
// int its cached digits; any other value is formatted, and `owner` keeps the result. nullptr with
// an exception.
PyObject* text_piece(PyObject* value, Ref& owner);

// New reference to the concatenation of the str `pieces`, in one allocation.
PyObject* text_join(std::span<PyObject* const> pieces);

// New reference to the texts of `values` joined.
template <std::size_t N>
PyObject* text_concat(PyObject* const (&values)[N])
{
    Ref owners[N];
    PyObject* pieces[N];
    for (std::size_t i = 0; i < N; ++i) {
        pieces[i] = text_piece(values[i], owners[i]);
        if (pieces[i] == nullptr) {
            return nullptr;
        }
    }
    return text_join(pieces);
}
