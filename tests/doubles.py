"""Test doubles, and tables of cases, that more than one test module uses."""

import collections
import collections.abc
import traceback

import pytest

from quenlit.version_managment import VersionManager
from quenlit.words import PRERELEASE_TYPES, RELEASE_TYPES


def fresh_text(text):
    """A new copy of `text` built at run time, as a word read from a file or the command line is:
    not the interned literal, so that identity proves nothing about it and its reference count
    tells of a leak."""
    return "".join(list(text))


class StrSubclass(str):
    pass


class Hostile(Exception):
    """Raised by the hostile objects below; the module must pass it on unchanged."""


class RaisingBool:
    def __bool__(self):
        raise Hostile("__bool__")


class RaisingFormat:
    def __format__(self, format_spec):
        raise Hostile("__format__")

    def __str__(self):
        raise Hostile("__str__")


def bare_manager(cls=VersionManager, **attributes):
    """A manager made without __init__, so that no file is read; it has only the attributes given."""
    manager = cls.__new__(cls)
    for name, value in attributes.items():
        setattr(manager, name, value)
    return manager


def subclass_resolving_to(value):
    """A VersionManager subclass whose resolution always gives `value`, whatever its type."""

    class Resolving(VersionManager):
        @staticmethod
        def resolve_new_version(current_version, version_type):
            return value

    return Resolving


class RecordingMapping(collections.abc.Mapping):
    """A mapping that is not a dict and records, in `asked`, the keys it is asked for."""

    def __init__(self, data, asked=None):
        self.data = data
        self.asked = [] if asked is None else asked

    def __getitem__(self, key):
        self.asked.append(key)
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class RecordingLogger:
    """Stands in for the module's logger. Each level method takes exactly one positional argument,
    so lazy formatting arguments fail, and refuses a message not built in full as a str. Records
    (level, message) into `calls` when given a list; the soak, which must not grow, keeps none."""

    def __init__(self, calls=None):
        self.calls = calls

    def record(self, level, message):
        if type(message) is not str:
            raise AssertionError(f"log message {message!r} is not a str")
        if self.calls is not None:
            self.calls.append((level, message))

    def info(self, message):
        self.record("info", message)

    def warning(self, message):
        self.record("warning", message)

    def debug(self, message):
        self.record("debug", message)


class MemoryPath:
    """Stands in for `Path` over `files`, a dict of names to texts (bytes are decoded on reading);
    bind it as `partial(MemoryPath, files, calls)`. Writes are checked (one exact str, as UTF-8)
    and dropped, so every call finds the same files. Every call, with its arguments, is recorded
    into `calls` when given a list."""

    __slots__ = ("files", "calls", "name")

    def __init__(self, files, calls, *args, **kwargs):
        self.files = files
        self.calls = calls
        self.note("Path", args, kwargs)
        (self.name,) = args

    def note(self, call, args, kwargs):
        if self.calls is not None:
            self.calls.append((call, args, kwargs))

    def exists(self, *args, **kwargs):
        self.note("exists", args, kwargs)
        return self.name in self.files

    def read_text(self, *args, **kwargs):
        self.note("read_text", args, kwargs)
        if args or kwargs != {"encoding": "utf-8"}:
            raise AssertionError(f"read_text(*{args!r}, **{kwargs!r})")
        content = self.files[self.name]
        return content.decode("utf-8") if isinstance(content, bytes) else content

    def write_text(self, *args, **kwargs):
        self.note("write_text", args, kwargs)
        if len(args) != 1 or type(args[0]) is not str or kwargs != {"encoding": "utf-8"}:
            raise AssertionError(f"write_text(*{args!r}, **{kwargs!r})")
        # As a real path does: the number of characters written, which the module ignores.
        return len(args[0])


def traceback_entries(error):
    """The (code, line) of every entry of the error's traceback, innermost last."""
    return [(frame.f_code, line) for frame, line in traceback.walk_tb(error.__traceback__)]


def traceback_names(error):
    return [code.co_name for code, _ in traceback_entries(error)]


# --- the bump rules -------------------------------------------------------------------------------

