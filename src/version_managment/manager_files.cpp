// Carries a version change into the files listed under [tool.bumpversion] `file`: each entry's
// search text, formatted from the current version, is replaced by its formatted replace text.
#include "manager.hpp"

#include "call.hpp"
#include "log.hpp"
#include "lookup.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <utility>

namespace {

// entry.get(key, default) with the key and default as one constant pair.
PyObject* get_with_default(PyObject* mapping, PyObject* pair)
{
    // PyTuple_GET_ITEM borrows and checks nothing: `pair` must be a tuple of at least two items
    // that stays alive through the call.
    PyObject* const call[] = {mapping, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)};
    return call_method(names.get, call);
}

// mapping.get(key, fresh()), with a new empty container that the document never keeps.
PyObject* get_or_fresh(PyObject* mapping, PyObject* key, PyObject* (*fresh)())
{
    // Made even when the key is present, because the default has to exist before `get` is called;
    // on a hit it is simply dropped.
    Ref empty = Ref::steal(fresh());
    if (!empty) {
        return nullptr;
    }
    PyObject* const call[] = {mapping, key, empty.get()};
    return call_method(names.get, call);
}

// Gives PyList_New the shape without arguments that get_or_fresh expects; PyDict_New already has
// it.
PyObject* fresh_list()
{
    return PyList_New(0);
}

// template.format(<keyword>=value)
PyObject* format_template(PyObject* text_template, PyObject* keyword, PyObject* value)
{
    // Only this one keyword is supplied. With keyword current_version and value 1.2.3, the
    // template "v{current_version}" gives "v1.2.3"; a str template that names another field raises
    // KeyError.
    PyObject* const call[] = {text_template, value};
    return call_method(names.format, call, keyword);
}

// Takes over the result of a call and folds its failure into the truth test: -1 for an empty
// `value` or a truth test that raises, otherwise 0 or 1.
int is_true(Ref value)
{
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// One entry, read, replaced, written and logged before the next is read. 0, or -1 with an exception.
int update_entry(PyObject* file_config, PyObject* current_version, PyObject* new_version)
{
    PyObject* const filename_call[] = {file_config, names.filename};
    Ref filename = Ref::steal(call_method(names.get, filename_call));
    if (!filename) {
        return -1;
    }
    // A match is passed over without a record. The filename is compared as written, so another
    // spelling of the same path does not match; an absent filename is None here and goes on to the
    // warning below.
    int is_pyproject = is_true(Ref::steal(PyObject_RichCompare(filename.get(), names.pyproject_toml, Py_EQ)));
    if (is_pyproject != 0) {
        return is_pyproject < 0 ? -1 : 0;
    }
    // The default applies only when the key is absent: a search text present but empty is kept,
    // and ends at the empty-text warning further down.
    Ref search = Ref::steal(get_with_default(file_config, module_state.search_default));
    if (!search) {
        return -1;
    }
    Ref replace = Ref::steal(get_with_default(file_config, module_state.replace_default));
    if (!replace) {
        return -1;
    }
    // None and an empty filename are both false. Such an entry is logged and counts as done, so
    // the loop continues; it stops only if the record itself fails.
    int has_filename = PyObject_IsTrue(filename.get());
    if (has_filename <= 0) {
        PyObject* const message[] = {names.entry_without_filename};
        return has_filename < 0 ? -1 : log_record(names.warning, message);
    }

    Ref path_class = Ref::steal(module_name_lookup(names.Path));
    if (!path_class) {
        return -1;
    }
    // Only the filename is passed, so with pathlib's Path a relative one resolves against the
    // working directory, not against the folder of pyproject_path.
    Ref file_path = Ref::steal(PyObject_CallOneArg(path_class.get(), filename.get()));
    if (!file_path) {
        return -1;
    }
    PyObject* const exists_call[] = {file_path.get()};
    int exists = is_true(Ref::steal(call_method(names.exists, exists_call)));
    if (exists <= 0) {
        PyObject* const message[] = {names.missing_file_prefix, filename.get(), names.missing_file_suffix};
        return exists < 0 ? -1 : log_record(names.warning, message);
    }
    // The keyword tuple names the last item of the call, so utf_8 is passed by keyword; the write
    // below does the same, which keeps reading and writing in one encoding.
    PyObject* const read_call[] = {file_path.get(), names.utf_8};
    Ref content = Ref::steal(call_method(names.read_text, read_call, module_state.encoding_keyword));
    if (!content) {
        return -1;
    }

    // Both templates are formatted before the content is searched, so a malformed replace template
    // raises even when the search text does not occur.
    Ref old_str = Ref::steal(format_template(search.get(), module_state.current_version_keyword, current_version));
    if (!old_str) {
        return -1;
    }
    Ref new_str = Ref::steal(format_template(replace.get(), module_state.new_version_keyword, new_version));
    if (!new_str) {
        return -1;
    }
    // An empty search text occurs everywhere: replacing it would thread the new text between
    // every two characters of the file.
    if (PyUnicode_Check(old_str.get()) && PyUnicode_GET_LENGTH(old_str.get()) == 0) {
        PyObject* const message[] = {names.empty_pattern_prefix, filename.get(), names.empty_pattern_suffix};
        return log_record(names.warning, message);
    }
    int found = PySequence_Contains(content.get(), old_str.get());
    // An absent search text is a warning and not an error: the file stays as it is and the next
    // entry is taken.
    if (found <= 0) {
        PyObject* const message[] = {names.missing_pattern_prefix, old_str.get(), names.missing_pattern_middle,
                                     filename.get(), names.missing_pattern_suffix};
        return found < 0 ? -1 : log_record(names.warning, message);
    }

    // With str contents every occurrence is replaced, inside longer text too: 1.2.3 to 1.3.0 also
    // turns "11.2.3" into "11.3.0". More surrounding text in the search template narrows the
    // match.
    PyObject* const replace_call[] = {content.get(), old_str.get(), new_str.get()};
    Ref new_content = Ref::steal(call_method(names.replace, replace_call));
    if (!new_content) {
        return -1;
    }
    // The texts are equal when both templates format to the same string, as when the new version
    // equals the current one. The file is then not written, and the record is at debug level.
    int changed = is_true(Ref::steal(PyObject_RichCompare(new_content.get(), content.get(), Py_NE)));
    if (changed < 0) {
        return -1;
    }
    if (!changed) {
        PyObject* const message[] = {names.unchanged_prefix, filename.get()};
        return log_record(names.debug, message);
    }
    PyObject* const write_call[] = {file_path.get(), new_content.get(), names.utf_8};
    Ref written = Ref::steal(call_method(names.write_text, write_call, module_state.encoding_keyword));
    if (!written) {
        return -1;
    }
    // Reached only after the write has succeeded, so an info record stands for a file that was
    // changed.
    PyObject* const message[] = {names.updated_prefix, filename.get(), names.updated_old_quote, old_str.get(),
                                 names.updated_arrow,  new_str.get(),  names.updated_end_quote};
    return log_record(names.info, message);
}

}  // namespace

