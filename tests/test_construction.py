"""The class's construction and get_current_version: the path stored, load_config looked up and
called at each construction, and the version read from the loaded document as it is then.
"""

import builtins
import pathlib
import textwrap

import pytest
import tomlkit
from doubles import Hostile, RaisingFormat, RecordingMapping, StrSubclass, bare_manager, fresh_text, traceback_names
from tomlkit.exceptions import NonExistentKey

import quenlit.version_managment as vm
from quenlit.utils import load_config
from quenlit.version_managment import VersionManager


class LoadFailed(Exception):
    pass


class FakeLoad:
    """Stands in for load_config: records each path and returns (or raises) what it is told."""

    def __init__(self, result):
        self.result = result
        self.paths = []

    def __call__(self, *args, **kwargs):
        assert not kwargs
        (path,) = args
        self.paths.append(path)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.fixture
def fake_load(monkeypatch):
    fake = FakeLoad(object())
    monkeypatch.setattr(vm, "load_config", fake)
    return fake


@pytest.mark.parametrize(
    "path",
    [fresh_text("pyproject.toml"), pathlib.Path("some/pyproject.toml"), 42, None],
    ids=["str", "path", "int", "none"],
)
def test_construction_stores_the_path_and_the_loaded_document_unchanged(fake_load, path):
    manager = VersionManager(path)
    assert manager.pyproject_path is path
    assert fake_load.paths == [path] and fake_load.paths[0] is path
    assert manager.toml_config is fake_load.result
    assert vars(manager) == {"pyproject_path": path, "toml_config": fake_load.result}


def test_assignments_go_through_setattr_in_order_and_load_gets_the_callers_object(monkeypatch):
    events = []

    class Hooked(VersionManager):
        def __setattr__(self, name, value):
            events.append(("set", name, value))
            # Store something else, to show the loader is given the caller's object.
            super().__setattr__(name, ("stored", value))

    document = {"project": {"version": "1.0.0"}}

    def load(path):
        events.append(("load", path))
        return document

    monkeypatch.setattr(vm, "load_config", load)
    path = fresh_text("p.toml")
    manager = Hooked(path)
    assert events == [("set", "pyproject_path", path), ("load", path), ("set", "toml_config", document)]
    assert events[1][1] is path
    assert manager.toml_config == ("stored", document)


def test_failing_path_assignment_stops_before_loading(fake_load):
    class ReadOnlyPath(VersionManager):
        pyproject_path = property(lambda self: "fixed")

    with pytest.raises(AttributeError):
        ReadOnlyPath("p.toml")
    assert fake_load.paths == []


def test_failing_load_raises_out_of_construction_with_only_the_path_set(fake_load):
    fake_load.result = LoadFailed("unreadable")
    manager = bare_manager()
    with pytest.raises(LoadFailed) as excinfo:
        manager.__init__("p.toml")
    assert excinfo.value is fake_load.result
    assert vars(manager) == {"pyproject_path": "p.toml"}
    assert "quenlit.version_managment.VersionManager.__init__" in traceback_names(excinfo.value)

    with pytest.raises(LoadFailed):
        VersionManager("p.toml")


def test_repeated_init_with_failing_load_keeps_the_old_document(fake_load):
    old_document = fake_load.result
    manager = VersionManager("old.toml")
    fake_load.result = LoadFailed("gone")
    with pytest.raises(LoadFailed):
        manager.__init__("new.toml")
    assert manager.pyproject_path == "new.toml"
    assert manager.toml_config is old_document
    assert fake_load.paths == ["old.toml", "new.toml"]


def test_load_config_is_looked_up_at_each_construction(monkeypatch):
    monkeypatch.delitem(vars(vm), "load_config")
    with pytest.raises(NameError) as excinfo:
        VersionManager("p.toml")
    assert str(excinfo.value) == "name 'load_config' is not defined"

    # The builtins are the fallback, then a new module-level binding wins over them.
    from_builtins = FakeLoad("from builtins")
    monkeypatch.setattr(builtins, "load_config", from_builtins, raising=False)
    assert VersionManager("p.toml").toml_config == "from builtins"
    monkeypatch.setitem(vars(vm), "load_config", FakeLoad("from module"))
    assert VersionManager("p.toml").toml_config == "from module"
    assert from_builtins.paths == ["p.toml"]


