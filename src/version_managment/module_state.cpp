/*
 * Holds the one process-wide state object and fills its constants. Both creators store through
 * replace_entry, so they can run again after a failed import; the tuples are packed from `names`,
 * so names_create has to come first.
 */
#include "module_state.hpp"

#include "names.hpp"

#include <charconv>

ModuleState module_state;

namespace {

// Takes over `made`; if that is nullptr, the slot keeps its old value and the exception already
// set goes up to exec.
int replace_entry(PyObject** slot, PyObject* made)
{
    if (made == nullptr) {
        return -1;
    }
    Py_XSETREF(*slot, made);
    return 0;
}

template <typename... Items>
PyObject* tuple_of(Items... items)
{
    return PyTuple_Pack(static_cast<Py_ssize_t>(sizeof...(items)), items...);
}

}  // namespace

int module_state_create_constants()
{
    if (replace_entry(&module_state.zero, PyLong_FromLong(0)) < 0 ||
        replace_entry(&module_state.one, PyLong_FromLong(1)) < 0) {
        return -1;
    }
    // Not PyUnicode_FromFormat: at some 1,500 instructions a number, the table would take most
    // of the module's own import time.
    for (Py_ssize_t value = 0; value < kSmallIntegers; ++value) {
        // The largest value, 1023, takes four of the eight characters. to_chars writes no
        // terminator, so the length comes from written.ptr.
        char buffer[8];
        std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
        if (replace_entry(&module_state.small_integer_texts[value],
                          PyUnicode_FromStringAndSize(buffer, written.ptr - buffer)) < 0) {
            return -1;
        }
    }
    return 0;
}

int module_state_create_tuples()
{
    ModuleState& state = module_state;
    if (replace_entry(&state.search_default, tuple_of(names.search, names.search_template)) < 0 ||
        replace_entry(&state.replace_default, tuple_of(names.replace, names.replace_template)) < 0 ||
        replace_entry(&state.current_version_keyword, tuple_of(names.current_version)) < 0 ||
        replace_entry(&state.new_version_keyword, tuple_of(names.new_version)) < 0 ||
        replace_entry(&state.encoding_keyword, tuple_of(names.encoding)) < 0) {
        return -1;
    }
    return 0;
}
