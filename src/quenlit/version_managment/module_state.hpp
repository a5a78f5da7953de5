// Process-wide state: the module serves one interpreter and is initialised once per process.
#pragma once

#include <Python.h>

#include <cstdint>

struct ModuleState {
    bool interpreter_recorded;
    int64_t interpreter_id;
    PyObject* module;        // strong; set while exec fills the module and forever after it succeeded
    PyObject* globals;       // strong; the module's namespace
    PyObject* builtins;      // strong; the interpreter's builtins module
    PyObject* staticmethod;  // captured at import, whatever the builtins hold later
    PyObject* value_error;
    PyObject* init_traceback_code;  // the entry a failed import adds, made before it can fail
};

extern ModuleState module_state;
