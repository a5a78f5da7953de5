"""The class's update_bumpversion_files: the walk over the listed entries, each file's search and
replace, what is passed over or warned of, and the module names it looks up as it goes.
"""

import copy
import logging
import os
from functools import partial
from pathlib import Path
from types import MappingProxyType

import pytest
import tomlkit
from doubles import MemoryPath, RecordingLogger, bare_manager

import quenlit.version_managment as version_managment

LOGGER = "quenlit.version_managment"
OLD_TIME_NS = 1_000_000_000 * 10**9


@pytest.fixture(autouse=True)
def in_tmp_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def logged(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    # The raw msg, not getMessage(): a lazily formatted record would not match.
    return lambda: [(record.levelname, record.msg) for record in caplog.records if record.name == LOGGER]


def listing(*entries):
    return {"tool": {"bumpversion": {"file": list(entries)}}}


def manager_for(document):
    return bare_manager(toml_config=document)


def write_aged(name, data):
    """Write `data` and push the mtime into the past, so that any later write shows."""
    path = Path(name)
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    path.write_bytes(data)
    os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))


def snapshot(name):
    status = os.stat(name)
    return Path(name).read_bytes(), status.st_mtime_ns, status.st_ino


def text_of(name):
    return Path(name).read_text(encoding="utf-8")


class RecordingEntry:
    """A file entry that records every `get`, arguments included, into a shared list."""

    def __init__(self, calls, items):
        self.calls = calls
        self.items = items

    def get(self, *args):
        self.calls.append(("get", *args))
        return self.items.get(*args)


def read_toml(text):
    """The document a project's pyproject.toml gives: its tables and values are tomlkit's, not dicts."""
    return tomlkit.parse(text)


UPDATED = [("INFO", "Updated VERSION: '1.2.3' → '1.3.0'")]


@pytest.mark.parametrize(
    ("document", "error", "logs"),
    [
        # Nothing listed, however the configuration says so.
        ({}, None, []),
        ({"tool": {}}, None, []),
        ({"tool": {"bumpversion": {}}}, None, []),
        (listing(), None, []),
        (read_toml("[tool.bumpversion]\nfile = []\n"), None, []),
        # A single table is the one entry.
        ({"tool": {"bumpversion": {"file": {"filename": "VERSION"}}}}, None, UPDATED),
        (read_toml('[tool.bumpversion.file]\nfilename = "VERSION"\n'), None, UPDATED),
        (
            read_toml('[tool.bumpversion]\nfile = [{ search = "{current_version}" }]\n'),
            None,
            [("WARNING", "Skipping bumpversion file entry with no 'filename'")],
        ),
        # What cannot be walked, or holds what is not an entry.
        ({"tool": {"bumpversion": {"file": None}}}, TypeError, []),
        (read_toml("[tool.bumpversion]\nfile = 3\n"), TypeError, []),
        (read_toml('[tool.bumpversion]\nfile = "VERSION"\n'), AttributeError, []),
        (read_toml('[tool.bumpversion]\nfile = ["VERSION"]\n'), AttributeError, []),
        (listing("VERSION"), AttributeError, []),
        (listing(42), AttributeError, []),
        # The entries before the one that is not are carried out.
        (read_toml('[tool.bumpversion]\nfile = [{ filename = "VERSION" }, "VERSION"]\n'), AttributeError, UPDATED),
    ],
    ids=[
        "no-tool",
        "no-bumpversion",
        "no-file",
        "empty-list",
        "toml-empty-list",
        "one-dict",
        "one-toml-table",
        "toml-entry-without-filename",
        "none",
        "toml-number",
        "toml-string",
        "toml-list-of-strings",
        "string-entry",
        "number-entry",
        "toml-table-then-string",
    ],
)
def test_file_value_of_any_shape(tmp_path, logged, document, error, logs):
    write_aged("VERSION", "1.2.3\n")
    before_document = copy.deepcopy(document)
    before_file = snapshot("VERSION")
    update = partial(manager_for(document).update_bumpversion_files, "1.2.3", "1.3.0")

    if error is None:
        assert update() is None
    else:
        with pytest.raises(error):
            update()

    assert logged() == logs
    if logs == UPDATED:
        assert text_of("VERSION") == "1.3.0\n"
    else:
        assert snapshot("VERSION") == before_file
    # The defaults stand in for what is missing without being stored into the document.
    assert document == before_document
    assert os.listdir(tmp_path) == ["VERSION"]


