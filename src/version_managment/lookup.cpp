/*
 * Resolves names and items to owned references: the dict reads give borrowed ones, so each hit is
 * re-referenced. A null read means a miss or a failed hash or comparison; PyErr_Occurred separates
 * them, so a real error is not replaced by NameError or KeyError.
 */
#include "lookup.hpp"

#include "module_state.hpp"

void raise_name_error(PyObject* name)
{
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

PyObject* module_name_lookup(PyObject* name)
{
    PyObject* found = PyDict_GetItemWithError(module_state.globals, name);
    if (found != nullptr) {
        return Py_NewRef(found);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    found = PyDict_GetItemWithError(PyModule_GetDict(module_state.builtins), name);
    if (found != nullptr) {
        return Py_NewRef(found);
    }
    if (!PyErr_Occurred()) {
        raise_name_error(name);
    }
    return nullptr;
}

PyObject* item_lookup(PyObject* container, PyObject* key)
{
    // A dict subclass may define __getitem__ or __missing__, which PyObject_GetItem honours.
    if (!PyDict_CheckExact(container)) {
        return PyObject_GetItem(container, key);
    }
    PyObject* found = PyDict_GetItemWithError(container, key);
    if (found != nullptr) {
        return Py_NewRef(found);
    }
    if (!PyErr_Occurred()) {
        PyErr_SetObject(PyExc_KeyError, key);
    }
    return nullptr;
}
