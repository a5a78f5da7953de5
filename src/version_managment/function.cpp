/*
 * Builds callable objects that wrap a native behaviour yet look like Python functions to callers
 * and introspection. function_type_create must succeed before function_new, which turns a
 * FunctionDef into a garbage-collected object holding its names, annotations, a signature-only
 * code object and a second code object for tracebacks. A call enters through the vectorcall slot,
 * where the arguments are bound, one recursion step is taken and the behaviour runs. Calls work
 * from the FunctionDef alone, so the writable attributes change what introspection reports and not
 * how arguments are bound.
 */
#include "function.hpp"

#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstddef>
#include <span>
#include <utility>

namespace {

// The instance layout. PyObject_HEAD has to stay first, because as_function reinterprets the
// object pointer, and the member table publishes the offsets of vectorcall, dict and
// weak_references to the type machinery. A new owned field needs a line in function_traverse, in
// function_clear and in function_new.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed, not counted: the definition has to outlive each function object made from it.
    const FunctionDef* definition;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* globals;
    PyObject* code;
    PyObject* traceback_code;
    // Starts as nullptr; the generic __dict__ getter makes the dictionary on first use.
    PyObject* dict;
    // Head of the weak reference list. It owns nothing, so the collector is not shown it.
    PyObject* weak_references;
};

// An unchecked cast: the argument must already be an instance of this type, as it is when it
// arrives through the type's own slots.
Function* as_function(PyObject* object)
{
    return reinterpret_cast<Function*>(object);
}

// One call's step of the interpreter's recursion depth. 3.12 and 3.13 count it in the thread
// state's c_recursion_remaining, the count Py_EnterRecursiveCall and Py_LeaveRecursiveCall step:
// stepping it here finds the thread state once rather than in each of them, and at the limit
// Py_EnterRecursiveCall still decides and raises. Other interpreters lay the thread state out
// otherwise, and get the public calls.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
struct CallDepth {
    PyThreadState* thread = PyThreadState_Get();

    int enter()
    {
        // With 1 step remaining the call takes it and leaves 0; the next nested call finds 0 and
        // goes to the public function instead.
        if (thread->c_recursion_remaining > 0) {
            --thread->c_recursion_remaining;
            return 0;
        }
        return Py_EnterRecursiveCall(" while calling a Python object");
    }
    void leave()
    {
        ++thread->c_recursion_remaining;
    }
};
#else
struct CallDepth {
    int enter()
    {
        return Py_EnterRecursiveCall(" while calling a Python object");
    }
    void leave()
    {
        Py_LeaveRecursiveCall();
    }
};
#endif

// Binds, counts the depth, then runs the behaviour. Failures of shape, of depth and of the
// behaviour itself gain a traceback entry for this function; a type error goes back without one.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    Function* function = as_function(callable);
    const FunctionDef& definition = *function->definition;
    // Has to live until the behaviour returns, since bound may point into it. When the call gave
    // every parameter by position, bound points at args and this array stays unused.
    PyObject* storage[kMaxParameters];
    PyObject* const* bound = nullptr;
    switch (bind_arguments(definition.signature, args, nargsf, kwnames, storage, &bound)) {
    case BindResult::bound:
        break;
    case BindResult::shape_error:
        traceback_add(function->traceback_code, function->globals);
        return nullptr;
    case BindResult::type_error:
        return nullptr;
    }
    // The behaviours call back through the instance, and a cycle of such calls may hold no Python
    // frame for the interpreter to count: without this depth check it would overflow the C stack.
    CallDepth depth;
    // A refused entry holds no step, so this path must not call leave; doing so would raise the
    // remaining depth by one on each failure.
    if (depth.enter() != 0) {
        traceback_add(function->traceback_code, function->globals);
        return nullptr;
    }
    PyObject* result = definition.behaviour(bound);
    // Runs before the result is examined, so success and failure both give the step back.
    depth.leave();
    if (result == nullptr) {
        traceback_add(function->traceback_code, function->globals);
    }
    return result;
}

// Access through the class, or with None as the instance, yields the function itself; access
// through an instance yields a bound method that passes the instance as first argument.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*)
{
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

// Pickled by reference, as Python functions are: the unpickler finds it by module and qualname.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    Function* function = as_function(self);
    // Instances of a heap type own a reference to it, so the collector must see that edge too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->doc);
    Py_VISIT(function->defaults);
    Py_VISIT(function->kwdefaults);
    Py_VISIT(function->annotations);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->traceback_code);
    Py_VISIT(function->dict);
    return 0;
}

