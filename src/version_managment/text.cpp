/*
 * Turns values into str pieces and joins them in one allocation: text_piece finds the cheapest
 * source for each value, then text_join measures all pieces in a first pass and copies them in a
 * second.
 */
#include "text.hpp"

#include "compact_int.hpp"
#include "module_state.hpp"
#include "names.hpp"

#include <cstring>

PyObject* text_piece(PyObject* value, Ref& owner)
{
    if (PyUnicode_CheckExact(value)) {
        return value;
    }
    Py_ssize_t number = 0;
    // 12 gives the cached "12", while 1024 or -1 lies outside the table and is formatted below.
    if (compact_int_value(value, &number) && number >= 0 && number < kSmallIntegers) {
        return module_state.small_integer_texts[number];
    }
    owner = Ref::steal(PyObject_Format(value, names.empty));
    return owner.get();
}

PyObject* text_join(std::span<PyObject* const> pieces)
{
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (PyObject* piece : pieces) {
        // The pieces "1", "." and "12" give length 4 and a maximum of 127, the upper bound for
        // ASCII, so the result gets one byte a character.
        length += PyUnicode_GET_LENGTH(piece);
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(piece);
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
        for (PyObject* piece : pieces) {
            Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
            const auto* data = static_cast<const Py_UCS1*>(PyUnicode_DATA(piece));
            // Most pieces of a version are one character, a digit or a dot: not worth a call.
            if (piece_length == 1) {
                out[position] = *data;
            } else {
                std::memcpy(out + position, data, static_cast<size_t>(piece_length));
            }
            position += piece_length;
        }
        return joined.release();
    }
    // The pieces may differ in width here, such as digits beside an arrow;
    // PyUnicode_CopyCharacters widens the narrower ones, which memcpy could not.
    for (PyObject* piece : pieces) {
        Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
        if (PyUnicode_CopyCharacters(joined.get(), position, piece, 0, piece_length) < 0) {
            return nullptr;
        }
        position += piece_length;
    }
    return joined.release();
}
