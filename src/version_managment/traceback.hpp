// Traceback entries for exceptions that leave the module, naming the function they left.
#pragma once

#include <Python.h>

#include <source_location>
#include <string_view>

struct SourceLocation {
    const char* file;
    int line;
};

// The place of the call, its file named from the source folder on, whatever path the build gave
// the compiler: "version_managment/module.cpp".
consteval SourceLocation here(std::source_location where = std::source_location::current())
{
    std::string_view file = where.file_name();
    std::size_t folder = file.rfind("version_managment/");
    return {where.file_name() + (folder == std::string_view::npos ? 0 : folder), static_cast<int>(where.line())};
}

// New reference to the code object of the entries for `function_name`, made once ahead of any
// error so that an error path allocates no more than the entry itself.
PyObject* traceback_code_new(const char* function_name, const SourceLocation& location);

// Adds an entry for `code` to the exception being raised. If even that fails, the exception is
// kept as it was, without the entry, rather than replaced by the failure to describe it.
void traceback_add(PyObject* code, PyObject* globals);
