// Interned names and constant texts, made once at import and read by every call.
#pragma once

#include <Python.h>

// Each row pairs a field name with its text, and the macro passed as X decides what a row turns
// into: a member of Names below, a created string in names_create. The field has to be a unique
// C++ identifier, which is why "return" sits under return_key. Texts may repeat: patch and
// word_patch both hold "patch". Notes between rows have to be block comments, since the joined
// lines would let a // comment swallow the rows after it. text_join puts nothing between pieces,
// so the spaces and quotes of a message belong to its texts, as in " to ".
#define QUENLIT_TEXTS(X)                                                            \
    /* attribute, item, keyword and module-level names */                           \
    X(self, "self")                                                                 \
    X(pyproject_path, "pyproject_path")                                             \
    X(toml_config, "toml_config")                                                   \
    X(current_version, "current_version")                                           \
    X(new_version, "new_version")                                                   \
    X(version_type, "version_type")                                                 \
    X(dry_run, "dry_run")                                                           \
    X(project, "project")                                                           \
    X(version, "version")                                                           \
    X(get_current_version, "get_current_version")                                   \
    X(resolve_new_version, "resolve_new_version")                                   \
    X(update_bumpversion_files, "update_bumpversion_files")                         \
    X(load_config, "load_config")                                                   \
    X(save_config, "save_config")                                                   \
    X(parse_prerelease, "parse_prerelease")                                         \
    X(major, "major")                                                               \
    X(minor, "minor")                                                               \
    X(patch, "patch")                                                               \
    X(prerelease_type, "prerelease_type")                                           \
    X(prerelease_version, "prerelease_version")                                     \
    X(has_prerelease, "has_prerelease")                                             \
    X(get, "get")                                                                   \
    X(tool, "tool")                                                                 \
    X(bumpversion, "bumpversion")                                                   \
    X(file, "file")                                                                 \
    X(filename, "filename")                                                         \
    X(search, "search")                                                             \
    X(replace, "replace")                                                           \
    X(exists, "exists")                                                             \
    X(read_text, "read_text")                                                       \
    X(write_text, "write_text")                                                     \
    X(format, "format")                                                             \
    X(encoding, "encoding")                                                         \
    X(logger, "logger")                                                             \
    X(info, "info")                                                                 \
    X(warning, "warning")                                                           \
    X(debug, "debug")                                                               \
    X(Path, "Path")                                                                 \
    X(logging, "logging")                                                           \
    X(getLogger, "getLogger")                                                       \
    X(pathlib, "pathlib")                                                           \
    X(typing, "typing")                                                             \
    X(Optional, "Optional")                                                         \
    X(utils, "utils")                                                               \
    X(staticmethod, "staticmethod")                                                 \
    X(ValueError, "ValueError")                                                     \
    X(dunder_name, "__name__")                                                      \
    X(dunder_module, "__module__")                                                  \
    X(dunder_qualname, "__qualname__")                                              \
    X(dunder_doc, "__doc__")                                                        \
    X(dunder_test, "__test__")                                                      \
    X(return_key, "return")                                                         \
    X(VersionManager, "VersionManager")                                             \
    X(dunder_init, "__init__")                                                      \
    X(bump_version, "bump_version")                                                 \
    /* texts */                                                                     \
    X(module_dotted_name, "quenlit.version_managment")                              \
    X(class_doc, "Version Manager")                                                 \
    X(empty, "")                                                                    \
    X(dot, ".")                                                                     \
    X(tag_alpha, "a")                                                               \
    X(tag_beta, "b")                                                                \
    X(tag_rc, "rc")                                                                 \
    X(word_patch, "patch")                                                          \
    X(word_minor, "minor")                                                          \
    X(word_major, "major")                                                          \
    X(word_alpha, "alpha")                                                          \
    X(word_beta, "beta")                                                            \
    X(word_rc, "rc")                                                                \
    X(annotation_str, "str")                                                        \
    X(annotation_optional_str, "Optional[str]")                                     \
    X(annotation_path, "Path")                                                      \
    X(annotation_bool, "bool")                                                      \
    X(none_text, "None")                                                            \
    X(pyproject_toml, "pyproject.toml")                                             \
    X(search_template, "{current_version}")                                         \
    X(replace_template, "{new_version}")                                            \
    X(utf_8, "utf-8")                                                               \
    /* the pieces of each message, in the order they are joined */                  \
    X(invalid_version_type, "Invalid version type: ")                               \
    X(bumped_from, "Version bumped from ")                                          \
    X(bumped_to, " to ")                                                            \
    X(entry_without_filename, "Skipping bumpversion file entry with no 'filename'") \
    X(missing_file_prefix, "File ")                                                 \
    X(missing_file_suffix, " not found, skipping.")                                 \
    X(missing_pattern_prefix, "Search pattern '")                                   \
    X(missing_pattern_middle, "' not found in ")                                    \
    X(missing_pattern_suffix, ", skipping.")                                        \
    X(empty_pattern_prefix, "Search pattern is empty for ")                         \
    X(empty_pattern_suffix, ", skipping.")                                          \
    X(updated_prefix, "Updated ")                                                   \
    X(updated_old_quote, ": '")                                                     \
    X(updated_arrow, "' \u2192 '")                                                  \
    X(updated_end_quote, "'")                                                       \
    X(unchanged_prefix, "No changes needed in ")

// Each field holds one strong reference once names_create has reached its row, and is null before
// that, because `names` has static storage and starts zeroed. Code that reads a field therefore
// has to run after prepare. Readers borrow the string; whatever keeps it longer takes its own
// reference, as PyTuple_Pack does for the keyword tuples. Interning makes fields with equal texts
// point to the same object, for example Path and annotation_path, yet each field owns a reference
// of its own, so replacing one leaves the other valid.
struct Names {
// Uses only the first half of a row: X(dunder_name, "__name__") becomes PyObject* dunder_name; and
// the text is dropped here, to be used by names_create. The semicolon is part of the macro because
// the rows of the table stand side by side with no separator. The macro is undefined again right
// after its use, so that it does not reach the files that include this header; QUENLIT_TEXTS stays
// defined, since names.cpp expands it a second time.
#define QUENLIT_DECLARE_TEXT(field, text) PyObject* field;
    // Gives one member per row in the order of the table, from self to unchanged_prefix. As
    // names_create expands the same table, a new row is declared and filled with no other edit,
    // and a field cannot be declared without being filled. Removing or renaming a row stops the
    // build wherever the old field is still used, so a stale name does not go unnoticed until run
    // time.
    QUENLIT_TEXTS(QUENLIT_DECLARE_TEXT)
#undef QUENLIT_DECLARE_TEXT
};

// One object for the whole process, defined in names.cpp and shared by all that include this
// header. If names_create fails partway, the rows before the failure hold new strings and the
// later ones are null or left from an earlier attempt; exec then fails too, and the next import
// goes through the whole table again. The strings are interned, so a dictionary lookup with one of
// them can usually match its key by pointer, without comparing characters. updated_arrow is the
// one text beyond Latin-1, which sends a message that contains it down the wider copy path of
// text_join.
extern Names names;

// Makes every entry anew (a failed import may have left older ones); 0, or -1 with an exception.
int names_create();
