"""The class's bump_version: its steps in order (the current version, the new one, the save, the
other files), what a dry run still does, the types its results and truth tests must have, and what
it logs.
"""

import logging
import os
import textwrap
from pathlib import Path

import pytest
from doubles import Hostile, RaisingFormat, RecordingLogger, StrSubclass, bare_manager, fresh_text

import quenlit.version_managment as version_managment
from quenlit.version_managment import VersionManager

LOGGER = "quenlit.version_managment"
PYPROJECT_PATH = Path("/nowhere/pyproject.toml")


def make_manager(cls=VersionManager, version="1.2.7"):
    document = {"project": {"name": "demo", "version": version}}
    return bare_manager(cls, toml_config=document, pyproject_path=PYPROJECT_PATH)


class RecordingManager(VersionManager):
    """Records every collaborator the bump reaches through the instance into `self.calls`."""

    def get_current_version(self):
        self.calls.append(("get_current_version",))
        return super().get_current_version()

    def resolve_new_version(self, current_version, version_type):
        self.calls.append(("resolve_new_version", current_version, version_type))
        return VersionManager.resolve_new_version(current_version, version_type)

    def update_bumpversion_files(self, current_version, new_version):
        self.calls.append(("update_bumpversion_files", current_version, new_version))


@pytest.fixture
def calls(monkeypatch):
    calls = []

    def save_config(document, path):
        # The version at the moment of saving shows that the store came first.
        calls.append(("save_config", document, path, document["project"]["version"]))

    monkeypatch.setattr(version_managment, "save_config", save_config)
    monkeypatch.setattr(version_managment, "logger", RecordingLogger(calls))
    return calls


@pytest.fixture
def manager(calls):
    manager = make_manager(RecordingManager)
    manager.calls = calls
    return manager


def test_real_bump_runs_every_step_in_order(manager, calls):
    document = manager.toml_config

    assert manager.bump_version("minor") == "1.3.0"

    assert calls == [
        ("get_current_version",),
        ("resolve_new_version", "1.2.7", "minor"),
        ("save_config", document, PYPROJECT_PATH, "1.3.0"),
        ("update_bumpversion_files", "1.2.7", "1.3.0"),
        ("info", "Version bumped from 1.2.7 to 1.3.0"),
    ]
    assert calls[2][1] is document
    assert manager.toml_config is document
    assert document == {"project": {"name": "demo", "version": "1.3.0"}}


def test_dry_run_only_resolves_and_logs(manager, calls, monkeypatch):
    monkeypatch.delattr(version_managment, "save_config")

    assert manager.bump_version("minor", dry_run=True) == "1.3.0"

    assert calls == [
        ("get_current_version",),
        ("resolve_new_version", "1.2.7", "minor"),
        ("info", "Version bumped from 1.2.7 to 1.3.0"),
    ]
    assert manager.toml_config == {"project": {"name": "demo", "version": "1.2.7"}}


@pytest.mark.parametrize(
    "new_version",
    [fresh_text("2.0.0"), fresh_text("1.2.7"), ""],
    ids=["other", "same-as-current", "empty"],
)
def test_given_new_version_is_used_as_is(manager, calls, new_version):
    returned = manager.bump_version("anything", new_version)

    assert returned is new_version
    assert manager.toml_config["project"]["version"] is new_version
    assert calls == [
        ("get_current_version",),
        ("save_config", manager.toml_config, PYPROJECT_PATH, new_version),
        ("update_bumpversion_files", "1.2.7", new_version),
        ("info", "Version bumped from 1.2.7 to " + new_version),
    ]


def test_dry_run_still_refuses_an_unknown_version_type(manager, calls):
    with pytest.raises(ValueError):
        manager.bump_version("Minor", dry_run=True)

    assert calls == [("get_current_version",), ("resolve_new_version", "1.2.7", "Minor")]


@pytest.mark.parametrize(
    ("dry_run", "is_dry"),
    [
        (True, True),
        ("no", True),
        (1, True),
        ([0], True),
        (False, False),
        (0, False),
        ("", False),
        ([], False),
        (None, False),
    ],
)
def test_dry_run_is_a_truth_value(manager, calls, dry_run, is_dry):
    assert manager.bump_version("patch", None, dry_run) == "1.2.8"

    saved = any(call[0] == "save_config" for call in calls)
    updated = any(call[0] == "update_bumpversion_files" for call in calls)
    assert (saved, updated) == (not is_dry, not is_dry)
    assert manager.toml_config["project"]["version"] == ("1.2.7" if is_dry else "1.2.8")
    assert calls[-1] == ("info", "Version bumped from 1.2.7 to 1.2.8")


