// Owning handle for one strong reference: every early return releases what it holds.
#pragma once

#include <Python.h>

class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_)
    {
        other.object_ = nullptr;
    }
    Ref& operator=(Ref&& other) noexcept
    {
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref()
    {
        Py_XDECREF(object_);
    }

    // Takes over a new reference (or nullptr, which then signals the caller's error).
    static Ref steal(PyObject* object)
    {
        return Ref(object);
    }
    static Ref borrow(PyObject* object)
    {
        return Ref(Py_XNewRef(object));
    }

    PyObject* get() const
    {
        return object_;
    }
    explicit operator bool() const
    {
        return object_ != nullptr;
    }

    // Hands the reference back to the interpreter, as a function result.
    PyObject* release()
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    explicit Ref(PyObject* object) : object_(object)
    {
    }
    PyObject* object_ = nullptr;
};
