/*
 * Builds the class at run time from constant tables. Each method has a parameter table indexed by
 * its enumeration, and a FunctionDef that joins the table with the behaviour, the source location
 * and the metadata. Creation first fills the defaults slot in module_state, then turns each row of
 * class_members into a function, collects the functions in a namespace dict and calls `type` with
 * it. A new method therefore needs an enumeration, a table, a definition and a row.
 */
#include "manager_class.hpp"

#include "call.hpp"
#include "function.hpp"
#include "manager.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <iterator>

namespace {

constexpr StrRule exact = StrRule::exact;

using Init = InitParameter;
// The tables store addresses of `names` members rather than the strings themselves: they are
// compile-time constants, while the strings are Python objects that exist only at run time.
constexpr auto init_parameters = enum_table<Init, Parameter>({
    {Init::self, {.name = &names.self}},
    {Init::pyproject_path, {.name = &names.pyproject_path, .annotation = &names.annotation_path}},
});

const FunctionDef init_definition = {
    .signature = signature(&names.dunder_init, init_parameters),
    .behaviour = reading<manager_init>(init_parameters),
    .source = &manager_init_source,
};

using GetCurrentVersion = GetCurrentVersionParameter;
constexpr auto get_current_version_parameters = enum_table<GetCurrentVersion, Parameter>({
    {GetCurrentVersion::self, {.name = &names.self}},
});

const FunctionDef get_current_version_definition = {
    .signature = signature(&names.get_current_version, get_current_version_parameters),
    .return_annotation = &names.annotation_str,
    .behaviour = reading<manager_get_current_version>(get_current_version_parameters),
    .source = &manager_get_current_version_source,
};

using ResolveNewVersion = ResolveNewVersionParameter;
// There is no self entry, because make_member wraps this function as a staticmethod: a call
// through an instance delivers the two texts alone.
constexpr auto resolve_new_version_parameters = enum_table<ResolveNewVersion, Parameter>({
    {ResolveNewVersion::current_version,
     {.name = &names.current_version, .rule = exact, .annotation = &names.annotation_str}},
    {ResolveNewVersion::version_type,
     {.name = &names.version_type, .rule = exact, .annotation = &names.annotation_str}},
});

// Local names beyond the parameters, which the table above already lists. The C++ behaviour keeps
// its values in variables of its own and does not read this list.
constexpr const char* resolve_new_version_locals[] = {
    "version_info", "major", "minor", "patch", "prerelease_type", "prerelease_version", "has_prerelease", "new_version",
};

const FunctionDef resolve_new_version_definition = {
    .signature = signature(&names.resolve_new_version, resolve_new_version_parameters),
    .return_annotation = &names.annotation_str,
    .locals = resolve_new_version_locals,
    .behaviour = reading<manager_resolve_new_version>(resolve_new_version_parameters),
    .source = &manager_resolve_new_version_source,
};

using BumpVersion = BumpVersionParameter;
// The optional parameters come last, in the order of bump_version_default_values: None belongs to
// new_version, False to dry_run. The rule of new_version has to admit None, because the behaviour
// takes None as the request to resolve a version.
constexpr auto bump_version_parameters = enum_table<BumpVersion, Parameter>({
    {BumpVersion::self, {.name = &names.self}},
    {BumpVersion::version_type, {.name = &names.version_type, .rule = exact, .annotation = &names.annotation_str}},
    {BumpVersion::new_version,
     {.name = &names.new_version,
      .rule = StrRule::exact_or_none,
      .optional = true,
      .annotation = &names.annotation_optional_str}},
    {BumpVersion::dry_run, {.name = &names.dry_run, .optional = true, .annotation = &names.annotation_bool}},
});

// What new_version and dry_run are when omitted, whatever __defaults__ holds later.
PyObject* const bump_version_default_values[] = {Py_None, Py_False};
// Checks the count only, so a third optional parameter without a default stops the build, while
// two defaults in the wrong order would still compile.
static_assert(std::size(bump_version_default_values) == optional_count(bump_version_parameters),
              "one default for each optional parameter of bump_version");

constexpr const char* bump_version_locals[] = {"current_version"};

// The signature gets the address of the module_state slot, not a tuple, because the tuple is made
// only when the class is created.
const FunctionDef bump_version_definition = {
    .signature = signature(&names.bump_version, bump_version_parameters, &module_state.bump_version_defaults),
    .return_annotation = &names.annotation_str,
    .locals = bump_version_locals,
    .behaviour = reading<manager_bump_version>(bump_version_parameters),
    .source = &manager_bump_version_source,
};

using UpdateBumpversionFiles = UpdateBumpversionFilesParameter;
constexpr auto update_bumpversion_files_parameters = enum_table<UpdateBumpversionFiles, Parameter>({
    {UpdateBumpversionFiles::self, {.name = &names.self}},
    {UpdateBumpversionFiles::current_version,
     {.name = &names.current_version, .rule = exact, .annotation = &names.annotation_str}},
    {UpdateBumpversionFiles::new_version,
     {.name = &names.new_version, .rule = exact, .annotation = &names.annotation_str}},
});

constexpr const char* update_bumpversion_files_locals[] = {
    "bumpversion_config", "files",   "file_config", "filename", "search",      "replace",
    "file_path",          "content", "old_str",     "new_str",  "new_content",
};

const FunctionDef update_bumpversion_files_definition = {
    .signature = signature(&names.update_bumpversion_files, update_bumpversion_files_parameters),
    .return_annotation = &names.none_text,
    .doc = "Update files configured in [tool.bumpversion.file] section.",
    .locals = update_bumpversion_files_locals,
    .behaviour = reading<manager_update_bumpversion_files>(update_bumpversion_files_parameters),
    .source = &manager_update_bumpversion_files_source,
};

// One row of the class body; `is_static` makes make_member wrap the function in a staticmethod.
struct ClassMember {
    // Points to a constant at namespace scope, so it stays valid for the life of the program.
    const FunctionDef* definition;
    bool is_static;
};

// The row order is the insertion order of the namespace dict, and so the order in which the
// functions appear in the class's __dict__.
const ClassMember class_members[] = {
    {&init_definition, false},
    {&get_current_version_definition, false},
    {&resolve_new_version_definition, true},
    {&bump_version_definition, false},
    {&update_bumpversion_files_definition, false},
};

// The tuple that the argument layer reads bump_version's omitted arguments from.
int create_bump_version_defaults()
{
    constexpr auto count = static_cast<Py_ssize_t>(std::size(bump_version_default_values));
    PyObject* defaults = PyTuple_New(count);
    if (defaults == nullptr) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // PyTuple_SET_ITEM steals a reference, so each constant gets a new one first. It also
        // checks nothing, which is fine here because the tuple is new and `i` stays below its
        // size.
        PyTuple_SET_ITEM(defaults, i, Py_NewRef(bump_version_default_values[i]));
    }
    // The slot takes over the new tuple before the old one, if there is one, is released, so it
    // never points to a freed object.
    Py_XSETREF(module_state.bump_version_defaults, defaults);
    return 0;
}