def test_failing_truth_test_stops_before_any_effect(manager, calls):
    failure = RuntimeError("no truth value")

    class Undecided:
        def __bool__(self):
            raise failure

    with pytest.raises(RuntimeError) as raised:
        manager.bump_version("minor", dry_run=Undecided())

    assert raised.value is failure
    assert calls == [("get_current_version",), ("resolve_new_version", "1.2.7", "minor")]
    assert manager.toml_config["project"]["version"] == "1.2.7"


@pytest.mark.parametrize(
    ("resolved", "message"),
    [(7, "Expected str, got int"), (StrSubclass("1.3.0"), "Expected str, got StrSubclass")],
    ids=["int", "str-subclass"],
)
@pytest.mark.parametrize("dry_run", [False, True], ids=["real", "dry"])
def test_resolved_version_must_be_exact_str(calls, resolved, message, dry_run):
    class Resolving(RecordingManager):
        def resolve_new_version(self, current_version, version_type):
            return resolved

    manager = make_manager(Resolving)
    manager.calls = calls

    with pytest.raises(TypeError, match=f"^{message}$"):
        manager.bump_version("minor", dry_run=dry_run)

    assert calls == [("get_current_version",)]
    assert manager.toml_config["project"]["version"] == "1.2.7"


class ResolvingNone(VersionManager):
    def resolve_new_version(self, current_version, version_type):
        return None


def test_resolved_none_in_a_dry_run_is_logged_and_returned(calls):
    manager = make_manager(ResolvingNone)

    assert manager.bump_version("minor", dry_run=True) is None

    assert calls == [("info", "Version bumped from 1.2.7 to None")]


def test_resolved_none_in_a_real_run_is_saved_then_refused_by_the_file_update(calls):
    manager = make_manager(ResolvingNone)

    with pytest.raises(TypeError, match=r"^Argument 'new_version' has incorrect type \(expected str, got NoneType\)$"):
        manager.bump_version("minor")

    assert manager.toml_config["project"]["version"] is None
    assert calls == [("save_config", manager.toml_config, PYPROJECT_PATH, None)]


@pytest.mark.parametrize(
    ("current", "text"),
    [(5, "5"), (1023, "1023"), (1024, "1024"), (-3, "-3"), (2**70, str(2**70)), (True, "True"), (1.5, "1.5")],
)
def test_non_str_current_version_is_formatted_in_the_record(calls, current, text):
    class Numbered(VersionManager):
        def get_current_version(self):
            return current

    manager = make_manager(Numbered)

    assert manager.bump_version("major", "6.0.0", True) == "6.0.0"

    assert calls == [("info", f"Version bumped from {text} to 6.0.0")]


def test_non_str_current_version_is_refused_by_resolution(calls):
    class Numbered(VersionManager):
        def get_current_version(self):
            return 5

    with pytest.raises(TypeError, match=r"^Argument 'current_version' has incorrect type \(expected str, got int\)$"):
        make_manager(Numbered).bump_version("major", dry_run=True)

    assert calls == []


def test_callables_on_the_instance_are_honoured(calls):
    manager = make_manager()
    manager.get_current_version = lambda: "4.1.0"
    manager.resolve_new_version = lambda current, kind: f"{current}+{kind}"
    manager.update_bumpversion_files = lambda current, new: calls.append(("update_bumpversion_files", current, new))

    assert manager.bump_version("patch") == "4.1.0+patch"

    assert calls == [
        ("save_config", manager.toml_config, PYPROJECT_PATH, "4.1.0+patch"),
        ("update_bumpversion_files", "4.1.0", "4.1.0+patch"),
        ("info", "Version bumped from 4.1.0 to 4.1.0+patch"),
    ]


@pytest.mark.parametrize("failing", ["save_config", "update_bumpversion_files"])
def test_failure_part_way_keeps_what_was_done(manager, calls, monkeypatch, failing):
    failure = OSError("disk full")

    def fail(*args):
        calls.append((failing,))
        raise failure

    if failing == "save_config":
        monkeypatch.setattr(version_managment, "save_config", fail)
    else:
        manager.update_bumpversion_files = fail

    with pytest.raises(OSError) as raised:
        manager.bump_version("minor")

    assert raised.value is failure
    assert calls[-1] == (failing,)
    assert manager.toml_config["project"]["version"] == "1.3.0"