def test_defaults_are_fresh_on_every_call():
    seen = []

    class Table(dict):
        def get(self, key, default):
            seen.append((key, default))
            return self[key] if key in self else default

    manager = manager_for(Table(tool=Table(bumpversion=Table())))
    manager.update_bumpversion_files("1.2.3", "1.3.0")
    manager.update_bumpversion_files("1.2.3", "1.3.0")

    assert [(key, type(default), default) for key, default in seen] == [
        ("tool", dict, {}),
        ("bumpversion", dict, {}),
        ("file", list, []),
    ] * 2
    defaults = [default for _, default in seen]
    assert all(a is not b for i, a in enumerate(defaults) for b in defaults[i + 1 :])


def test_defaults_do_not_leak_into_the_document():
    document = {"tool": {"other": 1}}
    before = copy.deepcopy(document)
    manager = manager_for(document)

    manager.update_bumpversion_files("1.2.3", "1.3.0")
    manager.update_bumpversion_files("1.2.3", "1.3.0")

    assert document == before


@pytest.mark.parametrize(
    "make_files",
    [tuple, lambda entries: (entry for entry in entries)],
    ids=["tuple", "generator"],
)
def test_any_iterable_of_entries_is_walked(make_files):
    write_aged("A", "1.2.3")
    write_aged("B", "1.2.3")
    document = {"tool": {"bumpversion": {"file": make_files([{"filename": "A"}, {"filename": "B"}])}}}

    assert manager_for(document).update_bumpversion_files("1.2.3", "1.3.0") is None

    assert (text_of("A"), text_of("B")) == ("1.3.0", "1.3.0")


def test_non_dict_mapping_is_walked_not_wrapped():
    # Only dicts count as a single entry; iterating another mapping yields its keys.
    write_aged("VERSION", "1.2.3")
    document = {"tool": {"bumpversion": {"file": MappingProxyType({"filename": "VERSION"})}}}

    with pytest.raises(AttributeError, match="'str' object has no attribute 'get'"):
        manager_for(document).update_bumpversion_files("1.2.3", "1.3.0")
    assert text_of("VERSION") == "1.2.3"


def test_pyproject_entry_is_passed_over_before_its_templates_are_read(logged):
    write_aged("pyproject.toml", 'version = "1.2.3"\n')
    before = snapshot("pyproject.toml")
    calls = []
    # Either template would fail to format, so reading them would show.
    entry = RecordingEntry(calls, {"filename": "pyproject.toml", "search": "{new_version}", "replace": "{"})

    assert manager_for(listing(entry)).update_bumpversion_files("1.2.3", "1.3.0") is None

    assert calls == [("get", "filename")]
    assert logged() == []
    assert snapshot("pyproject.toml") == before


def test_pyproject_under_another_spelling_is_processed(logged):
    write_aged("pyproject.toml", 'version = "1.2.3"\n')

    manager_for(listing({"filename": "./pyproject.toml"})).update_bumpversion_files("1.2.3", "1.3.0")

    assert text_of("pyproject.toml") == 'version = "1.3.0"\n'
    assert logged() == [("INFO", "Updated ./pyproject.toml: '1.2.3' → '1.3.0'")]


