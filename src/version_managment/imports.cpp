/*
 * Carries out import statements from C++ by binding the results in a globals dictionary. Both
 * entry points go through import_level; import_names then looks up each wanted name, falling back
 * to sys.modules before it raises ImportError.
 */
#include "imports.hpp"

#include "names.hpp"
#include "ref.hpp"

namespace {

// Level 0 is an absolute import; a higher one is resolved against the package that `globals`
// describes.
PyObject* import_level(PyObject* globals, PyObject* module_name, PyObject* from_list, int level)
{
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    return PyImport_ImportModuleLevelObject(module_name, globals, locals.get(), from_list, level);
}

// A submodule that is imported but not yet an attribute of its package is found in sys.modules.
PyObject* imported_submodule(PyObject* module, PyObject* name)
{
    Ref package_name = Ref::steal(PyObject_GetAttr(module, names.dunder_name));
    if (!package_name) {
        return nullptr;
    }
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%S.%S", package_name.get(), name));
    if (!full_name) {
        return nullptr;
    }
    // May return nullptr without an exception when the module is absent; take_name copes, as it
    // clears and raises its own error.
    return PyImport_GetModule(full_name.get());
}

PyObject* take_name(PyObject* module, PyObject* name)
{
    PyObject* found = PyObject_GetAttr(module, name);
    if (found != nullptr) {
        return found;
    }
    // Whatever the lookup raised, the importer is told the one thing it acts on: the name cannot
    // be imported from here.
    bool missing_attribute = PyErr_ExceptionMatches(PyExc_AttributeError);
    PyErr_Clear();
    // Only a missing attribute can mean a submodule not yet attached; other errors skip the
    // fallback.
    if (missing_attribute) {
        found = imported_submodule(module, name);
        if (found != nullptr) {
            return found;
        }
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return nullptr;
}

}  // namespace

int import_module(PyObject* globals, PyObject* module_name)
{
    Ref module = Ref::steal(import_level(globals, module_name, nullptr, 0));
    if (!module) {
        return -1;
    }
    return PyDict_SetItem(globals, module_name, module.get());
}

int import_names(PyObject* globals, PyObject* module_name, int level, std::span<PyObject* const> wanted)
{
    Ref from_list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(wanted.size())));
    if (!from_list) {
        return -1;
    }
    Py_ssize_t position = 0;
    for (PyObject* name : wanted) {
        PyList_SET_ITEM(from_list.get(), position++, Py_NewRef(name));
    }
    // The from-list makes the import return the named module itself, not its top-level package,
    // and load wanted submodules of a package.
    Ref module = Ref::steal(import_level(globals, module_name, from_list.get(), level));
    if (!module) {
        return -1;
    }
    // Names are bound one by one, so those before a failing one stay in `globals`.
    for (PyObject* name : wanted) {
        Ref value = Ref::steal(take_name(module.get(), name));
        if (!value || PyDict_SetItem(globals, name, value.get()) < 0) {
            return -1;
        }
    }
    return 0;
}
