"""The class's argument layer: every malformed call raises the interpreter's own TypeError, with
its message and, for a wrong shape, the function's traceback entry; a well-formed call reaches the
behaviour with its arguments bound by name.
"""

import ctypes

import pytest
from doubles import CALL_ERRORS, SELF, StrSubclass, bare_manager, call_through, traceback_names

import quenlit.version_managment as vm
from quenlit.version_managment import VersionManager

DOTTED = "quenlit.version_managment.VersionManager."


class Caseless(str):
    """A keyword name equal to any spelling of itself."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


@pytest.fixture
def manager():
    # Built by hand so no file is read; every bump below is a dry run.
    return bare_manager(pyproject_path="never-read/pyproject.toml", toml_config={"project": {"version": "1.2.3"}})


def vectorcall(function, args, kwnames):
    """Calls `function` the way C code does, where a keyword name may be any object."""
    prototype = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object
    )
    call_c = prototype(("PyObject_Vectorcall", ctypes.pythonapi))
    array = (ctypes.py_object * len(args))(*args)
    return call_c(function, array, len(args) - len(kwnames), kwnames)


@pytest.mark.parametrize(("through", "name", "args", "kwargs", "message"), CALL_ERRORS)
def test_malformed_call_raises_type_error(manager, through, name, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        call_through(manager, through, name, args, kwargs)
    assert excinfo.type is TypeError
    assert str(excinfo.value) == message
    assert manager.toml_config == {"project": {"version": "1.2.3"}}


def test_keyword_name_that_is_not_a_str(manager):
    with pytest.raises(TypeError) as excinfo:
        vectorcall(VersionManager.bump_version, (manager, "patch", True), (1,))
    assert str(excinfo.value) == "bump_version() keywords must be strings"
    assert DOTTED + "bump_version" in traceback_names(excinfo.value)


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
        call_through(manager, through, name, args, kwargs)
    assert DOTTED + name in traceback_names(excinfo.value)


@pytest.mark.parametrize(
    ("name", "args"),
    [
        ("bump_version", (None,)),
        ("resolve_new_version", ("1.2.3", StrSubclass("patch"))),
        ("update_bumpversion_files", ("1.2.3", 4)),
    ],
)
def test_type_error_adds_no_traceback_entry(manager, name, args):
    with pytest.raises(TypeError, match="has incorrect type") as excinfo:
        getattr(manager, name)(*args)
    assert not [frame for frame in traceback_names(excinfo.value) if "VersionManager" in frame]


@pytest.mark.parametrize(
    "kwargs",
    [{"self": SELF}, {StrSubclass("self"): SELF}, {Caseless("SELF"): SELF}],
    ids=["self", "str-subclass", "matched-by-equality"],
)
def test_self_by_keyword_through_the_class(manager, kwargs):
    assert call_through(manager, "class", "get_current_version", (), kwargs) == "1.2.3"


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
    assert call_through(manager, through, name, args, kwargs) == expected
    assert manager.toml_config == {"project": {"version": "1.2.3"}}


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [(("1.2.3", "1.3.0"), {}), ((), {"new_version": "1.3.0", "current_version": "1.2.3"})],
    ids=["positional", "keywords-reversed"],
)
def test_update_files_binds_versions_by_name(manager, tmp_path, args, kwargs):
    listed = tmp_path / "version.txt"
    listed.write_text("v1.2.3\n", encoding="utf-8")
    manager.toml_config["tool"] = {
        "bumpversion": {
            "file": [{"filename": str(listed), "search": "v{current_version}", "replace": "v{new_version}"}]
        }
    }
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
