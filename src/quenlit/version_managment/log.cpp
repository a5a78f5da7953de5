/*
 * Sends one message to the module's logger, releasing each intermediate object on every exit path.
 */
#include "log.hpp"

#include "lookup.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

int log_record(PyObject* level, PyObject* const* values, Py_ssize_t count)
{
    Ref logger = Ref::steal(module_name_lookup(names.logger));
    if (!logger) {
        return -1;
    }
    Ref method = Ref::steal(PyObject_GetAttr(logger.get(), level));
    if (!method) {
        return -1;
    }
    // text_concat has room for eight pieces, so `count` must not exceed 8.
    Ref message = Ref::steal(text_concat(values, count));
    if (!message) {
        return -1;
    }
    Ref result = Ref::steal(PyObject_CallOneArg(method.get(), message.get()));
    return result ? 0 : -1;
}
