// Traceback entries for exceptions that leave the module, naming the function they left.
#pragma once

struct SourceLocation {
    const char* file;
    int line;
};

// Adds an entry for `function_name` to the exception being raised.
void traceback_add(const char* function_name, const SourceLocation& location);
