/*
 * Turns a vectorcall's positional and keyword arguments into one array slot per parameter.
 * Positionals go in first, keywords claim slots still null, trailing defaults fill the remaining
 * gaps, and the str rules run last over the completed array. That order matters: a null slot is
 * how each stage recognises a parameter nobody has supplied yet. Failures set an exception and are
 * told apart by result: shape_error for count and keyword problems, type_error for a value that
 * breaks its str rule.
 */
#include "arguments.hpp"

#include "text.hpp"

namespace {

// Every count message comes from here, so the wording cannot drift between functions.
void raise_count_error(const Parameters& parameters, Py_ssize_t given, bool too_many)
{
    const char* word = "exactly";
    Py_ssize_t number = parameters.count;
    // With optional parameters the message names the limit that was crossed: for required 2, count
    // 4 and one argument given it reads "takes at least 2 positional arguments (1 given)".
    if (parameters.required != parameters.count) {
        word = too_many ? "at most" : "at least";
        number = too_many ? parameters.count : parameters.required;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 parameters.function_name, word, number, number == 1 ? "" : "s", given);
}

// Index of the parameter that `keyword` names, -1 for none, -2 with an exception set.
Py_ssize_t find_parameter(const Parameters& parameters, PyObject* keyword)
{
    // The compiler interns keyword names, so identity settles nearly every call.
    for (Py_ssize_t i = 0; i < parameters.count; ++i) {
        if (*parameters.names[i] == keyword) {
            return i;
        }
    }
    // text_equal reads both operands as str data and cannot fail, so it serves exact str keywords;
    // a str subclass may define its own equality, which can raise, hence the -2 path.
    bool exact = PyUnicode_CheckExact(keyword);
    for (Py_ssize_t i = 0; i < parameters.count; ++i) {
        PyObject* name = *parameters.names[i];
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

BindResult bind_keywords(const Parameters& parameters, PyObject* const* values, PyObject* kwnames,
                         PyObject** bound)
{
    Py_ssize_t keyword_count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", parameters.function_name);
            return BindResult::shape_error;
        }
        Py_ssize_t index = find_parameter(parameters, keyword);
        if (index == -2) {
            return BindResult::shape_error;
        }
        if (index == -1) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         parameters.function_name, keyword);
            return BindResult::shape_error;
        }
        // The slot is already filled either by a positional or by an earlier keyword, so this one
        // test catches both kinds of duplicate.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         parameters.function_name, keyword);
            return BindResult::shape_error;
        }
        bound[index] = values[k];
    }
    return BindResult::bound;
}

BindResult check_str_rules(const Parameters& parameters, PyObject* const* bound)
{
    for (Py_ssize_t i = 0; i < parameters.count; ++i) {
        StrRule rule = parameters.rules[i];
        PyObject* value = bound[i];
        // Only an exact str passes, not a subclass, because later code reads these values directly
        // as text. Defaults are checked too, which is why a None default needs exact_or_none.
        if (rule == StrRule::any || PyUnicode_CheckExact(value) ||
            (rule == StrRule::exact_or_none && value == Py_None)) {
            continue;
        }
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     PyUnicode_AsUTF8(*parameters.names[i]), "str", Py_TYPE(value)->tp_name);
        return BindResult::type_error;
    }
    return BindResult::bound;
}

}  // namespace

BindResult bind_arguments(const Parameters& parameters, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames, PyObject** bound)
{
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    // Too few positionals is final only without keywords; otherwise a keyword may still fill the
    // gap.
    if (given > parameters.count || (kwnames == nullptr && given < parameters.required)) {
        raise_count_error(parameters, given, given > parameters.count);
        return BindResult::shape_error;
    }
    for (Py_ssize_t i = 0; i < parameters.count; ++i) {
        bound[i] = i < given ? args[i] : nullptr;
    }
    if (kwnames != nullptr) {
        if (bind_keywords(parameters, args + given, kwnames, bound) != BindResult::bound) {
            return BindResult::shape_error;
        }
        for (Py_ssize_t i = given; i < parameters.required; ++i) {
            if (bound[i] == nullptr) {
                // The count reported is the index of the first gap: one positional plus a keyword
                // for an optional parameter, with required 2, reports 1 given.
                raise_count_error(parameters, i, false);
                return BindResult::shape_error;
            }
        }
    }
    // The defaults tuple starts at the first optional parameter, so with required 2, slot 3 takes
    // item 1.
    for (Py_ssize_t i = parameters.required; i < parameters.count; ++i) {
        if (bound[i] == nullptr) {
            bound[i] = PyTuple_GET_ITEM(*parameters.defaults, i - parameters.required);
        }
    }
    return check_str_rules(parameters, bound);
}
