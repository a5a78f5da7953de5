// quenlit.version_managment: manages the version of a project kept in pyproject.toml.
//
// The module frame: the entry point, create and exec, and the filling of the namespace. State is
// process-wide, so the module serves one interpreter and is initialised once per process; a
// later import or a reload hands back the same module object.
#include <Python.h>

#include "function.hpp"
#include "imports.hpp"
#include "lookup.hpp"
#include "manager_class.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace {

// A traceback entry for a failed import carries this line, whichever step failed.
constexpr SourceLocation init_source = here(__FILE__, __LINE__);

// Copies one attribute of the import spec into the module; a missing one is passed over.
int copy_spec_attribute(PyObject* spec, const char* attribute, PyObject* module_dict, const char* key, bool skip_none)
{
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    // Only submodule_search_locations comes with skip_none: its None marks a plain module, and a
    // __path__ entry, even None, would make the module look like a package.
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(module_dict, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id < 0) {
        return nullptr;
    }
    // The flag is needed because 0 is a valid id, that of the main interpreter. Nothing here
    // resets it, so even a failed import ties the process to its interpreter.
    if (!module_state.interpreter_recorded) {
        module_state.interpreter_recorded = true;
        module_state.interpreter_id = interpreter_id;
    } else if (module_state.interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // Set by module_exec and cleared when that fails: after a failed import a new object is made
    // below, after a finished one the same object is handed out.
    if (module_state.module != nullptr) {
        return Py_NewRef(module_state.module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, "loader", module_dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", module_dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", module_dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", module_dict, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Compares major and minor only: a Py_Version of 0x030C01F0 gives 3 and 12. A warning filter that
// turns the RuntimeWarning into an error makes this return -1, which stops the import.
int warn_on_version_mismatch()
{
    int major = static_cast<int>((Py_Version >> 24) & 0xff);
    int minor = static_cast<int>((Py_Version >> 16) & 0xff);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    return PyErr_WarnFormat(nullptr, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, "quenlit.version_managment", "does not match", major,
                            minor);
}

// What exec does before the module is registered; a failure here adds no traceback entry.
int prepare(PyObject* module)
{
    // PyModule_GetDict and PyImport_AddModule lend their results, hence the Py_NewRef before a
    // slot keeps one.
    Py_XSETREF(module_state.globals, Py_NewRef(PyModule_GetDict(module)));
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    Py_XSETREF(module_state.builtins, Py_NewRef(builtins));
    // A frame built on these globals, as in traceback_add, finds its builtins through
    // __builtins__. The names have to exist before fill, whose steps read them.
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0 || warn_on_version_mismatch() < 0 ||
        names_create() < 0 || module_state_create_constants() < 0) {
        return -1;
    }
    PyObject* init_traceback_code = traceback_code_new("init quenlit.version_managment", init_source);
    if (init_traceback_code == nullptr) {
        return -1;
    }
    Py_XSETREF(module_state.init_traceback_code, init_traceback_code);
    return 0;
}

// An entry already under the dotted name is kept, whatever object it is; a failed check (-1) is
// passed on.
int register_in_module_table(PyObject* module)
{
    PyObject* modules = PyImport_GetModuleDict();
    int present = PySequence_Contains(modules, names.module_dotted_name);
    if (present != 0) {
        return present < 0 ? -1 : 0;
    }
    return PyObject_SetItem(modules, names.module_dotted_name, module);
}

// The slot owns the object found. A missing name is reported through raise_name_error in place of
// the AttributeError, and on failure the slot keeps its earlier value.
int capture_builtin(PyObject* name, PyObject** slot)
{
    PyObject* found = PyObject_GetAttr(module_state.builtins, name);
    if (found == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise_name_error(name);
        }
        return -1;
    }
    Py_XSETREF(*slot, found);
    return 0;
}

// Does the work of logger = logging.getLogger(__name__), so fill has to import logging into the
// namespace first.
int bind_logger(PyObject* globals)
{
    Ref logging = Ref::steal(module_name_lookup(names.logging));
    if (!logging) {
        return -1;
    }
    Ref get_logger = Ref::steal(PyObject_GetAttr(logging.get(), names.getLogger));
    if (!get_logger) {
        return -1;
    }
    Ref module_name = Ref::steal(module_name_lookup(names.dunder_name));
    if (!module_name) {
        return -1;
    }
    Ref logger = Ref::steal(PyObject_CallOneArg(get_logger.get(), module_name.get()));
    if (!logger) {
        return -1;
    }
    return PyDict_SetItem(globals, names.logger, logger.get());
}

int bind_class(PyObject* globals)
{
    Ref manager_class = Ref::steal(manager_class_create(globals));
    if (!manager_class) {
        return -1;
    }
    return PyDict_SetItem(globals, names.VersionManager, manager_class.get());
}

// doctest reads a module's __test__ for tests beyond its docstrings: there are none.
int bind_test_table(PyObject* globals)
{
    Ref test_table = Ref::steal(PyDict_New());
    if (!test_table) {
        return -1;
    }
    return PyDict_SetItem(globals, names.dunder_test, test_table.get());
}

// What exec does from the registration on: a failure is reported with the module's init entry.
int fill(PyObject* module)
{
    PyObject* globals = module_state.globals;
    PyObject* const path_name[] = {names.Path};
    // No method uses Optional: it is there for typing.get_type_hints, which evaluates the
    // annotation texts ("Optional[str]", "Path") in the module's namespace.
    PyObject* const optional_name[] = {names.Optional};
    PyObject* const utils_names[] = {names.parse_prerelease, names.load_config, names.save_config};
    // The chain runs from left to right and stops at the first failure, so its order matters:
    // bind_logger, for one, comes after the import of logging.
    if (register_in_module_table(module) < 0 || capture_builtin(names.staticmethod, &module_state.staticmethod) < 0 ||
        capture_builtin(names.ValueError, &module_state.value_error) < 0 || module_state_create_tuples() < 0 ||
        function_type_create() < 0 || import_module(globals, names.logging) < 0 ||
        import_names(globals, names.pathlib, 0, path_name) < 0 ||
        import_names(globals, names.typing, 0, optional_name) < 0 ||
        import_names(globals, names.utils, 1, utils_names) < 0 || bind_logger(globals) < 0 || bind_class(globals) < 0 ||
        bind_test_table(globals) < 0) {
        traceback_add(module_state.init_traceback_code, globals);
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module)
{
    if (module_state.module != nullptr) {
        // A repeated exec of the same object, as on a reload, leaves the namespace as it is.
        if (module_state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'version_managment' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // Set before the filling, so that an import of this module started by one of those steps gets
    // the same object and returns at the check above instead of filling it twice.
    module_state.module = Py_NewRef(module);
    if (prepare(module) < 0 || fill(module) < 0) {
        // Lets a later import start over with a new object; the slots filled by prepare stay until
        // that attempt replaces them.
        Py_CLEAR(module_state.module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef no_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

// Multi-phase initialisation does not accept a negative size; 0 says that the module object
// carries no state of its own, which is kept in module_state instead.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "version_managment", nullptr, 0, no_functions, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition and not a module: the import machinery then runs the create slot and,
// after it, the exec slot. The name after PyInit_ has to match the last part of the module's
// dotted name.
PyMODINIT_FUNC PyInit_version_managment()
{
    return PyModuleDef_Init(&module_definition);
}
