/*
 * Makes code objects for functions that have no bytecode, and adds frames built from them to the
 * traceback of the exception in flight.
 */
#include "traceback.hpp"

#include "ref.hpp"

#include <frameobject.h>

PyObject* traceback_code_new(const char* function_name, const SourceLocation& location)
{
    return reinterpret_cast<PyObject*>(PyCode_NewEmpty(location.file, function_name, location.line));
}

void traceback_add(PyObject* code, PyObject* globals)
{
    // Set aside so a failing PyFrame_New cannot overwrite it.
    PyObject* raised = PyErr_GetRaisedException();
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    if (!frame) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}
