// Carries a version change into the files listed under [tool.bumpversion] `file`: each entry's
// search text, formatted from the current version, is replaced by its formatted replace text.
#include "manager.hpp"

#include "log.hpp"
#include "lookup.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <utility>

namespace {

// entry.get(key, default) with the key and default as one constant pair.
PyObject* get_with_default(PyObject* mapping, PyObject* pair)
{
    PyObject* const call[] = {mapping, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)};
    return PyObject_VectorcallMethod(names.get, call, 3, nullptr);
}

// mapping.get(key, fresh), with `fresh` a new empty container that the document never keeps.
PyObject* get_or_fresh(PyObject* mapping, PyObject* key, PyObject* fresh)
{
    // Callers pass PyDict_New() or PyList_New(0) straight in, so a failed allocation arrives here
    // as null with its exception set. Otherwise this function takes over the reference, even when
    // the lookup fails.
    if (fresh == nullptr) {
        return nullptr;
    }
    Ref owned_fresh = Ref::steal(fresh);
    PyObject* const call[] = {mapping, key, fresh};
    return PyObject_VectorcallMethod(names.get, call, 3, nullptr);
}

// template.format(<keyword>=value)
PyObject* format_template(PyObject* text_template, PyObject* keyword, PyObject* value)
{
    // The count of 1 covers only the template, which is the method's self; the value after it is
    // matched to the single name in `keyword`. A template "v{current_version}" given 1.2.3 yields
    // "v1.2.3".
    PyObject* const call[] = {text_template, value};
    return PyObject_VectorcallMethod(names.format, call, 1, keyword);
}

// Takes ownership, so a call's result can be tested and released in one expression; a null result
// becomes -1, the same answer as a failed truth test.
int is_true(Ref value)
{
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// Returns 0 once the record is made, so an entry that is skipped with a warning does not stop the
// entries after it.
int warn(PyObject* const* values, Py_ssize_t count)
{
    return log_record(names.warning, values, count);
}

// One entry, read, replaced, written and logged before the next is read. 0, or -1 with an exception.
int update_entry(PyObject* file_config, PyObject* current_version, PyObject* new_version)
{
    PyObject* const filename_call[] = {file_config, names.filename};
    // A missing key gives None here, which fails the comparison below and is then caught by the
    // truth test on the filename.
    Ref filename = Ref::steal(PyObject_VectorcallMethod(names.get, filename_call, 2, nullptr));
    if (!filename) {
        return -1;
    }
    int is_pyproject = is_true(Ref::steal(PyObject_RichCompare(filename.get(), names.pyproject_toml, Py_EQ)));
    // An entry for the project file itself is passed over silently, before any of its other keys
    // are read.
    if (is_pyproject != 0) {
        return is_pyproject < 0 ? -1 : 0;
    }
    Ref search = Ref::steal(get_with_default(file_config, names.search_default));
    if (!search) {
        return -1;
    }
    Ref replace = Ref::steal(get_with_default(file_config, names.replace_default));
    if (!replace) {
        return -1;
    }
    int has_filename = PyObject_IsTrue(filename.get());
    if (has_filename <= 0) {
        return has_filename < 0 ? -1 : warn(&names.entry_without_filename, 1);
    }

    Ref path_class = Ref::steal(module_name_lookup(names.Path));
    if (!path_class) {
        return -1;
    }
    Ref file_path = Ref::steal(PyObject_CallOneArg(path_class.get(), filename.get()));
    if (!file_path) {
        return -1;
    }
    PyObject* const exists_call[] = {file_path.get()};
    int exists = is_true(Ref::steal(PyObject_VectorcallMethod(names.exists, exists_call, 1, nullptr)));
    if (exists <= 0) {
        PyObject* const message[] = {names.file_prefix, filename.get(), names.not_found_suffix};
        return exists < 0 ? -1 : warn(message, 3);
    }
    // Reading and writing name the same encoding constant, so the round trip does not depend on
    // the platform's default encoding.
    PyObject* const read_call[] = {file_path.get(), names.utf_8};
    Ref content = Ref::steal(PyObject_VectorcallMethod(names.read_text, read_call, 1, names.encoding_keyword));
    if (!content) {
        return -1;
    }

    // Both templates are formatted before the content is searched, so a malformed replace template
    // raises even when the search text is absent from the file.
    Ref old_str = Ref::steal(format_template(search.get(), names.current_version_keyword, current_version));
    if (!old_str) {
        return -1;
    }
    Ref new_str = Ref::steal(format_template(replace.get(), names.new_version_keyword, new_version));
    if (!new_str) {
        return -1;
    }
    // An empty search text occurs everywhere: replacing it would thread the new text between
    // every two characters of the file.
    if (PyUnicode_Check(old_str.get()) && PyUnicode_GET_LENGTH(old_str.get()) == 0) {
        PyObject* const message[] = {names.empty_pattern_prefix, filename.get(), names.skipping_suffix};
        return warn(message, 3);
    }
    // The test is three-way: 1 for found, 0 for absent, which only warns, and -1 for an exception,
    // which ends the whole update.
    int found = PySequence_Contains(content.get(), old_str.get());
    if (found <= 0) {
        PyObject* const message[] = {names.search_pattern_prefix, old_str.get(), names.pattern_not_found_in,
                                     filename.get(), names.skipping_suffix};
        return found < 0 ? -1 : warn(message, 5);
    }

    PyObject* const replace_call[] = {content.get(), old_str.get(), new_str.get()};
    Ref new_content = Ref::steal(PyObject_VectorcallMethod(names.replace, replace_call, 3, nullptr));
    if (!new_content) {
        return -1;
    }
    // The content can be unchanged although the search text was found, for instance when both
    // templates format to the same text. The file is then left unwritten and only a debug record
    // is made.
    int changed = is_true(Ref::steal(PyObject_RichCompare(new_content.get(), content.get(), Py_NE)));
    if (changed < 0) {
        return -1;
    }
    if (!changed) {
        PyObject* const message[] = {names.no_changes_prefix, filename.get()};
        return log_record(names.debug, message, 2);
    }
    // The count of 2 covers the path and the new content; the encoding after them is passed by
    // keyword.
    PyObject* const write_call[] = {file_path.get(), new_content.get(), names.utf_8};
    Ref written = Ref::steal(PyObject_VectorcallMethod(names.write_text, write_call, 2, names.encoding_keyword));
    if (!written) {
        return -1;
    }
    PyObject* const message[] = {names.updated_prefix, filename.get(), names.colon_quote,  old_str.get(),
                                 names.quote_arrow_quote, new_str.get(), names.quote};
    return log_record(names.info, message, 7);
}

}  // namespace