const SourceLocation manager_update_bumpversion_files_source = here(__FILE__, __LINE__);
PyObject* manager_update_bumpversion_files(Arguments<UpdateBumpversionFilesParameter> args)
{
    PyObject* self = args[UpdateBumpversionFilesParameter::self];
    PyObject* current_version = args[UpdateBumpversionFilesParameter::current_version];
    PyObject* new_version = args[UpdateBumpversionFilesParameter::new_version];
    Ref toml_config = Ref::steal(PyObject_GetAttr(self, names.toml_config));
    if (!toml_config) {
        return nullptr;
    }
    // Missing tables act as empty ones. Without [tool.bumpversion] the three steps give {}, {} and
    // [], the loop runs zero times, and the result is None with no record.
    Ref tool = Ref::steal(get_or_fresh(toml_config.get(), names.tool, PyDict_New));
    if (!tool) {
        return nullptr;
    }
    Ref bumpversion_config = Ref::steal(get_or_fresh(tool.get(), names.bumpversion, PyDict_New));
    if (!bumpversion_config) {
        return nullptr;
    }
    Ref files = Ref::steal(get_or_fresh(bumpversion_config.get(), names.file, fresh_list));
    if (!files) {
        return nullptr;
    }
    // A single [tool.bumpversion.file] table is the one entry of a list.
    if (PyDict_Check(files.get())) {
        Ref single = Ref::steal(PyList_New(1));
        if (!single) {
            return nullptr;
        }
        // PyList_SET_ITEM steals the reference that release() gives up. `files` is empty after
        // that, so the move below drops nothing and leaves the list as the table's owner.
        PyList_SET_ITEM(single.get(), 0, files.release());
        files = std::move(single);
    }
    Ref entries = Ref::steal(PyObject_GetIter(files.get()));
    if (!entries) {
        return nullptr;
    }
    while (Ref file_config = Ref::steal(PyIter_Next(entries.get()))) {
        // The first failing entry ends the run; files written for earlier entries keep their new
        // text.
        if (update_entry(file_config.get(), current_version, new_version) < 0) {
            return nullptr;
        }
    }
    // PyIter_Next returns null both at the end and on an error, and only a set exception tells the
    // two apart.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}
