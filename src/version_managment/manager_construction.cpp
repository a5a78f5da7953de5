// Construction loads the configuration once; the current version is read from it at each call.
#include "manager.hpp"

#include "lookup.hpp"
#include "names.hpp"
#include "ref.hpp"

// __LINE__ is taken at this very line, so the recorded place follows the function only while the
// two stay together.
const SourceLocation manager_init_source = here(__FILE__, __LINE__);
PyObject* manager_init(Arguments<InitParameter> args)
{
    PyObject* self = args[InitParameter::self];
    PyObject* pyproject_path = args[InitParameter::pyproject_path];
    // Set before the load, so a failing load_config leaves the path on the instance and
    // toml_config untouched.
    if (PyObject_SetAttr(self, names.pyproject_path, pyproject_path) < 0) {
        return nullptr;
    }
    Ref load_config = Ref::steal(module_name_lookup(names.load_config));
    if (!load_config) {
        return nullptr;
    }
    // The object the caller passed, not what an attribute hook may have stored.
    Ref toml_config = Ref::steal(PyObject_CallOneArg(load_config.get(), pyproject_path));
    if (!toml_config || PyObject_SetAttr(self, names.toml_config, toml_config.get()) < 0) {
        return nullptr;
    }
    // A type's call accepts nothing but None from __init__.
    Py_RETURN_NONE;
}

const SourceLocation manager_get_current_version_source = here(__FILE__, __LINE__);
PyObject* manager_get_current_version(Arguments<GetCurrentVersionParameter> args)
{
    Ref toml_config = Ref::steal(PyObject_GetAttr(args[GetCurrentVersionParameter::self], names.toml_config));
    if (!toml_config) {
        return nullptr;
    }
    Ref project = Ref::steal(item_lookup(toml_config.get(), names.project));
    if (!project) {
        return nullptr;
    }
    Ref version = Ref::steal(item_lookup(project.get(), names.version));
    // An exact str goes out as it is; a failed lookup goes out as null with its exception.
    if (!version || PyUnicode_CheckExact(version.get())) {
        return version.release();
    }
    // Any other value becomes text: a float 1.5 gives "1.5". A str subclass takes this path too.
    return PyObject_Str(version.get());
}
