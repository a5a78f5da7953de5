import collections
import ctypes
import traceback

import pytest

import quenlit.version_managment as vm
from quenlit.version_managment import VersionManager

DOTTED = "quenlit.version_managment.VersionManager."
SELF = object()  # stands for the manager in calls made through the class


class StrSub(str):
    pass


class Caseless(str):
    """A keyword name equal to any spelling of itself."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


@pytest.fixture
def manager():
    # Built by hand so no file is read; every bump below is a dry run.
    manager = VersionManager.__new__(VersionManager)
    manager.pyproject_path = "never-read/pyproject.toml"
    manager.toml_config = {"project": {"version": "1.2.3"}}
    return manager


def call(manager, through, name, args, kwargs):
    args = tuple(manager if arg is SELF else arg for arg in args)
    kwargs = {key: manager if value is SELF else value for key, value in kwargs.items()}
    if through == "construct":
        return VersionManager(*args, **kwargs)
    target = manager if through == "instance" else VersionManager
    return getattr(target, name)(*args, **kwargs)


def frame_names(error):
    return [frame.f_code.co_name for frame, _ in traceback.walk_tb(error.__traceback__)]


def vectorcall(function, args, kwnames):
    """Calls `function` the way C code does, where a keyword name may be any object."""
    prototype = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object
    )
    call_c = prototype(("PyObject_Vectorcall", ctypes.pythonapi))
    array = (ctypes.py_object * len(args))(*args)
    return call_c(function, array, len(args) - len(kwnames), kwnames)


def case(id, through, name, args, kwargs, message):
    return pytest.param(through, name, args, kwargs, message, id=id)


CALL_ERRORS = [
    # Counts; through an instance the instance is the first positional argument.
    case("init-none", "construct", "__init__", (), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    case("init-two", "construct", "__init__", ("a", "b"), {},
         "__init__() takes exactly 2 positional arguments (3 given)"),
    case("init-class-bare", "class", "__init__", (), {}, "__init__() takes exactly 2 positional arguments (0 given)"),
    case("init-instance", "instance", "__init__", (), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    case("current-extra", "instance", "get_current_version", (1,), {},
         "get_current_version() takes exactly 1 positional argument (2 given)"),
    case("current-class-bare", "class", "get_current_version", (), {},
         "get_current_version() takes exactly 1 positional argument (0 given)"),
    case("resolve-one", "class", "resolve_new_version", ("1.2.3",), {},
         "resolve_new_version() takes exactly 2 positional arguments (1 given)"),
    # A static method is never bound, so the instance does not count.
    case("resolve-instance-three", "instance", "resolve_new_version", ("1.2.3", "patch", "x"), {},
         "resolve_new_version() takes exactly 2 positional arguments (3 given)"),
    case("bump-instance-none", "instance", "bump_version", (), {},
         "bump_version() takes at least 2 positional arguments (1 given)"),
    case("bump-class-none", "class", "bump_version", (), {},
         "bump_version() takes at least 2 positional arguments (0 given)"),
    case("bump-instance-five", "instance", "bump_version", ("patch", None, True, 4, 5), {},
         "bump_version() takes at most 4 positional arguments (6 given)"),
    case("files-one", "instance", "update_bumpversion_files", ("1.2.3",), {},
         "update_bumpversion_files() takes exactly 3 positional arguments (2 given)"),
    case("files-four", "instance", "update_bumpversion_files", ("1", "2", "3"), {},
         "update_bumpversion_files() takes exactly 3 positional arguments (4 given)"),
    # Too many positionals are refused before any keyword is read.
    case("count-before-unexpected", "instance", "get_current_version", (1,), {"bogus": 2},
         "get_current_version() takes exactly 1 positional argument (2 given)"),
    case("count-before-multiple", "instance", "bump_version", ("patch", None, True, 4), {"version_type": "x"},
         "bump_version() takes at most 4 positional arguments (5 given)"),
    # A required parameter left unfilled after the keywords: the number of parameters before it.
    case("bump-only-new-version", "instance", "bump_version", (), {"new_version": "2.0.0"},
         "bump_version() takes at least 2 positional arguments (1 given)"),
    case("bump-class-self-keyword", "class", "bump_version", (), {"self": SELF, "dry_run": True},
         "bump_version() takes at least 2 positional arguments (1 given)"),
    case("files-only-new-version", "instance", "update_bumpversion_files", (), {"new_version": "2.0.0"},
         "update_bumpversion_files() takes exactly 3 positional arguments (1 given)"),
    case("files-only-current-version", "instance", "update_bumpversion_files", (), {"current_version": "1"},
         "update_bumpversion_files() takes exactly 3 positional arguments (2 given)"),
    case("files-class-no-self", "class", "update_bumpversion_files", (), {"new_version": "2", "current_version": "1"},
         "update_bumpversion_files() takes exactly 3 positional arguments (0 given)"),
    case("resolve-only-version-type", "class", "resolve_new_version", (), {"version_type": "patch"},
         "resolve_new_version() takes exactly 2 positional arguments (0 given)"),
    case("resolve-only-current", "class", "resolve_new_version", (), {"current_version": "1.2.3"},
         "resolve_new_version() takes exactly 2 positional arguments (1 given)"),
    case("init-class-self-keyword", "class", "__init__", (), {"self": SELF},
         "__init__() takes exactly 2 positional arguments (1 given)"),
    # Keywords.
    case("init-multiple", "construct", "__init__", ("a",), {"pyproject_path": "b"},
         "__init__() got multiple values for keyword argument 'pyproject_path'"),
    case("current-multiple-self", "instance", "get_current_version", (), {"self": SELF},
         "get_current_version() got multiple values for keyword argument 'self'"),
    case("bump-multiple", "instance", "bump_version", ("patch",), {"version_type": "minor"},
         "bump_version() got multiple values for keyword argument 'version_type'"),
    case("bump-unexpected", "instance", "bump_version", ("patch",), {"force": True},
         "bump_version() got an unexpected keyword argument 'force'"),
    case("resolve-unexpected-self", "class", "resolve_new_version", ("1.2.3", "patch"), {"self": SELF},
         "resolve_new_version() got an unexpected keyword argument 'self'"),
    case("first-bad-keyword-wins", "instance", "bump_version", ("patch",), {"version_type": "x", "force": 1},
         "bump_version() got multiple values for keyword argument 'version_type'"),
    case("first-bad-keyword-wins-reversed", "instance", "bump_version", ("patch",), {"force": 1, "version_type": "x"},
         "bump_version() got an unexpected keyword argument 'force'"),
    case("unexpected-before-missing", "instance", "update_bumpversion_files", (), {"force": 1},
         "update_bumpversion_files() got an unexpected keyword argument 'force'"),
    case("keywords-before-types", "instance", "bump_version", (None,), {"force": 1},
         "bump_version() got an unexpected keyword argument 'force'"),
    # Exact-str tests, with the argument type's tp_name.
    case("version-type-none", "instance", "bump_version", (None,), {},
         "Argument 'version_type' has incorrect type (expected str, got NoneType)"),
    case("version-type-subclass", "instance", "bump_version", (StrSub("patch"),), {"dry_run": True},
         "Argument 'version_type' has incorrect type (expected str, got StrSub)"),
    case("version-type-before-new-version", "instance", "bump_version", (1, 2), {},
         "Argument 'version_type' has incorrect type (expected str, got int)"),
    case("new-version-int", "instance", "bump_version", ("patch", 2), {"dry_run": True},
         "Argument 'new_version' has incorrect type (expected str, got int)"),
    case("new-version-dotted-tp-name", "instance", "bump_version", ("patch", collections.OrderedDict()), {},
         "Argument 'new_version' has incorrect type (expected str, got collections.OrderedDict)"),
    case("current-before-version-type", "class", "resolve_new_version", (1, None), {},
         "Argument 'current_version' has incorrect type (expected str, got int)"),
    case("resolve-version-type-bytes", "class", "resolve_new_version", ("1.2.3",), {"version_type": b"patch"},
         "Argument 'version_type' has incorrect type (expected str, got bytes)"),
    case("files-new-version-none", "instance", "update_bumpversion_files", ("1.2.3", None), {},
         "Argument 'new_version' has incorrect type (expected str, got NoneType)"),
    case("files-current-subclass", "instance", "update_bumpversion_files", (StrSub("1"), "2"), {},
         "Argument 'current_version' has incorrect type (expected str, got StrSub)"),
]


@pytest.mark.parametrize(("through", "name", "args", "kwargs", "message"), CALL_ERRORS)
def test_malformed_call_raises_type_error(manager, through, name, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        call(manager, through, name, args, kwargs)
    assert excinfo.type is TypeError
    assert str(excinfo.value) == message
    assert manager.toml_config == {"project": {"version": "1.2.3"}}


def test_keyword_name_that_is_not_a_str(manager):
    with pytest.raises(TypeError) as excinfo:
        vectorcall(VersionManager.bump_version, (manager, "patch", True), (1,))
    assert str(excinfo.value) == "bump_version() keywords must be strings"
    assert DOTTED + "bump_version" in frame_names(excinfo.value)


@pytest.mark.parametrize(
    ("through", "name", "args", "kwargs"),
    [
        ("construct", "__init__", (), {}),
        ("instance", "get_current_version", (1,), {}),
        ("class", "resolve_new_version", (), {"version_type": "patch"}),
        ("instance", "bump_version", ("patch",), {"force": True}),
        ("instance", "update_bumpversion_files", ("1",), {"current_version": "1"}),
    ],
)
def test_shape_error_adds_the_function_traceback_entry(manager, through, name, args, kwargs):
    with pytest.raises(TypeError) as excinfo:
        call(manager, through, name, args, kwargs)
    assert DOTTED + name in frame_names(excinfo.value)


@pytest.mark.parametrize(
    ("name", "args"),
    [
        ("bump_version", (None,)),
        ("resolve_new_version", ("1.2.3", StrSub("patch"))),
        ("update_bumpversion_files", ("1.2.3", 4)),
    ],
)
def test_type_error_adds_no_traceback_entry(manager, name, args):
    with pytest.raises(TypeError, match="has incorrect type") as excinfo:
        getattr(manager, name)(*args)
    assert not [frame for frame in frame_names(excinfo.value) if "VersionManager" in frame]


@pytest.mark.parametrize(
    "kwargs",
    [{"self": SELF}, {StrSub("self"): SELF}, {Caseless("SELF"): SELF}],
    ids=["self", "str-subclass", "matched-by-equality"],
)
def test_self_by_keyword_through_the_class(manager, kwargs):
    assert call(manager, "class", "get_current_version", (), kwargs) == "1.2.3"


@pytest.mark.parametrize(
    ("through", "name", "args", "kwargs", "expected"),
    [
        ("class", "bump_version", (), {"self": SELF, "version_type": "minor", "dry_run": True}, "1.3.0"),
        ("instance", "bump_version", ("major",), {"new_version": None, "dry_run": "yes"}, "2.0.0"),
        ("instance", "bump_version", ("major", "7.0.0", 1), {}, "7.0.0"),
        ("instance", "bump_version", ("patch",), {"dry_run": object()}, "1.2.4"),
        ("instance", "bump_version", ("patch",), {"dry_run": [0]}, "1.2.4"),
        ("class", "resolve_new_version", (), {"version_type": "minor", "current_version": "1.2.3"}, "1.3.0"),
        ("instance", "resolve_new_version", ("1.2.3",), {"version_type": "rc"}, "1.2.3rc1"),
    ],
)
def test_well_formed_call_reaches_the_behaviour(manager, through, name, args, kwargs, expected):
    assert call(manager, through, name, args, kwargs) == expected
    assert manager.toml_config == {"project": {"version": "1.2.3"}}


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [(("1.2.3", "1.3.0"), {}), ((), {"new_version": "1.3.0", "current_version": "1.2.3"})],
    ids=["positional", "keywords-reversed"],
)
def test_update_files_binds_versions_by_name(manager, tmp_path, args, kwargs):
    listed = tmp_path / "version.txt"
    listed.write_text("v1.2.3\n", encoding="utf-8")
    manager.toml_config["tool"] = {"bumpversion": {"file": [{"filename": str(listed), "search": "v{current_version}",
                                                             "replace": "v{new_version}"}]}}
    assert manager.update_bumpversion_files(*args, **kwargs) is None
    assert listed.read_text(encoding="utf-8") == "v1.3.0\n"


@pytest.mark.parametrize("replacement", [None, ("9.9.9", True)], ids=["none", "other-values"])
def test_bump_defaults_ignore_replaced_dunder_defaults(manager, monkeypatch, replacement):
    saved = []
    monkeypatch.setattr(vm, "save_config", lambda config, path: saved.append((config, path)))
    monkeypatch.setattr(VersionManager.bump_version, "__defaults__", replacement)
    assert VersionManager.bump_version.__defaults__ == replacement

    # An omitted new_version is resolved, and an omitted dry_run means a real run.
    assert manager.bump_version("patch") == "1.2.4"
    assert saved == [(manager.toml_config, "never-read/pyproject.toml")]
    assert manager.toml_config["project"]["version"] == "1.2.4"
