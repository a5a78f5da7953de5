/*
 * Binds the arguments of a vectorcall to parameter slots, then checks the slots that demand an
 * exact str. A call that gives the full set by position is checked in the caller's own array.
 * Other calls are copied into the storage passed in, where keywords and then defaults fill the
 * gaps. References stay borrowed throughout, so the slots hold good only while the caller's
 * arguments and the defaults tuple live.
 */
#include "arguments.hpp"

#include <cstring>

namespace {

Py_ssize_t parameter_count(const Signature& signature)
{
    return static_cast<Py_ssize_t>(signature.parameters.size());
}

// Every count message comes from here, so the wording cannot drift between functions.
void raise_count_error(const Signature& signature, Py_ssize_t given, bool too_many)
{
    // With 1 required of 3 parameters, 4 given reads "at most 3" and 0 given "at least 1"; without
    // optional ones it stays "exactly".
    const char* word = "exactly";
    Py_ssize_t number = parameter_count(signature);
    if (signature.required != number) {
        word = too_many ? "at most" : "at least";
        number = too_many ? number : signature.required;
    }
    PyErr_Format(PyExc_TypeError, "%.200U() takes %.8s %zd positional argument%.1s (%zd given)", *signature.name, word,
                 number, number == 1 ? "" : "s", given);
}

// Equality of two exact str objects, without the interpreter's comparison dispatch.
bool text_equal(PyObject* left, PyObject* right)
{
    // A str is stored in the narrowest kind that fits, so differing kinds mean differing text. The
    // kind is also the bytes per character, hence the memcmp size.
    Py_ssize_t length = PyUnicode_GET_LENGTH(left);
    return length == PyUnicode_GET_LENGTH(right) && PyUnicode_KIND(left) == PyUnicode_KIND(right) &&
           std::memcmp(PyUnicode_DATA(left), PyUnicode_DATA(right),
                       static_cast<size_t>(length) * static_cast<size_t>(PyUnicode_KIND(left))) == 0;
}

// Index of the parameter that `keyword` names, -1 for none, -2 with an exception set.
Py_ssize_t find_parameter(const Signature& signature, PyObject* keyword)
{
    // The compiler interns keyword names, so identity settles nearly every call.
    Py_ssize_t count = parameter_count(signature);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (*signature.parameters[i].name == keyword) {
            return i;
        }
    }
    // A str subclass may define its own __eq__, which only the rich comparison honours and which
    // can raise, hence the -2.
    bool exact = PyUnicode_CheckExact(keyword);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = *signature.parameters[i].name;
        int equal = exact ? text_equal(keyword, name) : PyObject_RichCompareBool(keyword, name, Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return i;
        }
    }
    return -1;
}

BindResult bind_keywords(const Signature& signature, PyObject* const* values, PyObject* kwnames, PyObject** bound)
{
    Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200U() keywords must be strings", *signature.name);
            return BindResult::shape_error;
        }
        Py_ssize_t index = find_parameter(signature, keyword);
        if (index == -2) {
            return BindResult::shape_error;
        }
        if (index == -1) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", *signature.name, keyword);
            return BindResult::shape_error;
        }
        // A slot already filled, by position or by an earlier keyword, makes this one a duplicate.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for keyword argument '%U'", *signature.name,
                         keyword);
            return BindResult::shape_error;
        }
        bound[index] = values[k];
    }
    return BindResult::bound;
}

// Expects each slot filled, since the type of a rejected value is read for the message. Subclasses
// of str are rejected too.
BindResult check_str_rules(const Signature& signature, PyObject* const* bound)
{
    Py_ssize_t count = parameter_count(signature);
    for (Py_ssize_t i = 0; i < count; ++i) {
        StrRule rule = signature.parameters[i].rule;
        PyObject* value = bound[i];
        if (rule == StrRule::any || PyUnicode_CheckExact(value) ||
            (rule == StrRule::exact_or_none && value == Py_None)) {
            continue;
        }
        PyErr_Format(PyExc_TypeError, "Argument '%.200U' has incorrect type (expected %.200s, got %.200s)",
                     *signature.parameters[i].name, "str", Py_TYPE(value)->tp_name);
        return BindResult::type_error;
    }
    return BindResult::bound;
}

}  // namespace

BindResult bind_arguments(const Signature& signature, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                          PyObject* (&storage)[kMaxParameters], PyObject* const** bound)
{
    Py_ssize_t count = parameter_count(signature);
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    // Nothing to fill in, so the caller's array serves as it is and storage stays untouched.
    if (kwnames == nullptr && given == count) {
        *bound = args;
        return check_str_rules(signature, args);
    }
    // Too few by position is final only without keywords; with them, the check waits until they
    // are bound.
    if (given > count || (kwnames == nullptr && given < signature.required)) {
        raise_count_error(signature, given, given > count);
        return BindResult::shape_error;
    }
    *bound = storage;
    // Empty slots must be nullptr, as the later steps tell a missing argument by that.
    for (Py_ssize_t i = 0; i < count; ++i) {
        storage[i] = i < given ? args[i] : nullptr;
    }
    if (kwnames != nullptr) {
        if (bind_keywords(signature, args + given, kwnames, storage) != BindResult::bound) {
            return BindResult::shape_error;
        }
        // Slots below `given` were filled by position, so the search for a gap starts there.
        for (Py_ssize_t i = given; i < signature.required; ++i) {
            if (storage[i] == nullptr) {
                raise_count_error(signature, i, false);
                return BindResult::shape_error;
            }
        }
    }
    for (Py_ssize_t i = signature.required; i < count; ++i) {
        if (storage[i] == nullptr) {
            // The tuple holds only the optional parameters' values: with 1 required, parameter 2
            // takes item 1.
            storage[i] = PyTuple_GET_ITEM(*signature.defaults, i - signature.required);
        }
    }
    return check_str_rules(signature, storage);
}