const SourceLocation manager_update_bumpversion_files_source = {"quenlit/version_managment/manager_files.cpp",
                                                                __LINE__};
// Expects the three arguments already bound and checked, with both versions exact str. Returns
// None on success; the first entry that raises ends the loop, and files written for earlier
// entries keep their new content.
PyObject* manager_update_bumpversion_files(PyObject* const* args)
{
    PyObject* self = args[0];
    PyObject* current_version = args[1];
    PyObject* new_version = args[2];
    Ref toml_config = Ref::steal(PyObject_GetAttr(self, names.toml_config));
    if (!toml_config) {
        return nullptr;
    }
    // Each level falls back to an empty container, so a configuration lacking any of these keys
    // ends in an empty list, and the call returns None without touching a file.
    Ref tool = Ref::steal(get_or_fresh(toml_config.get(), names.tool, PyDict_New()));
    if (!tool) {
        return nullptr;
    }
    Ref bumpversion_config = Ref::steal(get_or_fresh(tool.get(), names.bumpversion, PyDict_New()));
    if (!bumpversion_config) {
        return nullptr;
    }
    Ref files = Ref::steal(get_or_fresh(bumpversion_config.get(), names.file, PyList_New(0)));
    if (!files) {
        return nullptr;
    }
    // A single [tool.bumpversion.file] table is the one entry of a list.
    if (PyDict_Check(files.get())) {
        Ref single = Ref::steal(PyList_New(1));
        if (!single) {
            return nullptr;
        }
        // The list slot takes over the reference that release gives up, leaving `files` empty
        // until the list is moved into it.
        PyList_SET_ITEM(single.get(), 0, files.release());
        files = std::move(single);
    }
    Ref entries = Ref::steal(PyObject_GetIter(files.get()));
    if (!entries) {
        return nullptr;
    }
    while (Ref file_config = Ref::steal(PyIter_Next(entries.get()))) {
        if (update_entry(file_config.get(), current_version, new_version) < 0) {
            return nullptr;
        }
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}
