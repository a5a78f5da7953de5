// The bump rules: the next version for a version type, from the parts parse_prerelease finds.
//
// Release bumps raise one release number and drop the tag; pre-release bumps add or advance a tag
// and never touch the release numbers.
#include "manager.hpp"

#include "compact_int.hpp"
#include "enum_table.hpp"
#include "lookup.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace {

// In the order the words are compared in.
enum class VersionType { patch, minor, major, alpha, beta, rc, count };

constexpr auto version_words = enum_table<VersionType, PyObject* const*>({
    {VersionType::patch, &names.word_patch},
    {VersionType::minor, &names.word_minor},
    {VersionType::major, &names.word_major},
    {VersionType::alpha, &names.word_alpha},
    {VersionType::beta, &names.word_beta},
    {VersionType::rc, &names.word_rc},
});

constexpr bool is_release(VersionType type)
{
    return type == VersionType::patch || type == VersionType::minor || type == VersionType::major;
}

// A word written in the caller's source is the interned constant itself, so identity settles
// most calls before any text is compared; a word built at run time, as one read from a file,
// is compared by the interpreter's equality. 1 with `type` set, 0 for none of the words, or -1
// with an exception.
int version_type_of(PyObject* word, VersionType* type)
{
    for (std::size_t i = 0; i < count_of<VersionType>; ++i) {
        if (word == *version_words.values[i]) {
            *type = static_cast<VersionType>(i);
            return 1;
        }
    }
    for (std::size_t i = 0; i < count_of<VersionType>; ++i) {
        int equal = PyObject_RichCompareBool(word, *version_words.values[i], Py_EQ);
        if (equal != 0) {
            *type = static_cast<VersionType>(i);
            return equal;
        }
    }
    return 0;
}

struct Version {
    Ref major;
    Ref minor;
    Ref patch;
    Ref prerelease_type;
    Ref prerelease_version;
    Ref has_prerelease;
};

int read_version(PyObject* version_info, Version& version)
{
    struct Field {
        Ref* value;
        PyObject* key;
    };
    const Field fields[] = {
        {&version.major, names.major},
        {&version.minor, names.minor},
        {&version.patch, names.patch},
        {&version.prerelease_type, names.prerelease_type},
        {&version.prerelease_version, names.prerelease_version},
        {&version.has_prerelease, names.has_prerelease},
    };
    for (const Field& field : fields) {
        *field.value = Ref::steal(item_lookup(version_info, field.key));
        if (!*field.value) {
            return -1;
        }
    }
    return 0;
}

int increment(Ref& value)
{
    // An exact int has no in-place form of its own, so += is plain addition: done inline for
    // the compact values that versions hold.
    Py_ssize_t number = 0;
    if (compact_int_value(value.get(), &number)) {
        value = Ref::steal(PyLong_FromSsize_t(number + 1));
        return value ? 0 : -1;
    }
    value = Ref::steal(PyNumber_InPlaceAdd(value.get(), module_state.one));
    return value ? 0 : -1;
}

void set(Ref& value, PyObject* constant)
{
    value = Ref::borrow(constant);
}

// Starts the pre-release kind `tag` afresh at number 1.
int restart(Version& version, PyObject* tag)
{
    set(version.prerelease_type, tag);
    set(version.prerelease_version, module_state.one);
    return 0;
}

int tag_is(const Version& version, PyObject* tag)
{
    return PyObject_RichCompareBool(version.prerelease_type.get(), tag, Py_EQ);
}

int bump_release(Version& version, VersionType type)
{
    switch (type) {
    case VersionType::patch:
        set(version.prerelease_type, Py_None);
        return increment(version.patch);
    case VersionType::minor:
        if (increment(version.minor) < 0) {
            return -1;
        }
        break;
    default:
        if (increment(version.major) < 0) {
            return -1;
        }
        set(version.minor, module_state.zero);
        break;
    }
    set(version.patch, module_state.zero);
    set(version.prerelease_type, Py_None);
    return 0;
}

