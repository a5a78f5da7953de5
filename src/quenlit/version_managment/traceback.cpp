#include "traceback.hpp"

#include <Python.h>

void traceback_add(const char* function_name, const SourceLocation& location)
{
    _PyTraceback_Add(function_name, location.file, location.line);
}