// Can run twice, once from the collector and again from function_dealloc: Py_CLEAR empties a slot
// before releasing its object, so the second pass finds nullptr and does nothing.
int function_clear(PyObject* self)
{
    Function* function = as_function(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->kwdefaults);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    Py_CLEAR(function->traceback_code);
    Py_CLEAR(function->dict);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below cannot traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weak_references != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    type->tp_free(self);
    // Comes last because tp_free is read from the type, and this may be the final reference to it.
    Py_DECREF(type);
}

// Setters keep the types that introspection relies on, as Python functions do.
int set_text(PyObject** slot, PyObject* value, const char* attribute)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    // The slot holds the new value before the old one is released, so code run by that release
    // never sees a dangling pointer.
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

// Deleting the attribute and assigning None both store None, so the slot is never left empty here.
// The caller decides in `accepted` whether another value has the right type.
int set_optional(PyObject** slot, PyObject* value, bool accepted, const char* attribute, const char* kind)
{
    if (value == nullptr) {
        value = Py_None;
    }
    if (value != Py_None && !accepted) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute, kind);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*)
{
    return Py_NewRef(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*)
{
    return Py_NewRef(as_function(self)->qualname);
}
PyObject* get_defaults(PyObject* self, void*)
{
    return Py_NewRef(as_function(self)->defaults);
}
PyObject* get_kwdefaults(PyObject* self, void*)
{
    return Py_NewRef(as_function(self)->kwdefaults);
}

int put_name(PyObject* self, PyObject* value, void*)
{
    return set_text(&as_function(self)->name, value, "__name__");
}

int put_qualname(PyObject* self, PyObject* value, void*)
{
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}

int put_defaults(PyObject* self, PyObject* value, void*)
{
    // The nullptr test guards the type check, which would read through the pointer when the
    // attribute is being deleted.
    return set_optional(&as_function(self)->defaults, value, value != nullptr && PyTuple_Check(value), "__defaults__",
                        "tuple");
}

int put_kwdefaults(PyObject* self, PyObject* value, void*)
{
    return set_optional(&as_function(self)->kwdefaults, value, value != nullptr && PyDict_Check(value),
                        "__kwdefaults__", "dict");
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, put_name, nullptr, nullptr},
    {"__qualname__", get_qualname, put_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, put_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, put_kwdefaults, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries are special names that type creation reads to set up vectorcall,
// __dict__ and weak reference support. The object entries are typed so that reading an emptied
// slot raises AttributeError.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    // Weak references, as Python functions allow: weakref.WeakMethod needs them of a method's function.
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weak_references), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(Function, doc), 0, nullptr},
    {"__annotations__", Py_T_OBJECT_EX, offsetof(Function, annotations), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Function, globals), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(Function, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call serves callers that arrive with a tuple and a dict by forwarding to the
// instance's vectorcall field, so both call styles reach function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method-descriptor and immutable flags let the interpreter call `obj.method()` without
// making a bound method, and specialise the lookup.
PyType_Spec function_type_spec = {
    "quenlit.version_managment.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Parameters without an annotation are left out rather than mapped to None, and the return
// annotation, if any, is inserted last.
PyObject* make_annotations(const FunctionDef& definition)
{
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return nullptr;
    }
    for (const Parameter& parameter : definition.signature.parameters) {
        if (parameter.annotation != nullptr &&
            PyDict_SetItem(annotations.get(), *parameter.name, *parameter.annotation) < 0) {
            return nullptr;
        }
    }
    if (definition.return_annotation != nullptr &&
        PyDict_SetItem(annotations.get(), names.return_key, *definition.return_annotation) < 0) {
        return nullptr;
    }
    return annotations.release();
}

// With 2 parameters and 3 locals the tuple has 5 slots: the parameters take 0 and 1, the locals 2
// to 4. Introspection takes the first co_argcount names as the parameters, so this order matters.
PyObject* make_variable_names(const FunctionDef& definition)
{
    std::span<const Parameter> parameters = definition.signature.parameters;
    Ref variable_names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(parameters.size() + definition.locals.size())));
    if (!variable_names) {
        return nullptr;
    }
    Py_ssize_t position = 0;
    for (const Parameter& parameter : parameters) {
        // PyTuple_SET_ITEM takes over a reference, hence the new one for a shared name; the
        // interned local below already comes with its own.
        PyTuple_SET_ITEM(variable_names.get(), position++, Py_NewRef(*parameter.name));
    }
    for (const char* local : definition.locals) {
        PyObject* name = PyUnicode_InternFromString(local);
        if (name == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(variable_names.get(), position++, name);
    }
    return variable_names.release();
}

// Takes ownership of `value` and drops it on return, as the dictionary keeps its own reference. An
// empty `value` means its creation failed with an exception set, which lets make_code chain the
// calls without separate checks.
int set_code_field(PyObject* changes, const char* field, Ref value)
{
    return value ? PyDict_SetItemString(changes, field, value.get()) : -1;
}

