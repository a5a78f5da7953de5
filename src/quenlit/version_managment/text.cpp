#include "text.hpp"

#include "compact_int.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <charconv>
#include <cstring>

namespace {

constexpr Py_ssize_t kSmallIntegers = 1024;
PyObject* small_integer_texts[kSmallIntegers];

// The text of a value that needs no formatting, borrowed: an exact str itself, or the cached
// digits of a small int; nullptr for any other value.
PyObject* ready_text(PyObject* value)
{
    if (PyUnicode_CheckExact(value)) {
        return value;
    }
    Py_ssize_t number = 0;
    if (compact_int_value(value, &number) && number >= 0 && number < kSmallIntegers) {
        return small_integer_texts[number];
    }
    return nullptr;
}

}  // namespace

int text_create_small_integers()
{
    // Not PyUnicode_FromFormat: at some 1,500 instructions a number, the table would take most
    // of the module's own import time.
    for (Py_ssize_t value = 0; value < kSmallIntegers; ++value) {
        char buffer[8];
        std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
        PyObject* digits = PyUnicode_FromStringAndSize(buffer, written.ptr - buffer);
        if (digits == nullptr) {
            return -1;
        }
        Py_XSETREF(small_integer_texts[value], digits);
    }
    return 0;
}

namespace {

// New reference to the concatenation of `count` str pieces, in one allocation.
PyObject* join(PyObject* const* pieces, Py_ssize_t count)
{
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        length += PyUnicode_GET_LENGTH(pieces[i]);
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(pieces[i]);
        if (piece_max > max_char) {
            max_char = piece_max;
        }
    }
    Ref joined = Ref::steal(PyUnicode_New(length, max_char));
    if (!joined) {
        return nullptr;
    }
    Py_ssize_t position = 0;
    if (PyUnicode_KIND(joined.get()) == PyUnicode_1BYTE_KIND) {
        // Every piece is one byte a character too: plain copies.
        auto* out = static_cast<Py_UCS1*>(PyUnicode_DATA(joined.get()));
        for (Py_ssize_t i = 0; i < count; ++i) {
            Py_ssize_t piece_length = PyUnicode_GET_LENGTH(pieces[i]);
            const auto* piece = static_cast<const Py_UCS1*>(PyUnicode_DATA(pieces[i]));
            // Most pieces of a version are one character, a digit or a dot: not worth a call.
            if (piece_length == 1) {
                out[position] = *piece;
            } else {
                std::memcpy(out + position, piece, static_cast<size_t>(piece_length));
            }
            position += piece_length;
        }
        return joined.release();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t piece_length = PyUnicode_GET_LENGTH(pieces[i]);
        if (PyUnicode_CopyCharacters(joined.get(), position, pieces[i], 0, piece_length) < 0) {
            return nullptr;
        }
        position += piece_length;
    }
    return joined.release();
}

}  // namespace

PyObject* text_concat(PyObject* const* values, Py_ssize_t count)
{
    constexpr Py_ssize_t kMaxPieces = 8;
    // Only a value that has to be formatted owns its piece; the others are borrowed.
    Ref formatted[kMaxPieces];
    PyObject* pieces[kMaxPieces];
    for (Py_ssize_t i = 0; i < count; ++i) {
        pieces[i] = ready_text(values[i]);
        if (pieces[i] == nullptr) {
            formatted[i] = Ref::steal(PyObject_Format(values[i], names.empty));
            if (!formatted[i]) {
                return nullptr;
            }
            pieces[i] = formatted[i].get();
        }
    }
    return join(pieces, count);
}

bool text_equal(PyObject* left, PyObject* right)
{
    if (left == right) {
        return true;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(left);
    return length == PyUnicode_GET_LENGTH(right) && PyUnicode_KIND(left) == PyUnicode_KIND(right) &&
           std::memcmp(PyUnicode_DATA(left), PyUnicode_DATA(right),
                       static_cast<size_t>(length) * static_cast<size_t>(PyUnicode_KIND(left))) == 0;
}
