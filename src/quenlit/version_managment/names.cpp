/*
 * Fills the shared `names` table in two steps: interned texts and the integers zero and one first,
 * then the constant tuples packed from those texts. names_create must therefore succeed before
 * names_create_tuples runs.
 */
#include "names.hpp"

Names names;

static int replace_entry(PyObject** slot, PyObject* made)
{
    if (made == nullptr) {
        return -1;
    }
    // Takes ownership of `made` and stores it before releasing the old entry, so filling the table
    // again leaks nothing.
    Py_XSETREF(*slot, made);
    return 0;
}

int names_create()
{
#define QUENLIT_CREATE_TEXT(field, text)                                            \
    if (replace_entry(&names.field, PyUnicode_InternFromString(text)) < 0) {        \
        return -1;                                                                  \
    }
    QUENLIT_TEXTS(QUENLIT_CREATE_TEXT)
#undef QUENLIT_CREATE_TEXT
    if (replace_entry(&names.zero, PyLong_FromLong(0)) < 0 ||
        replace_entry(&names.one, PyLong_FromLong(1)) < 0) {
        return -1;
    }
    return 0;
}

int names_create_tuples()
{
    // The pairs hold a key and its default for `get`; the one-item tuples are keyword-name tuples
    // for vectorcalls.
    if (replace_entry(&names.search_default, PyTuple_Pack(2, names.search, names.search_template)) < 0 ||
        replace_entry(&names.replace_default, PyTuple_Pack(2, names.replace, names.replace_template)) < 0 ||
        replace_entry(&names.bump_version_defaults, PyTuple_Pack(2, Py_None, Py_False)) < 0 ||
        replace_entry(&names.current_version_keyword, PyTuple_Pack(1, names.current_version)) < 0 ||
        replace_entry(&names.new_version_keyword, PyTuple_Pack(1, names.new_version)) < 0 ||
        replace_entry(&names.encoding_keyword, PyTuple_Pack(1, names.encoding)) < 0) {
        return -1;
    }
    return 0;
}
