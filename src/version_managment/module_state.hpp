// Process-wide state: the module serves one interpreter and is initialised once per process, so
// all that it keeps between calls lives here, beside the interned names of names.hpp.
#pragma once

#include <Python.h>

#include <cstdint>

constexpr Py_ssize_t kSmallIntegers = 1024;

struct ModuleState {
    bool interpreter_recorded;
    int64_t interpreter_id;
    PyObject* module;        // strong; set while exec fills the module and forever after it succeeded
    PyObject* globals;       // strong; the module's namespace
    PyObject* builtins;      // strong; the interpreter's builtins module
    PyObject* staticmethod;  // captured at import, whatever the builtins hold later
    PyObject* value_error;
    PyObject* init_traceback_code;  // the entry a failed import adds, made before it can fail
    PyTypeObject* function_type;    // the type of the class's functions, made once per process

    PyObject* zero;
    PyObject* one;
    // The digits of the small integers a version holds, so that a call allocates none.
    PyObject* small_integer_texts[kSmallIntegers];

    PyObject* search_default;           // ("search", "{current_version}")
    PyObject* replace_default;          // ("replace", "{new_version}")
    PyObject* bump_version_defaults;    // (None, False), made with the class
    PyObject* current_version_keyword;  // ("current_version",): kwnames of a call
    PyObject* new_version_keyword;      // ("new_version",)
    PyObject* encoding_keyword;         // ("encoding",)
};

extern ModuleState module_state;

// The integers and the digit table, made anew by each exec (a failed import may have left older
// ones). 0, or -1 with an exception.
int module_state_create_constants();

// The tuples, made from names in a later step of exec. 0, or -1 with an exception.
int module_state_create_tuples();