def test_missing_logger_is_noticed_after_save_and_update(manager, calls, monkeypatch):
    monkeypatch.delattr(version_managment, "logger")

    with pytest.raises(NameError, match="^name 'logger' is not defined$"):
        manager.bump_version("minor")

    assert [call[0] for call in calls] == [
        "get_current_version",
        "resolve_new_version",
        "save_config",
        "update_bumpversion_files",
    ]
    assert manager.toml_config["project"]["version"] == "1.3.0"


@pytest.mark.parametrize(
    ("logger", "error", "message"),
    [
        (None, NameError, "name 'logger' is not defined"),
        (object(), AttributeError, "'object' object has no attribute 'info'"),
        (RecordingLogger(), Hostile, "__format__"),
    ],
    ids=["unbound", "without-info", "bound"],
)
def test_logger_and_its_info_are_looked_up_before_the_message_is_built(monkeypatch, logger, error, message):
    class Unprintable(VersionManager):
        def get_current_version(self):
            return RaisingFormat()

    if logger is None:
        monkeypatch.delattr(version_managment, "logger")
    else:
        monkeypatch.setattr(version_managment, "logger", logger)

    with pytest.raises(error) as raised:
        make_manager(Unprintable).bump_version("patch", "2.0.0", dry_run=True)

    assert raised.type is error
    assert str(raised.value) == message


PYPROJECT = textwrap.dedent(
    """\
    # Release metadata; the layout and comments are kept by hand.
    [project]
    name = "demo"
    version = "1.2.7"   # the one source of truth
    dependencies = [
        'tomlkit >=0.12',  # round-trip parser
    ]

    [tool.bumpversion]
    current_version = "1.2.7"  # left alone by the bump

    [[tool.bumpversion.file]]
    filename = "src/demo/__init__.py"
    search = '__version__ = "{current_version}"'
    replace = '__version__ = "{new_version}"'

    [[tool.bumpversion.file]]
    filename = "README.md"
    search = "pip install demo=={current_version}"
    replace = "pip install demo=={new_version}"

    # Would rewrite every 1.2.7 here if it were not passed over.
    [[tool.bumpversion.file]]
    filename = "pyproject.toml"

    [[tool.bumpversion.file]]
    filename = "docs/history.txt"
    search = "Unreleased ({current_version})"
    """
)


def test_bump_of_a_real_project(new_project, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    files = {
        "src/demo/__init__.py": '"""Demo."""\n__version__ = "1.2.7"\n',
        "README.md": "Requires 1.2.7 of nothing.\n\n    pip install demo==1.2.7\n",
        "docs/history.txt": "1.2.7 — first release\n",
    }
    project = new_project({"pyproject.toml": PYPROJECT, **files}, name="demo")
    monkeypatch.chdir(project)
    pyproject = project / "pyproject.toml"
    old_time_ns = 1_000_000_000 * 10**9
    os.utime("docs/history.txt", ns=(old_time_ns, old_time_ns))

    assert VersionManager(pyproject).bump_version("minor") == "1.3.0"

    assert pyproject.read_bytes() == PYPROJECT.replace(
        'version = "1.2.7"   # the one', 'version = "1.3.0"   # the one'
    ).encode("utf-8")
    assert Path("src/demo/__init__.py").read_text(encoding="utf-8") == '"""Demo."""\n__version__ = "1.3.0"\n'
    assert (
        Path("README.md").read_text(encoding="utf-8") == "Requires 1.2.7 of nothing.\n\n    pip install demo==1.3.0\n"
    )
    assert Path("docs/history.txt").read_text(encoding="utf-8") == files["docs/history.txt"]
    assert os.stat("docs/history.txt").st_mtime_ns == old_time_ns
    assert [(record.levelname, record.getMessage()) for record in caplog.records if record.name == LOGGER] == [
        ("INFO", "Updated src/demo/__init__.py: '__version__ = \"1.2.7\"' → '__version__ = \"1.3.0\"'"),
        ("INFO", "Updated README.md: 'pip install demo==1.2.7' → 'pip install demo==1.3.0'"),
        ("WARNING", "Search pattern 'Unreleased (1.2.7)' not found in docs/history.txt, skipping."),
        ("INFO", "Version bumped from 1.2.7 to 1.3.0"),
    ]
    assert VersionManager(pyproject).get_current_version() == "1.3.0"
