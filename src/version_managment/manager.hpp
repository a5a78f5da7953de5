// The behaviours of VersionManager. Each receives its arguments bound and checked by the argument
// layer and returns a new reference or nullptr with an exception set.
//
// Each behaviour's parameters, in order, are one enumeration: it indexes the parameter table of
// manager_class.cpp and the arguments that the behaviour reads.
#pragma once

#include <Python.h>

#include "arguments.hpp"
#include "traceback.hpp"

enum class InitParameter { self, pyproject_path, count };
PyObject* manager_init(Arguments<InitParameter> args);
extern const SourceLocation manager_init_source;

enum class GetCurrentVersionParameter { self, count };
PyObject* manager_get_current_version(Arguments<GetCurrentVersionParameter> args);
extern const SourceLocation manager_get_current_version_source;

enum class ResolveNewVersionParameter { current_version, version_type, count };
PyObject* manager_resolve_new_version(Arguments<ResolveNewVersionParameter> args);
extern const SourceLocation manager_resolve_new_version_source;

enum class BumpVersionParameter { self, version_type, new_version, dry_run, count };
PyObject* manager_bump_version(Arguments<BumpVersionParameter> args);
extern const SourceLocation manager_bump_version_source;

enum class UpdateBumpversionFilesParameter { self, current_version, new_version, count };
PyObject* manager_update_bumpversion_files(Arguments<UpdateBumpversionFilesParameter> args);
extern const SourceLocation manager_update_bumpversion_files_source;