def test_current_version_returns_an_exact_str_itself():
    version = fresh_text("1.2.3")
    assert bare_manager(toml_config={"project": {"version": version}}).get_current_version() is version


class Named:
    def __str__(self):
        return "from __str__"


@pytest.mark.parametrize(
    ("value", "expected"),
    [(2, "2"), (10**20, "100000000000000000000"), (StrSubclass("1.2.3"), "1.2.3"), (Named(), "from __str__"), ("", "")],
    ids=["int", "big-int", "str-subclass", "custom-str", "empty"],
)
def test_current_version_other_values_go_through_str(value, expected):
    result = bare_manager(toml_config={"project": {"version": value}}).get_current_version()
    assert type(result) is str
    assert result == expected


def test_current_version_reads_other_mappings_through_their_item_lookup():
    asked = []
    document = RecordingMapping({"project": RecordingMapping({"version": "3.0.0"}, asked)}, asked)
    assert bare_manager(toml_config=document).get_current_version() == "3.0.0"
    assert asked == ["project", "version"]


def test_current_version_honours_a_dict_subclass_missing_hook():
    class Defaulting(dict):
        def __missing__(self, key):
            return Defaulting(version=f"default {key}")

    assert bare_manager(toml_config=Defaulting()).get_current_version() == "default project"


@pytest.mark.parametrize(
    ("document", "error", "args"),
    [
        ({}, KeyError, ("project",)),
        ({"project": {}}, KeyError, ("version",)),
        ({"version": "1.0.0"}, KeyError, ("project",)),
        ({"project": ["1.0.0"]}, TypeError, None),
        ({"project": 1}, TypeError, None),
        ({"project": {"version": RaisingFormat()}}, Hostile, ("__str__",)),
        # A document read from a file is no plain dict: its own lookup words the error, naming the key.
        (tomlkit.parse("[tool.other]\nkey = 1\n"), NonExistentKey, ('Key "project" does not exist.',)),
        (tomlkit.parse('[project]\nname = "app"\n'), NonExistentKey, ('Key "version" does not exist.',)),
        (tomlkit.parse('project = "app"\n'), TypeError, ("string indices must be integers, not 'str'",)),
    ],
    ids=[
        "no-project",
        "no-version",
        "version-at-top",
        "project-list",
        "project-int",
        "str-fails",
        "file-without-project",
        "file-without-version",
        "file-project-is-a-string",
    ],
)
def test_current_version_errors_pass_out(document, error, args):
    with pytest.raises(error) as excinfo:
        bare_manager(toml_config=document).get_current_version()
    assert excinfo.type is error
    if args is not None:
        assert excinfo.value.args == args


def test_current_version_without_toml_config():
    with pytest.raises(AttributeError, match="toml_config"):
        bare_manager().get_current_version()


def test_replaced_document_is_read_at_the_next_call():
    manager = bare_manager(toml_config={"project": {"version": "1.0.0"}})
    assert manager.get_current_version() == "1.0.0"
    manager.toml_config = {"project": {"version": "2.0.0"}}
    assert manager.get_current_version() == "2.0.0"
    manager.toml_config["project"]["version"] = "2.0.1"
    assert manager.get_current_version() == "2.0.1"


def test_real_file_round_trip(tmp_path):
    path = tmp_path / "pyproject.toml"
    path.write_text(
        textwrap.dedent(
            """\
            [project]
            name = "demo"
            version = "1.2.7"  # kept by the release script
            """
        ),
        encoding="utf-8",
    )
    manager = VersionManager(path)
    assert manager.pyproject_path is path
    assert isinstance(manager.toml_config, tomlkit.TOMLDocument)
    assert manager.toml_config == load_config(path)
    version = manager.get_current_version()
    assert type(version) is str
    assert version == "1.2.7"
