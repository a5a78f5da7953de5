// Traceback entries for exceptions that leave the module, naming the function they left.
#pragma once

#include <Python.h>

#include <string_view>

struct SourceLocation {
    const char* file;
    int line;
};

// The place given by __FILE__ and __LINE__, its file named from the source folder on, whatever
// path the build gave the compiler: "version_managment/module.cpp".
consteval SourceLocation here(const char* file, int line)
{
    std::size_t folder = std::string_view(file).rfind("version_managment/");
    return {file + (folder == std::string_view::npos ? 0 : folder), line};
}

// New reference to the code object of the entries for `function_name`, made once ahead of any
// error so that an error path allocates no more than the entry itself.
PyObject* traceback_code_new(const char* function_name, const SourceLocation& location);

// Adds an entry for `code` to the exception being raised. If even that fails, the exception is
// kept as it was, without the entry, rather than replaced by the failure to describe it.
void traceback_add(PyObject* code, PyObject* globals);