# The class's words, as quenlit.words holds them: major, minor, patch, alpha, beta, rc. The rows below
# are written out, so a word lost there leaves each row one result too many, which the strict zip refuses.
VERSION_TYPES = [*RELEASE_TYPES, *PRERELEASE_TYPES]
# Each current version with what every version type, in the order above, makes of it.
BUMPS = {
    "1.2.3": ["2.0.0", "1.3.0", "1.2.4", "1.2.3a1", "1.2.3b1", "1.2.3rc1"],
    "1.2.3a1": ["2.0.0", "1.3.0", "1.2.4", "1.2.3a2", "1.2.3b1", "1.2.3rc1"],
    "1.2.3b2": ["2.0.0", "1.3.0", "1.2.4", "1.2.3a1", "1.2.3b3", "1.2.3rc1"],
    "1.2.3rc1": ["2.0.0", "1.3.0", "1.2.4", "1.2.3a1", "1.2.3b1", "1.2.3rc2"],
    "0.9.9": ["1.0.0", "0.10.0", "0.9.10", "0.9.9a1", "0.9.9b1", "0.9.9rc1"],
    "1.2.3a9": ["2.0.0", "1.3.0", "1.2.4", "1.2.3a10", "1.2.3b1", "1.2.3rc1"],
}
BUMP_CASES = [
    (current, version_type, expected)
    for current, row in BUMPS.items()
    for version_type, expected in zip(VERSION_TYPES, row, strict=True)
]


# --- malformed calls ------------------------------------------------------------------------------

SELF = object()  # stands for the manager in calls made through the class


def call_through(manager, through, name, args, kwargs):
    """Calls the function `name` by construction, through an instance or through the class."""
    args = tuple(manager if arg is SELF else arg for arg in args)
    kwargs = {key: manager if value is SELF else value for key, value in kwargs.items()}
    if through == "construct":
        return VersionManager(*args, **kwargs)
    target = manager if through == "instance" else VersionManager
    return getattr(target, name)(*args, **kwargs)


def case(id, through, name, args, kwargs, message):
    return pytest.param(through, name, args, kwargs, message, id=id)


