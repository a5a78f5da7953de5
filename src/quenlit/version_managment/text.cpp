#include "text.hpp"

#include "names.hpp"
#include "ref.hpp"

#include <cstring>

namespace {

constexpr long kSmallIntegers = 1024;
PyObject* small_integer_texts[kSmallIntegers];

}  // namespace

int text_create_small_integers()
{
    for (long value = 0; value < kSmallIntegers; ++value) {
        PyObject* digits = PyUnicode_FromFormat("%ld", value);
        if (digits == nullptr) {
            return -1;
        }
        Py_XSETREF(small_integer_texts[value], digits);
    }
    return 0;
}

PyObject* text_of(PyObject* value)
{
    if (PyUnicode_CheckExact(value)) {
        return Py_NewRef(value);
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long number = PyLong_AsLongAndOverflow(value, &overflow);
        if (overflow == 0 && number >= 0 && number < kSmallIntegers) {
            return Py_NewRef(small_integer_texts[number]);
        }
    }
    return PyObject_Format(value, names.empty);
}

PyObject* text_join(PyObject* const* pieces, Py_ssize_t count)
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
            std::memcpy(out + position, PyUnicode_DATA(pieces[i]), static_cast<size_t>(piece_length));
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

PyObject* text_concat(PyObject* const* values, Py_ssize_t count)
{
    constexpr Py_ssize_t kMaxPieces = 8;
    Ref texts[kMaxPieces];
    PyObject* pieces[kMaxPieces];
    for (Py_ssize_t i = 0; i < count; ++i) {
        texts[i] = Ref::steal(text_of(values[i]));
        if (!texts[i]) {
            return nullptr;
        }
        pieces[i] = texts[i].get();
    }
    return text_join(pieces, count);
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
