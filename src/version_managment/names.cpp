/*
 * Defines the shared names and fills each field by expanding the text list, stopping at the first
 * string that cannot be made.
 */
#include "names.hpp"

Names names;

int names_create()
{
#define QUENLIT_CREATE_TEXT(field, text)                     \
    if (PyObject* made = PyUnicode_InternFromString(text)) { \
        Py_XSETREF(names.field, made);                       \
    } else {                                                 \
        return -1;                                           \
    }
    QUENLIT_TEXTS(QUENLIT_CREATE_TEXT)
#undef QUENLIT_CREATE_TEXT
    return 0;
}
