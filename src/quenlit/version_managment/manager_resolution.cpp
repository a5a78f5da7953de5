// The bump rules: the next version for a version type, from the parts parse_prerelease finds.
//
// Release bumps raise one release number and drop the tag; pre-release bumps add or advance a tag
// and never touch the release numbers.
#include "manager.hpp"

#include "compact_int.hpp"
#include "lookup.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace {

enum class VersionType { patch, minor, major, alpha, beta, rc, unknown };

// The version type is an exact str (the argument layer saw to it), so text equality is the
// interpreter's equality here. A word written in the caller's source is the interned constant
// itself, so identity settles most calls before any text is compared.
VersionType version_type_of(PyObject* word)
{
    PyObject* const words[] = {names.word_patch, names.word_minor, names.word_major,
                               names.word_alpha, names.word_beta,  names.word_rc};
    for (int i = 0; i < 6; ++i) {
        if (word == words[i]) {
            return static_cast<VersionType>(i);
        }
    }
    for (int i = 0; i < 6; ++i) {
        if (text_equal(word, words[i])) {
            return static_cast<VersionType>(i);
        }
    }
    return VersionType::unknown;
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
    value = Ref::steal(PyNumber_InPlaceAdd(value.get(), names.one));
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
    set(version.prerelease_version, names.one);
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
        set(version.minor, names.zero);
        break;
    }
    set(version.patch, names.zero);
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
    PyObject* const pieces[] = {version.major.get(), names.dot, version.minor.get(), names.dot,
                                version.patch.get(), version.prerelease_type.get(),
                                version.prerelease_version.get()};
    return text_concat(pieces, tagged ? 7 : 5);
}

}  // namespace

const SourceLocation manager_resolve_new_version_source = {"quenlit/version_managment/manager_resolution.cpp",
                                                           __LINE__};
PyObject* manager_resolve_new_version(PyObject* const* args)
{
    PyObject* current_version = args[0];
    PyObject* version_type = args[1];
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
    VersionType type = version_type_of(version_type);
    if (type == VersionType::unknown) {
        Ref message = Ref::steal(PyUnicode_Concat(names.invalid_version_type, version_type));
        if (message) {
            PyErr_SetObject(module_state.value_error, message.get());
        }
        return nullptr;
    }
    int bumped = type <= VersionType::major ? bump_release(version, type) : bump_prerelease(version, type);
    if (bumped < 0) {
        return nullptr;
    }
    return format_version(version);
}
