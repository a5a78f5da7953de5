// The behaviours of VersionManager. Each receives its arguments bound and checked by the argument
// layer, in parameter order, and returns a new reference or nullptr with an exception set.
#pragma once

#include <Python.h>

#include "traceback.hpp"

// self, pyproject_path
PyObject* manager_init(PyObject* const* args);
extern const SourceLocation manager_init_source;

// self
PyObject* manager_get_current_version(PyObject* const* args);
extern const SourceLocation manager_get_current_version_source;

// current_version, version_type
PyObject* manager_resolve_new_version(PyObject* const* args);
extern const SourceLocation manager_resolve_new_version_source;

// self, version_type, new_version, dry_run
PyObject* manager_bump_version(PyObject* const* args);
extern const SourceLocation manager_bump_version_source;

// self, current_version, new_version
PyObject* manager_update_bumpversion_files(PyObject* const* args);
extern const SourceLocation manager_update_bumpversion_files_source;
