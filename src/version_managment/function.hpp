// The function type of the class's methods: vectorcall, bound like Python functions, introspectable.
#pragma once

#include <Python.h>

#include "arguments.hpp"
#include "traceback.hpp"

#include <span>

// Receives the bound arguments, all checked; returns a new reference or nullptr with an exception.
using Behaviour = PyObject* (*)(PyObject* const* args);

// `behaviour` as a Behaviour: it reads the bound arguments by the enumeration that indexes
// `parameters`, and the compiler refuses a behaviour that reads another enumeration's.
template <auto behaviour, typename Index>
constexpr Behaviour reading(const EnumTable<Index, Parameter>&)
{
    return [](PyObject* const* args) { return behaviour(Arguments<Index>(args)); };
}

struct FunctionDef {
    // The __name__ is signature.name; the qualified and the dotted name of the traceback entries
    // are made from it and the class.
    Signature signature;
    PyObject* const* return_annotation = nullptr;  // after the parameters' own; none when nullptr
    const char* doc = nullptr;
    std::span<const char* const> locals = {};  // the behaviour's local names, after the parameters
    Behaviour behaviour;
    const SourceLocation* source;
};

// Made once per process; 0, or -1 with an exception.
int function_type_create();

// New function object for `definition`, a member of the class `class_name`, whose module-level
// names live in `globals`.
PyObject* function_new(const FunctionDef& definition, PyObject* class_name, PyObject* globals);
