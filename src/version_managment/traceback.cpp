#include "traceback.hpp"

#include "ref.hpp"

#include <frameobject.h>

PyObject* traceback_code_new(const char* function_name, const SourceLocation& location)
{
    return reinterpret_cast<PyObject*>(PyCode_NewEmpty(location.file, function_name, location.line));
}

void traceback_add(PyObject* code, PyObject* globals)
{
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
    if (!frame) {
        PyErr_Clear();
        PyErr_SetRaisedException(raised.release());
        return;
    }
    // PyTraceBack_Here reads the exception being raised and, when it fails, raises its own failure
    // in its place, with ours as the context: then ours is put back as it was.
    PyErr_SetRaisedException(Py_NewRef(raised.get()));
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        PyErr_SetRaisedException(raised.release());
    }
}