int bump_alpha(Version& version, int has_prerelease)
{
    int same = has_prerelease ? tag_is(version, names.tag_alpha) : 0;
    if (same < 0) {
        return -1;
    }
    return same ? increment(version.prerelease_version) : restart(version, names.tag_alpha);
}

int bump_beta(Version& version, int has_prerelease)
{
    if (!has_prerelease) {
        return restart(version, names.tag_beta);
    }
    int is_alpha = tag_is(version, names.tag_alpha);
    if (is_alpha != 0) {
        return is_alpha < 0 ? -1 : restart(version, names.tag_beta);
    }
    int is_beta = tag_is(version, names.tag_beta);
    if (is_beta < 0) {
        return -1;
    }
    return is_beta ? increment(version.prerelease_version) : restart(version, names.tag_beta);
}

// A tag other than a, b and rc starts rc afresh, as alpha and beta do for their own kinds.
int bump_rc(Version& version, int has_prerelease)
{
    if (!has_prerelease) {
        return restart(version, names.tag_rc);
    }
    int earlier = tag_is(version, names.tag_alpha);
    if (earlier == 0) {
        earlier = tag_is(version, names.tag_beta);
    }
    if (earlier != 0) {
        return earlier < 0 ? -1 : restart(version, names.tag_rc);
    }
    int is_rc = tag_is(version, names.tag_rc);
    if (is_rc < 0) {
        return -1;
    }
    return is_rc ? increment(version.prerelease_version) : restart(version, names.tag_rc);
}

int bump_prerelease(Version& version, VersionType type)
{
    int has_prerelease = PyObject_IsTrue(version.has_prerelease.get());
    if (has_prerelease < 0) {
        return -1;
    }
    switch (type) {
    case VersionType::alpha:
        return bump_alpha(version, has_prerelease);
    case VersionType::beta:
        return bump_beta(version, has_prerelease);
    default:
        return bump_rc(version, has_prerelease);
    }
}

PyObject* format_version(const Version& version)
{
    int tagged = PyObject_IsTrue(version.prerelease_type.get());
    if (tagged < 0) {
        return nullptr;
    }
    // Untagged, the tag's two values are not looked at: empty pieces stand in for them.
    PyObject* const pieces[] = {version.major.get(),
                                names.dot,
                                version.minor.get(),
                                names.dot,
                                version.patch.get(),
                                tagged ? version.prerelease_type.get() : names.empty,
                                tagged ? version.prerelease_version.get() : names.empty};
    return text_concat(pieces);
}

}  // namespace

const SourceLocation manager_resolve_new_version_source = here(__FILE__, __LINE__);
PyObject* manager_resolve_new_version(Arguments<ResolveNewVersionParameter> args)
{
    PyObject* current_version = args[ResolveNewVersionParameter::current_version];
    PyObject* version_type = args[ResolveNewVersionParameter::version_type];
    Ref parse_prerelease = Ref::steal(module_name_lookup(names.parse_prerelease));
    if (!parse_prerelease) {
        return nullptr;
    }
    Ref version_info = Ref::steal(PyObject_CallOneArg(parse_prerelease.get(), current_version));
    if (!version_info) {
        return nullptr;
    }
    // All six parts are read before the version type is looked at, whatever the type.
    Version version;
    if (read_version(version_info.get(), version) < 0) {
        return nullptr;
    }
    VersionType type = VersionType::patch;
    int known = version_type_of(version_type, &type);
    if (known < 0) {
        return nullptr;
    }
    if (!known) {
        Ref message = Ref::steal(PyUnicode_Concat(names.invalid_version_type, version_type));
        if (message) {
            PyErr_SetObject(module_state.value_error, message.get());
        }
        return nullptr;
    }
    int bumped = is_release(type) ? bump_release(version, type) : bump_prerelease(version, type);
    if (bumped < 0) {
        return nullptr;
    }
    return format_version(version);
}
