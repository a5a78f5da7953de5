/*
 * Describes the methods of VersionManager in constant tables and builds the class from them at run
 * time. Each FunctionDef ties a Python signature, with its str rules, defaults and annotations, to
 * the C++ behaviour that runs once arguments are bound. manager_class_create walks class_members,
 * turns each definition into a function object, puts it in a namespace dict and calls `type` on
 * the result. The names table, its tuples and module_state.staticmethod must be filled before that
 * call, since the dict keys and the static wrapper are read from them.
 */
#include "manager_class.hpp"

#include "function.hpp"
#include "manager.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace {

constexpr StrRule any = StrRule::any;
constexpr StrRule exact = StrRule::exact;

// These follow the parameters in the function's list of locals, so parameter names are not
// repeated here.
const char* const resolve_new_version_locals[] = {
    "version_info", "major", "minor", "patch", "prerelease_type", "prerelease_version", "has_prerelease",
    "new_version",
};
const char* const bump_version_locals[] = {"current_version"};
const char* const update_bumpversion_files_locals[] = {
    "bumpversion_config", "files", "file_config", "filename", "search", "replace",
    "file_path", "content", "old_str", "new_str", "new_content",
};

// The length is deduced from the array type, so adding a local name updates its definition's
// count, and passing a plain pointer does not compile.
template <size_t N>
constexpr Py_ssize_t count_of(const char* const (&)[N])
{
    return static_cast<Py_ssize_t>(N);
}

// Definitions hold addresses of names entries, not their values: the entries are filled at import,
// after these constants are set up, and are read through the pointer when needed.
const FunctionDef init_definition = {
    "VersionManager.__init__",
    "quenlit.version_managment.VersionManager.__init__",
    nullptr,
    {"__init__", 2, 2, {&names.self, &names.pyproject_path}, {any, any}, nullptr},
    nullptr,
    0,
    {{&names.pyproject_path, &names.annotation_path}},
    1,
    manager_init,
    &manager_init_source,
};

const FunctionDef get_current_version_definition = {
    "VersionManager.get_current_version",
    "quenlit.version_managment.VersionManager.get_current_version",
    nullptr,
    {"get_current_version", 1, 1, {&names.self}, {any}, nullptr},
    nullptr,
    0,
    {{&names.return_key, &names.annotation_str}},
    1,
    manager_get_current_version,
    &manager_get_current_version_source,
};

// There is no self here: this is the static member, so both slots are real arguments and both must
// be exact str.
const FunctionDef resolve_new_version_definition = {
    "VersionManager.resolve_new_version",
    "quenlit.version_managment.VersionManager.resolve_new_version",
    nullptr,
    {"resolve_new_version", 2, 2, {&names.current_version, &names.version_type}, {exact, exact}, nullptr},
    resolve_new_version_locals,
    count_of(resolve_new_version_locals),
    {{&names.current_version, &names.annotation_str},
     {&names.version_type, &names.annotation_str},
     {&names.return_key, &names.annotation_str}},
    3,
    manager_resolve_new_version,
    &manager_resolve_new_version_source,
};

// Two parameters are required and two optional; the defaults tuple (None, False) lines up with
// new_version and dry_run. None passes for new_version only because its rule is exact_or_none. All
// kMaxParameters slots are in use, so a fifth parameter needs that constant raised.
const FunctionDef bump_version_definition = {
    "VersionManager.bump_version",
    "quenlit.version_managment.VersionManager.bump_version",
    nullptr,
    {"bump_version",
     4,
     2,
     {&names.self, &names.version_type, &names.new_version, &names.dry_run},
     {any, exact, StrRule::exact_or_none, any},
     &names.bump_version_defaults},
    bump_version_locals,
    count_of(bump_version_locals),
    {{&names.version_type, &names.annotation_str},
     {&names.new_version, &names.annotation_optional_str},
     {&names.dry_run, &names.annotation_bool},
     {&names.return_key, &names.annotation_str}},
    4,
    manager_bump_version,
    &manager_bump_version_source,
};

const FunctionDef update_bumpversion_files_definition = {
    "VersionManager.update_bumpversion_files",
    "quenlit.version_managment.VersionManager.update_bumpversion_files",
    "Update files configured in [tool.bumpversion.file] section.",
    {"update_bumpversion_files",
     3,
     3,
     {&names.self, &names.current_version, &names.new_version},
     {any, exact, exact},
     nullptr},
    update_bumpversion_files_locals,
    count_of(update_bumpversion_files_locals),
    {{&names.current_version, &names.annotation_str},
     {&names.new_version, &names.annotation_str},
     {&names.return_key, &names.none_text}},
    3,
    manager_update_bumpversion_files,
    &manager_update_bumpversion_files_source,
};

struct ClassMember {
    PyObject* const* key;
    const FunctionDef* definition;
    bool is_static;
};

// A new method needs a row here as well as its definition. The static flag must agree with the
// parameter list: without the wrapper, a call through an instance would pass the instance as
// current_version.
const ClassMember class_members[] = {
    {&names.dunder_init, &init_definition, false},
    {&names.get_current_version, &get_current_version_definition, false},
    {&names.resolve_new_version, &resolve_new_version_definition, true},
    {&names.bump_version, &bump_version_definition, false},
    {&names.update_bumpversion_files, &update_bumpversion_files_definition, false},
};

PyObject* make_member(const ClassMember& member, PyObject* globals)
{
    Ref function = Ref::steal(function_new(*member.definition, globals));
    // A failed function_new leaves the Ref empty, and release then hands the null on with the
    // exception still set.
    if (!function || !member.is_static) {
        return function.release();
    }
    return PyObject_CallOneArg(module_state.staticmethod, function.get());
}

}  // namespace

PyObject* manager_class_create(PyObject* globals)
{
    Ref namespace_dict = Ref::steal(PyDict_New());
    // Setting the module name explicitly matters because `type` otherwise takes it from the
    // globals of whatever Python frame is running, which during import may be the importer's.
    if (!namespace_dict || PyDict_SetItem(namespace_dict.get(), names.dunder_module, names.module_dotted_name) < 0 ||
        PyDict_SetItem(namespace_dict.get(), names.dunder_qualname, names.VersionManager) < 0 ||
        PyDict_SetItem(namespace_dict.get(), names.dunder_doc, names.class_doc) < 0) {
        return nullptr;
    }
    for (const ClassMember& member : class_members) {
        Ref value = Ref::steal(make_member(member, globals));
        if (!value || PyDict_SetItem(namespace_dict.get(), *member.key, value.get()) < 0) {
            return nullptr;
        }
    }
    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) {
        return nullptr;
    }
    // This is the three-argument form type(name, bases, namespace); empty bases make `object` the
    // base. `type` copies the namespace, so the local dict can be dropped on return.
    PyObject* const call[] = {names.VersionManager, no_bases.get(), namespace_dict.get()};
    return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), call, 3, nullptr);
}
