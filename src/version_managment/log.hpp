// Records on the module's logger, which is looked up at each record so a rebinding takes effect.
#pragma once

#include <Python.h>

#include "ref.hpp"
#include "text.hpp"

#include <cstddef>

// New reference to the method `level` of the module-level `logger`, looked up now.
PyObject* log_method(PyObject* level);

// Looks up `logger` and its `level` method, then builds the message from the texts of `values`
// and passes it as the one argument. 0, or -1 with an exception.
template <std::size_t N>
int log_record(PyObject* level, PyObject* const (&values)[N])
{
    // The logger first: with none bound, its NameError wins over a value that cannot be formatted.
    Ref method = Ref::steal(log_method(level));
    if (!method) {
        return -1;
    }
    Ref message = Ref::steal(text_concat(values));
    if (!message) {
        return -1;
    }
    Ref result = Ref::steal(PyObject_CallOneArg(method.get(), message.get()));
    return result ? 0 : -1;
}
