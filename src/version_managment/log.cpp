/*
 * Resolves the logger anew per call, then takes `level` as its attribute.
 */
#include "log.hpp"

#include "lookup.hpp"
#include "names.hpp"

PyObject* log_method(PyObject* level)
{
    Ref logger = Ref::steal(module_name_lookup(names.logger));
    if (!logger) {
        return nullptr;
    }
    return PyObject_GetAttr(logger.get(), level);
}