@pytest.mark.parametrize("items", [{}, {"filename": ""}, {"filename": None}], ids=["absent", "empty", "none"])
def test_entry_without_filename_warns_after_reading_its_templates(monkeypatch, items):
    calls = []
    monkeypatch.setattr(version_managment, "logger", RecordingLogger(calls))
    entry = RecordingEntry(calls, items)

    assert manager_for(listing(entry)).update_bumpversion_files("1.2.3", "1.3.0") is None

    assert calls == [
        ("get", "filename"),
        ("get", "search", "{current_version}"),
        ("get", "replace", "{new_version}"),
        ("warning", "Skipping bumpversion file entry with no 'filename'"),
    ]


@pytest.mark.parametrize(
    ("entry", "warning"),
    [
        ({}, "Skipping bumpversion file entry with no 'filename'"),
        # Path would print this as docs/../VERSION; the record keeps the configured text.
        ({"filename": "./docs/../VERSION"}, "File ./docs/../VERSION not found, skipping."),
        (
            {"filename": "kept.txt", "search": "version = {current_version}"},
            "Search pattern 'version = 1.2.3' not found in kept.txt, skipping.",
        ),
        # As a project's file gives it: an entry and a search text of tomlkit's.
        (read_toml('filename = "kept.txt"\nsearch = ""\n'), "Search pattern is empty for kept.txt, skipping."),
        (
            {"filename": "kept.txt", "search": "{current_version:.0}"},
            "Search pattern is empty for kept.txt, skipping.",
        ),
    ],
    ids=["no-filename", "missing-file", "search-absent", "search-empty", "search-formats-empty"],
)
def test_skipped_entry_warns_and_the_walk_goes_on(logged, entry, warning):
    write_aged("docs/placeholder", "")
    write_aged("kept.txt", "release 1.2.3\n")
    write_aged("NEXT", "1.2.3")
    kept = snapshot("kept.txt")

    manager = manager_for(listing(entry, {"filename": "NEXT"}))

    assert manager.update_bumpversion_files("1.2.3", "1.3.0") is None

    assert logged() == [("WARNING", warning), ("INFO", "Updated NEXT: '1.2.3' → '1.3.0'")]
    assert snapshot("kept.txt") == kept
    assert text_of("NEXT") == "1.3.0"
    assert not Path("VERSION").exists()


def test_empty_search_for_empty_current_version_is_skipped(logged):
    write_aged("VERSION", "1.2.3")
    before = snapshot("VERSION")

    manager_for(listing({"filename": "VERSION"})).update_bumpversion_files("", "1.3.0")

    assert logged() == [("WARNING", "Search pattern is empty for VERSION, skipping.")]
    assert snapshot("VERSION") == before


def test_every_occurrence_is_replaced_in_one_record(logged):
    write_aged(
        "setup.cfg",
        "[metadata]\nversion = 1.2.3\nsummary = café\n[tool]\nversion = 1.2.3\nmin = 1.2.3\n",
    )
    entry = {
        "filename": "setup.cfg",
        "search": "version = {current_version}",
        "replace": "version = {new_version}",
    }

    assert manager_for(listing(entry)).update_bumpversion_files("1.2.3", "1.3.0") is None

    assert Path("setup.cfg").read_bytes() == (
        "[metadata]\nversion = 1.3.0\nsummary = café\n[tool]\nversion = 1.3.0\nmin = 1.2.3\n".encode()
    )
    assert logged() == [("INFO", "Updated setup.cfg: 'version = 1.2.3' → 'version = 1.3.0'")]


def test_unchanged_text_is_not_written(logged):
    write_aged("VERSION", "1.2.3\n")
    before = snapshot("VERSION")

    assert manager_for(listing({"filename": "VERSION"})).update_bumpversion_files("1.2.3", "1.2.3") is None

    assert snapshot("VERSION") == before
    assert logged() == [("DEBUG", "No changes needed in VERSION")]