// Returns a new reference to the plain function or to its staticmethod wrapper, or null with the
// exception set.
PyObject* make_member(const ClassMember& member, PyObject* globals)
{
    Ref function = Ref::steal(function_new(*member.definition, names.VersionManager, globals));
    if (!function || !member.is_static) {
        return function.release();
    }
    // The wrapper holds its own reference to the function, so the local one may go at return.
    return PyObject_CallOneArg(module_state.staticmethod, function.get());
}

}  // namespace

PyObject* manager_class_create(PyObject* globals)
{
    // Runs before any function is made, so the slot that bump_version's signature points to is
    // already filled when that function comes into being.
    if (create_bump_version_defaults() < 0) {
        return nullptr;
    }
    Ref namespace_dict = Ref::steal(PyDict_New());
    // No class statement runs here to set these entries. Without __module__, `type` would take the
    // module name from the globals of whichever Python frame is running.
    if (!namespace_dict || PyDict_SetItem(namespace_dict.get(), names.dunder_module, names.module_dotted_name) < 0 ||
        PyDict_SetItem(namespace_dict.get(), names.dunder_qualname, names.VersionManager) < 0 ||
        PyDict_SetItem(namespace_dict.get(), names.dunder_doc, names.class_doc) < 0) {
        return nullptr;
    }
    for (const ClassMember& member : class_members) {
        Ref value = Ref::steal(make_member(member, globals));
        // The key comes from the definition's own signature, so the attribute name and the
        // function name cannot drift apart. The dict takes its own reference to the value.
        if (!value || PyDict_SetItem(namespace_dict.get(), *member.definition->signature.name, value.get()) < 0) {
            return nullptr;
        }
    }
    // With an empty tuple of bases, `type` makes `object` the only base.
    Ref no_bases = Ref::steal(PyTuple_New(0));
    if (!no_bases) {
        return nullptr;
    }
    // The arguments of type(name, bases, namespace), in that order. `type` copies the namespace,
    // so the local dict can be dropped afterwards.
    PyObject* const call[] = {names.VersionManager, no_bases.get(), namespace_dict.get()};
    return call_function(reinterpret_cast<PyObject*>(&PyType_Type), call);
}