CALL_ERRORS = [
    # Counts; through an instance the instance is the first positional argument.
    case("init-none", "construct", "__init__", (), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    case(
        "init-two", "construct", "__init__", ("a", "b"), {}, "__init__() takes exactly 2 positional arguments (3 given)"
    ),
    case("init-class-bare", "class", "__init__", (), {}, "__init__() takes exactly 2 positional arguments (0 given)"),
    case("init-instance", "instance", "__init__", (), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    case(
        "current-extra",
        "instance",
        "get_current_version",
        (1,),
        {},
        "get_current_version() takes exactly 1 positional argument (2 given)",
    ),
    case(
        "current-class-bare",
        "class",
        "get_current_version",
        (),
        {},
        "get_current_version() takes exactly 1 positional argument (0 given)",
    ),
    case(
        "resolve-one",
        "class",
        "resolve_new_version",
        ("1.2.3",),
        {},
        "resolve_new_version() takes exactly 2 positional arguments (1 given)",
    ),
    # A static method is never bound, so the instance does not count.
    case(
        "resolve-instance-three",
        "instance",
        "resolve_new_version",
        ("1.2.3", "patch", "x"),
        {},
        "resolve_new_version() takes exactly 2 positional arguments (3 given)",
    ),
    case(
        "bump-instance-none",
        "instance",
        "bump_version",
        (),
        {},
        "bump_version() takes at least 2 positional arguments (1 given)",
    ),
    case(
        "bump-class-none",
        "class",
        "bump_version",
        (),
        {},
        "bump_version() takes at least 2 positional arguments (0 given)",
    ),
    case(
        "bump-instance-five",
        "instance",
        "bump_version",
        ("patch", None, True, 4, 5),
        {},
        "bump_version() takes at most 4 positional arguments (6 given)",
    ),
    case(
        "files-one",
        "instance",
        "update_bumpversion_files",
        ("1.2.3",),
        {},
        "update_bumpversion_files() takes exactly 3 positional arguments (2 given)",
    ),
    case(
        "files-four",
        "instance",
        "update_bumpversion_files",
        ("1", "2", "3"),
        {},
        "update_bumpversion_files() takes exactly 3 positional arguments (4 given)",
    ),
    # Too many positionals are refused before any keyword is read.
    case(
        "count-before-unexpected",
        "instance",
        "get_current_version",
        (1,),
        {"bogus": 2},
        "get_current_version() takes exactly 1 positional argument (2 given)",
    ),
    case(
        "count-before-multiple",
        "instance",
        "bump_version",
        ("patch", None, True, 4),
        {"version_type": "x"},
        "bump_version() takes at most 4 positional arguments (5 given)",
    ),
    # A required parameter left unfilled after the keywords: the number of parameters before it.
    case(
        "bump-only-new-version",
        "instance",
        "bump_version",
        (),
        {"new_version": "2.0.0"},
        "bump_version() takes at least 2 positional arguments (1 given)",
    ),
    case(
        "bump-class-self-keyword",
        "class",
        "bump_version",
        (),
        {"self": SELF, "dry_run": True},
        "bump_version() takes at least 2 positional arguments (1 given)",
    ),
    case(
        "files-only-new-version",
        "instance",
        "update_bumpversion_files",
        (),
        {"new_version": "2.0.0"},
        "update_bumpversion_files() takes exactly 3 positional arguments (1 given)",
    ),
    case(
        "files-only-current-version",
        "instance",
        "update_bumpversion_files",
        (),
        {"current_version": "1"},
        "update_bumpversion_files() takes exactly 3 positional arguments (2 given)",
    ),
    case(
        "files-class-no-self",
        "class",
        "update_bumpversion_files",
        (),
        {"new_version": "2", "current_version": "1"},
        "update_bumpversion_files() takes exactly 3 positional arguments (0 given)",
    ),
    case(
        "resolve-only-version-type",
        "class",
        "resolve_new_version",
        (),
        {"version_type": "patch"},
        "resolve_new_version() takes exactly 2 positional arguments (0 given)",
    ),
    case(
        "resolve-only-current",
        "class",
        "resolve_new_version",
        (),
        {"current_version": "1.2.3"},
        "resolve_new_version() takes exactly 2 positional arguments (1 given)",
    ),
    case(
        "init-class-self-keyword",
        "class",
        "__init__",
        (),
        {"self": SELF},
        "__init__() takes exactly 2 positional arguments (1 given)",
    ),
    # Keywords.
    case(
        "init-multiple",
        "construct",
        "__init__",
        ("a",),
        {"pyproject_path": "b"},
        "__init__() got multiple values for keyword argument 'pyproject_path'",
    ),
    case(
        "init-unexpected",
        "construct",
        "__init__",
        ("a",),
        {"force": "b"},
        "__init__() got an unexpected keyword argument 'force'",
    ),
    case(
        "current-multiple-self",
        "instance",
        "get_current_version",
        (),
        {"self": SELF},
        "get_current_version() got multiple values for keyword argument 'self'",
    ),
    case(
        "current-unexpected",
        "instance",
        "get_current_version",
        (),
        {"force": 1},
        "get_current_version() got an unexpected keyword argument 'force'",
    ),
    case(
        "resolve-multiple",
        "instance",
        "resolve_new_version",
        ("1.2.7", "patch"),
        {"version_type": "patch"},
        "resolve_new_version() got multiple values for keyword argument 'version_type'",
    ),
    case(
        "resolve-unexpected",
        "instance",
        "resolve_new_version",
        ("1.2.7",),
        {"kind": "patch"},
        "resolve_new_version() got an unexpected keyword argument 'kind'",
    ),
    case(
        "bump-multiple",
        "instance",
        "bump_version",
        ("patch",),
        {"version_type": "minor"},
        "bump_version() got multiple values for keyword argument 'version_type'",
    ),
    case(
        "bump-unexpected",
        "instance",
        "bump_version",
        ("patch",),
        {"force": True},
        "bump_version() got an unexpected keyword argument 'force'",
    ),
    case(
        "resolve-unexpected-self",
        "class",
        "resolve_new_version",
        ("1.2.3", "patch"),
        {"self": SELF},
        "resolve_new_version() got an unexpected keyword argument 'self'",
    ),
    case(
        "files-multiple",
        "instance",
        "update_bumpversion_files",
        ("1.2.7", "1.2.8"),
        {"current_version": "1.2.7"},
        "update_bumpversion_files() got multiple values for keyword argument 'current_version'",
    ),
    case(
        "files-unexpected",
        "instance",
        "update_bumpversion_files",
        ("1.2.7", "1.2.8"),
        {"dry_run": True},
        "update_bumpversion_files() got an unexpected keyword argument 'dry_run'",
    ),
    case(
        "first-bad-keyword-wins",
        "instance",
        "bump_version",
        ("patch",),
        {"version_type": "x", "force": 1},
        "bump_version() got multiple values for keyword argument 'version_type'",
    ),
    case(
        "first-bad-keyword-wins-reversed",
        "instance",
        "bump_version",
        ("patch",),
        {"force": 1, "version_type": "x"},
        "bump_version() got an unexpected keyword argument 'force'",
    ),
    case(
        "unexpected-before-missing",
        "instance",
        "update_bumpversion_files",
        (),
        {"force": 1},
        "update_bumpversion_files() got an unexpected keyword argument 'force'",
    ),
    case(
        "keywords-before-types",
        "instance",
        "bump_version",
        (None,),
        {"force": 1},
        "bump_version() got an unexpected keyword argument 'force'",
    ),
    # Exact-str tests, with the argument type's tp_name.
    case(
        "version-type-none",
        "instance",
        "bump_version",
        (None,),
        {},
        "Argument 'version_type' has incorrect type (expected str, got NoneType)",
    ),
    case(
        "version-type-subclass",
        "instance",
        "bump_version",
        (StrSubclass("patch"),),
        {"dry_run": True},
        "Argument 'version_type' has incorrect type (expected str, got StrSubclass)",
    ),
    case(
        "version-type-before-new-version",
        "instance",
        "bump_version",
        (1, 2),
        {},
        "Argument 'version_type' has incorrect type (expected str, got int)",
    ),
    case(
        "new-version-int",
        "instance",
        "bump_version",
        ("patch", 2),
        {"dry_run": True},
        "Argument 'new_version' has incorrect type (expected str, got int)",
    ),
    case(
        "new-version-bytes",
        "instance",
        "bump_version",
        ("patch", b"1.2.8"),
        {},
        "Argument 'new_version' has incorrect type (expected str, got bytes)",
    ),
    case(
        "new-version-dotted-tp-name",
        "instance",
        "bump_version",
        ("patch", collections.OrderedDict()),
        {},
        "Argument 'new_version' has incorrect type (expected str, got collections.OrderedDict)",
    ),
    case(
        "current-before-version-type",
        "class",
        "resolve_new_version",
        (1, None),
        {},
        "Argument 'current_version' has incorrect type (expected str, got int)",
    ),
    case(
        "resolve-version-type-subclass",
        "instance",
        "resolve_new_version",
        ("1.2.7", StrSubclass("patch")),
        {},
        "Argument 'version_type' has incorrect type (expected str, got StrSubclass)",
    ),
    case(
        "resolve-version-type-bytes",
        "class",
        "resolve_new_version",
        ("1.2.3",),
        {"version_type": b"patch"},
        "Argument 'version_type' has incorrect type (expected str, got bytes)",
    ),
    case(
        "files-new-version-none",
        "instance",
        "update_bumpversion_files",
        ("1.2.3", None),
        {},
        "Argument 'new_version' has incorrect type (expected str, got NoneType)",
    ),
    case(
        "files-current-subclass",
        "instance",
        "update_bumpversion_files",
        (StrSubclass("1"), "2"),
        {},
        "Argument 'current_version' has incorrect type (expected str, got StrSubclass)",
    ),
]