def test_file_listed_twice_is_read_again(logged):
    write_aged("VERSION", "A\n")
    entries = [
        {"filename": "VERSION", "search": "A", "replace": "B"},
        {"filename": "VERSION", "search": "B", "replace": "C"},
    ]

    manager_for(listing(*entries)).update_bumpversion_files("1.2.3", "1.3.0")

    assert text_of("VERSION") == "C\n"
    assert logged() == [("INFO", "Updated VERSION: 'A' → 'B'"), ("INFO", "Updated VERSION: 'B' → 'C'")]


@pytest.mark.parametrize(
    ("failing", "expected"),
    [
        ({"filename": "BAD", "search": "{new_version}"}, KeyError("new_version")),
        ({"filename": "BAD", "replace": "{current_version}"}, KeyError("current_version")),
    ],
    ids=["search-names-new", "replace-names-current"],
)
def test_template_error_stops_the_walk(logged, failing, expected):
    for name in ("FIRST", "BAD", "LAST"):
        write_aged(name, "1.2.3")
    untouched = {name: snapshot(name) for name in ("BAD", "LAST")}
    entries = [{"filename": "FIRST"}, failing, {"filename": "LAST"}]

    with pytest.raises(KeyError) as raised:
        manager_for(listing(*entries)).update_bumpversion_files("1.2.3", "1.3.0")

    assert raised.value.args == expected.args
    assert text_of("FIRST") == "1.3.0"
    assert {name: snapshot(name) for name in untouched} == untouched
    assert logged() == [("INFO", "Updated FIRST: '1.2.3' → '1.3.0'")]


def test_undecodable_file_stops_the_walk(logged):
    write_aged("FIRST", "1.2.3")
    write_aged("BAD", b"\xff\xfe 1.2.3")
    write_aged("LAST", "1.2.3")
    untouched = {name: snapshot(name) for name in ("BAD", "LAST")}
    entries = [{"filename": "FIRST"}, {"filename": "BAD"}, {"filename": "LAST"}]

    with pytest.raises(UnicodeDecodeError):
        manager_for(listing(*entries)).update_bumpversion_files("1.2.3", "1.3.0")

    assert text_of("FIRST") == "1.3.0"
    assert {name: snapshot(name) for name in untouched} == untouched
    assert logged() == [("INFO", "Updated FIRST: '1.2.3' → '1.3.0'")]


def test_path_and_logger_are_looked_up_in_the_module(monkeypatch):
    calls = []
    monkeypatch.setattr(version_managment, "Path", partial(MemoryPath, {"VERSION": "a 1.2.3 b 1.2.3"}, calls))
    monkeypatch.setattr(version_managment, "logger", RecordingLogger(calls))

    document = listing({"filename": "VERSION"}, {"filename": "MISSING"})
    assert manager_for(document).update_bumpversion_files("1.2.3", "1.3.0") is None

    assert calls == [
        ("Path", ("VERSION",), {}),
        ("exists", (), {}),
        ("read_text", (), {"encoding": "utf-8"}),
        ("write_text", ("a 1.3.0 b 1.3.0",), {"encoding": "utf-8"}),
        ("info", "Updated VERSION: '1.2.3' → '1.3.0'"),
        ("Path", ("MISSING",), {}),
        ("exists", (), {}),
        ("warning", "File MISSING not found, skipping."),
    ]
    assert not Path("VERSION").exists()


@pytest.mark.parametrize(
    ("name", "written"),
    [("Path", "1.2.3"), ("logger", "1.3.0")],
)
def test_missing_module_name_raises_name_error(monkeypatch, name, written):
    write_aged("VERSION", "1.2.3")
    monkeypatch.delattr(version_managment, name)

    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        manager_for(listing({"filename": "VERSION"})).update_bumpversion_files("1.2.3", "1.3.0")

    # A missing logger is noticed only at the record, after the write.
    assert text_of("VERSION") == written


def test_missing_module_names_go_unnoticed_without_entries(monkeypatch):
    monkeypatch.delattr(version_managment, "Path")
    monkeypatch.delattr(version_managment, "logger")

    assert manager_for(listing()).update_bumpversion_files("1.2.3", "1.3.0") is None
