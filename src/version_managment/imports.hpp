// The imports that fill the module's namespace, through the import machinery itself rather than
// the replaceable hook in the builtins.
#pragma once

#include <Python.h>

#include <span>

// `import <module_name>`: binds the module in `globals` under its own name. 0, or -1.
int import_module(PyObject* globals, PyObject* module_name);

// `from <module_name> import <wanted...>` at `level`: binds each name right after taking it.
int import_names(PyObject* globals, PyObject* module_name, int level, std::span<PyObject* const> wanted);