// A code object that only describes the signature: parameters, then the behaviour's locals.
PyObject* make_code(const FunctionDef& definition, const char* name)
{
    Ref variable_names = Ref::steal(make_variable_names(definition));
    if (!variable_names) {
        return nullptr;
    }
    // Supplies the file, name and first line but no variables. Code objects are immutable, so the
    // signature is added by calling its replace method, which returns a new one.
    Ref empty = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(definition.source->file, name, definition.source->line)));
    if (!empty) {
        return nullptr;
    }
    Ref replace = Ref::steal(PyObject_GetAttr(empty.get(), names.replace));
    if (!replace) {
        return nullptr;
    }
    Ref changes = Ref::steal(PyDict_New());
    if (!changes) {
        return nullptr;
    }
    auto argument_count = static_cast<Py_ssize_t>(definition.signature.parameters.size());
    // The order counts: the tuple's size is read for co_nlocals before variable_names is moved
    // away, and || evaluates left to right. For 2 parameters and 3 locals, co_argcount is 2 and
    // co_nlocals 5. The flags include neither of those for *args and **kwargs, so introspection
    // reports no such parameters.
    if (set_code_field(changes.get(), "co_argcount", Ref::steal(PyLong_FromSsize_t(argument_count))) < 0 ||
        set_code_field(changes.get(), "co_nlocals",
                       Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(variable_names.get())))) < 0 ||
        set_code_field(changes.get(), "co_varnames", std::move(variable_names)) < 0 ||
        set_code_field(changes.get(), "co_flags", Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS))) < 0) {
        return nullptr;
    }
    return PyObject_VectorcallDict(replace.get(), nullptr, 0, changes.get());
}

}  // namespace

int function_type_create()
{
    // Repeated calls keep the existing type. After a failure the pointer is still nullptr, so a
    // later call tries again.
    if (module_state.function_type != nullptr) {
        return 0;
    }
    module_state.function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_type_spec));
    return module_state.function_type == nullptr ? -1 : 0;
}

// Does everything that can fail before allocating the object, holding the parts in Refs, so an
// early return releases them and no partly filled function exists.
PyObject* function_new(const FunctionDef& definition, PyObject* class_name, PyObject* globals)
{
    const Signature& signature = definition.signature;
    PyObject* name = *signature.name;
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", class_name, name));
    if (!qualname) {
        return nullptr;
    }
    Ref dotted_name = Ref::steal(PyUnicode_FromFormat("%U.%U", names.module_dotted_name, qualname.get()));
    if (!dotted_name) {
        return nullptr;
    }
    // Points into text cached by the str object, so it is valid only while that object lives; the
    // same holds for traceback_name and dotted_name.
    const char* plain_name = PyUnicode_AsUTF8(name);
    if (plain_name == nullptr) {
        return nullptr;
    }
    const char* traceback_name = PyUnicode_AsUTF8(dotted_name.get());
    if (traceback_name == nullptr) {
        return nullptr;
    }
    Ref annotations = Ref::steal(make_annotations(definition));
    if (!annotations) {
        return nullptr;
    }
    Ref code = Ref::steal(make_code(definition, plain_name));
    if (!code) {
        return nullptr;
    }
    Ref traceback_code = Ref::steal(traceback_code_new(traceback_name, *definition.source));
    if (!traceback_code) {
        return nullptr;
    }
    Ref doc = Ref::steal(definition.doc != nullptr ? PyUnicode_FromString(definition.doc) : Py_NewRef(Py_None));
    if (!doc) {
        return nullptr;
    }
    // The fields come back uninitialised, so each must be assigned below, including those that
    // start as nullptr. The allocation also takes the reference to the type that function_dealloc
    // gives back.
    Function* function = PyObject_GC_New(Function, module_state.function_type);
    if (function == nullptr) {
        return nullptr;
    }
    function->vectorcall = function_vectorcall;
    function->definition = &definition;
    function->name = Py_NewRef(name);
    function->qualname = qualname.release();
    function->module = Py_NewRef(names.module_dotted_name);
    function->doc = doc.release();
    function->defaults = Py_NewRef(signature.defaults != nullptr ? *signature.defaults : Py_None);
    function->kwdefaults = Py_NewRef(Py_None);
    function->annotations = annotations.release();
    function->globals = Py_NewRef(globals);
    function->code = code.release();
    function->traceback_code = traceback_code.release();
    function->dict = nullptr;
    function->weak_references = nullptr;
    // Tracked only once all fields are set, since the collector may traverse the object from here
    // on.
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}
