// The class VersionManager: its namespace and its five functions with their signatures.
#pragma once

#include <Python.h>

// New reference to the class, made by calling `type`; its functions read names from `globals`.
PyObject* manager_class_create(PyObject* globals);
