// Name and item lookups with the interpreter's own rules and messages.
#pragma once

#include <Python.h>

// New reference to a module-level name, read at this moment: the module's namespace, then the
// builtins; NameError when neither holds it.
PyObject* module_name_lookup(PyObject* name);

// New reference to container[key]; an exact dict answers directly, with KeyError carrying the key.
PyObject* item_lookup(PyObject* container, PyObject* key);

// The NameError that the interpreter raises for an undefined name.
void raise_name_error(PyObject* name);
