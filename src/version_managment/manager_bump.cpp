// The bump: current version, new version (given or resolved), then, unless it is a dry run, the
// store, the save and the listed files; one info record in every run.
//
// Collaborators are reached through the instance, so overrides on a subclass or an instance run.
#include "manager.hpp"

#include "call.hpp"
#include "log.hpp"
#include "lookup.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace {

// Accepts an exact str or None from resolve_new_version, since an override may return anything
// else; even a str subclass is refused with TypeError.
PyObject* resolve(PyObject* self, PyObject* current_version, PyObject* version_type)
{
    PyObject* const call[] = {self, current_version, version_type};
    Ref resolved = Ref::steal(call_method(names.resolve_new_version, call));
    // A failed call leaves `resolved` empty, so release() hands on null with the call's exception
    // still set.
    if (!resolved || PyUnicode_CheckExact(resolved.get()) || resolved.get() == Py_None) {
        return resolved.release();
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(resolved.get())->tp_name);
    return nullptr;
}

// Mutates the project table in place. The toml_config attribute is not reassigned, so save meets
// the new version only through that changed table.
int store(PyObject* self, PyObject* new_version)
{
    Ref toml_config = Ref::steal(PyObject_GetAttr(self, names.toml_config));
    if (!toml_config) {
        return -1;
    }
    Ref project = Ref::steal(PyObject_GetItem(toml_config.get(), names.project));
    if (!project) {
        return -1;
    }
    return PyObject_SetItem(project.get(), names.version, new_version);
}

int save(PyObject* self)
{
    // Looked up before the two attributes are read, so an unbound save_config raises its NameError
    // first.
    Ref save_config = Ref::steal(module_name_lookup(names.save_config));
    if (!save_config) {
        return -1;
    }
    Ref toml_config = Ref::steal(PyObject_GetAttr(self, names.toml_config));
    if (!toml_config) {
        return -1;
    }
    Ref pyproject_path = Ref::steal(PyObject_GetAttr(self, names.pyproject_path));
    if (!pyproject_path) {
        return -1;
    }
    PyObject* const call[] = {toml_config.get(), pyproject_path.get()};
    Ref saved = Ref::steal(call_function(save_config.get(), call));
    // What save_config returns is dropped; only an exception counts as failure.
    return saved ? 0 : -1;
}

int update_listed_files(PyObject* self, PyObject* current_version, PyObject* new_version)
{
    PyObject* const call[] = {self, current_version, new_version};
    Ref updated = Ref::steal(call_method(names.update_bumpversion_files, call));
    return updated ? 0 : -1;
}

}  // namespace

const SourceLocation manager_bump_version_source = here(__FILE__, __LINE__);
PyObject* manager_bump_version(Arguments<BumpVersionParameter> args)
{
    PyObject* self = args[BumpVersionParameter::self];
    PyObject* version_type = args[BumpVersionParameter::version_type];
    PyObject* dry_run = args[BumpVersionParameter::dry_run];
    PyObject* const current_version_call[] = {self};
    // Read before the store: afterwards the configuration holds the new version, and both the
    // listed files and the message need the old one.
    Ref current_version = Ref::steal(call_method(names.get_current_version, current_version_call));
    if (!current_version) {
        return nullptr;
    }
    // A given version is used as it stands, and version_type is then not looked at: "2.0.0" with
    // any version_type gives "2.0.0".
    Ref new_version = Ref::borrow(args[BumpVersionParameter::new_version]);
    if (new_version.get() == Py_None) {
        new_version = Ref::steal(resolve(self, current_version.get(), version_type));
        if (!new_version) {
            return nullptr;
        }
    }
    // Tested after the version is resolved, so an error from resolving comes before one from the
    // truth test of dry_run.
    int is_dry_run = PyObject_IsTrue(dry_run);
    if (is_dry_run < 0) {
        return nullptr;
    }
    // The order matters: save writes what store changed, and the listed files follow only once
    // save has succeeded. The first failure skips the later steps and the info record, but undoes
    // nothing already done.
    if (!is_dry_run && (store(self, new_version.get()) < 0 || save(self) < 0 ||
                        update_listed_files(self, current_version.get(), new_version.get()) < 0)) {
        return nullptr;
    }
    PyObject* const message[] = {names.bumped_from, current_version.get(), names.bumped_to, new_version.get()};
    if (log_record(names.info, message) < 0) {
        return nullptr;
    }
    return new_version.release();
}
