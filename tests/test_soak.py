"""Leak soak: each success and error path of the five functions, run 100,000 times, must leave the
interpreter's allocated blocks, the process's RSS and the reference count of every object handed
to the module where they were.

Run with `make soak`; plain `pytest` deselects it.
"""

import gc
import os
import sys
from collections.abc import Callable
from functools import partial
from typing import NamedTuple

import pytest
from doubles import (
    BUMP_CASES,
    CALL_ERRORS,
    SELF,
    VERSION_TYPES,
    Hostile,
    MemoryPath,
    RaisingBool,
    RecordingLogger,
    StrSubclass,
    call_through,
    subclass_resolving_to,
)
from doubles import fresh_text as fresh
from projects import pyproject

from quenlit import utils
from quenlit import version_managment as vm
from quenlit.version_managment import VersionManager

pytestmark = pytest.mark.soak

ROUNDS = 100_000
REAL_FILE_ROUNDS = 2_000
WARM_UP_ROUNDS = 2_000
REAL_FILE_WARM_UP_ROUNDS = 50

# Every round calls its function twice, through the class and through an instance. One object
# leaked by either call is 100,000 more allocated blocks after 100,000 rounds, and 2,000 after the
# real-file rounds; the bounds leave room only for caches settling (a few blocks here; a few
# hundred for the file objects of the real-file path, without growing with the count). Block
# counting sees every allocation of up to 512 bytes at no cost, where tracemalloc tripled the
# soak's time; anything larger, or taken outside the Python allocators, shows in RSS: 100,000
# leaked blocks of 513 bytes are 51 MB.
BLOCK_BOUND = 100
REAL_FILE_BLOCK_BOUND = 1_000
RSS_BOUND = 1024 * 1024
# Only a debug build of the interpreter counts references; it also catches a leaked reference to
# an object that lives on anyway.
TOTAL_REFCOUNT_BOUND = 1_000


class World:
    """Managers over in-memory documents, with the module's collaborators replaced by fakes."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.watched = []
        self.parsed = {}
        self.files = {
            "VERSION": self.keep(fresh("release 1.2.7\n")),
            "UNCHANGED": self.keep(fresh("fixed text\n")),
            "ELSEWHERE": self.keep(fresh("nothing here\n")),
            "GARBLED": b"\xff not text",
        }
        self.path = self.keep(fresh("/memory/pyproject.toml"))
        self.unreadable_path = self.keep(fresh("/memory/missing.toml"))
        self.v127, self.v128, self.v123rc1 = (self.keep(fresh(v)) for v in ("1.2.7", "1.2.8", "1.2.3rc1"))
        self.word = {w: self.keep(fresh(w)) for w in (*VERSION_TYPES, "micro")}
        self.subclass_word = self.keep(StrSubclass("patch"))
        self.raising_bool = self.keep(RaisingBool())
        self.logger = self.keep(RecordingLogger())

        self.project = self.keep({"version": self.v127})
        self.every_entry = self.keep(
            self.make_document(
                [
                    {"filename": "VERSION"},
                    {"filename": "pyproject.toml", "search": "{nonsense}"},
                    {"search": "unused"},
                    {"filename": ""},
                    {"filename": "MISSING"},
                    {"filename": "ELSEWHERE"},
                    {"filename": "VERSION", "search": ""},
                    {"filename": "UNCHANGED", "search": "fixed", "replace": "fixed"},
                ]
            )
        )
        self.document = self.keep(self.make_document([{"filename": "VERSION"}]))
        self.single_table = self.keep(self.make_document({"filename": "VERSION"}))
        self.bare = self.keep({"project": self.project})
        self.integer_version = self.keep({"project": {"version": 2}})
        self.no_project = self.keep({"tool": {}})
        self.no_version = self.keep({"project": {"name": "x"}})
        self.foreign_field = self.keep(self.make_document([{"filename": "VERSION", "search": "{new_version}"}]))
        self.garbled = self.keep(self.make_document([{"filename": "GARBLED"}]))
        self.entry_without_get = self.keep(self.make_document(["VERSION"]))

        for name, fake in [
            ("load_config", self.load_config),
            ("save_config", self.save_config),
            ("parse_prerelease", self.parse_prerelease),
            ("Path", partial(MemoryPath, self.files, None)),
            ("logger", self.logger),
        ]:
            monkeypatch.setattr(vm, name, self.keep(fake))

        self.manager = self.keep(VersionManager(self.path))
        self.init = (constructed_class_name, self.manager.__init__)
        self.get = self.pair("get_current_version", self.manager)
        self.resolve = (VersionManager.resolve_new_version, self.manager.resolve_new_version)
        self.bump = self.pair("bump_version", self.manager)
        self.update = self.pair("update_bumpversion_files", self.manager)

    def keep(self, value):
        self.watched.append(value)
        return value

    def make_document(self, files):
        # One project table for all documents: each call starts again from its version.
        return {"project": self.project, "tool": {"bumpversion": {"file": files}}}

    def pair(self, function_name, manager):
        """The function through the class, with the instance passed in, and through the instance."""
        return self.keep((partial(getattr(VersionManager, function_name), manager), getattr(manager, function_name)))

    def on(self, document, function_name):
        """The pair for a manager over `document`; its `__init__` ran with the fakes in place."""
        self.monkeypatch.setattr(vm, "load_config", lambda path: document)
        manager = self.keep(VersionManager(self.path))
        self.monkeypatch.setattr(vm, "load_config", self.load_config)
        return self.pair(function_name, manager)

    def load_config(self, path):
        if path is self.unreadable_path:
            raise FileNotFoundError(2, "No such file or directory", path)
        return self.document

    def save_config(self, config, path):
        pass

    def parse_prerelease(self, version):
        # Parsed once by the real function, then handed out afresh, as the real one does: a new
        # dict with a new tag, so that a leak of either shows.
        if version not in self.parsed:
            self.parsed[version] = utils.parse_prerelease(version)
        parsed = self.parsed[version]
        tag = parsed["prerelease_type"]
        return {**parsed, "prerelease_type": tag and fresh(tag)}

    def both(self, calls, /, *args, **kwargs):
        """One call through each of `calls`, each from the same current version."""
        results = []
        for call in calls:
            self.project["version"] = self.v127
            results.append(call(*args, **kwargs))
        return tuple(results)

    def calling(self, calls, /, *args, **kwargs):
        """The round that calls each of `calls` with these arguments."""
        return partial(self.both, calls, *args, **kwargs)

    def failing(self, error, calls, /, *args, **kwargs):
        """The round that calls each of `calls`, each of which must raise `error`; it gives the messages."""
        return self.calling([partial(failing, error, call) for call in calls], *args, **kwargs)


def constructed_class_name(*args, **kwargs):
    return type(VersionManager(*args, **kwargs)).__name__


def failing(error, call, /, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error as caught:
        return str(caught)
    raise AssertionError(f"no {error.__name__} from {call}")


class Scenario(NamedTuple):
    name: str
    make_round: Callable[[World], Callable[[], tuple]]
    expected: object
    unbound: str | None = None  # a module-level name to remove before the round runs


def twice(value):
    return (value, value)


def not_defined(name):
    return twice(f"name '{name}' is not defined")


def ways_in(through, name, args):
    """The way a malformed call of the shared table is made and, where the same call another way
    gives the same message, that way too, each with its positional arguments."""
    if through == "construct":
        return [(through, args), ("instance", args)]
    if name == "resolve_new_version":
        # A static method: the instance counts for nothing either way.
        return [(through, args), ("class" if through == "instance" else "instance", args)]
    if through == "instance":
        return [(through, args), ("class", (SELF, *args))]
    return [(through, args)]


def malformed_call(param):
    through, name, args, kwargs, message = param.values

    def make_round(world):
        fresh_args = tuple(world.keep(fresh(arg) if type(arg) is str else arg) for arg in args)
        fresh_kwargs = {key: world.keep(fresh(value) if type(value) is str else value) for key, value in kwargs.items()}
        calls = [
            partial(call_through, world.manager, way, name, way_args, fresh_kwargs)
            for way, way_args in ways_in(through, name, fresh_args)
        ]
        return world.failing(TypeError, calls)

    return Scenario(f"malformed call {param.id}", make_round, (message,) * len(ways_in(through, name, args)))


SCENARIOS = [
    # Every malformed call of the argument tests
    *(malformed_call(param) for param in CALL_ERRORS),
    # __init__, through the class (a construction) and through an instance
    Scenario("init", lambda w: w.calling(w.init, w.path), ("VersionManager", None)),
    Scenario(
        "init load_config raises",
        lambda w: w.failing(FileNotFoundError, w.init, w.unreadable_path),
        twice("[Errno 2] No such file or directory: '/memory/missing.toml'"),
    ),
    Scenario(
        "init load_config unbound",
        lambda w: w.failing(NameError, w.init, w.path),
        not_defined("load_config"),
        unbound="load_config",
    ),
    # get_current_version
    Scenario("get", lambda w: w.calling(w.get), twice("1.2.7")),
    Scenario("get integer version", lambda w: w.calling(w.on(w.integer_version, "get_current_version")), twice("2")),
    Scenario(
        "get no project", lambda w: w.failing(KeyError, w.on(w.no_project, "get_current_version")), twice("'project'")
    ),
    Scenario(
        "get no version", lambda w: w.failing(KeyError, w.on(w.no_version, "get_current_version")), twice("'version'")
    ),
    # resolve_new_version: every rule, from a release and from a pre-release
    *(
        Scenario(
            f"resolve {word} of {current}",
            lambda w, current=current, word=word: w.calling(w.resolve, w.keep(fresh(current)), w.word[word]),
            twice(expected),
        )
        for current, word, expected in BUMP_CASES
    ),
    Scenario(
        "resolve by keyword",
        lambda w: w.calling(w.resolve, version_type=w.word["rc"], current_version=w.v123rc1),
        twice("1.2.3rc2"),
    ),
    Scenario(
        "resolve by str subclass keyword",
        lambda w: w.calling(w.resolve, w.v127, **{StrSubclass("version_type"): w.word["minor"]}),
        twice("1.3.0"),
    ),
    Scenario(
        "resolve invalid version type",
        lambda w: w.failing(ValueError, w.resolve, w.v127, w.word["micro"]),
        twice("Invalid version type: micro"),
    ),
    Scenario(
        "resolve unparsable version",
        lambda w: w.failing(ValueError, w.resolve, w.keep(fresh("1.2")), w.word["patch"]),
        twice(
            "Invalid version: '1.2' has 2 release numbers; quenlit reads MAJOR.MINOR.PATCH with an optional a, b or rc "
            "pre-release, such as 1.2.3 or 1.2.3rc1"
        ),
    ),
    Scenario(
        "resolve parse_prerelease unbound",
        lambda w: w.failing(NameError, w.resolve, w.v127, w.word["patch"]),
        not_defined("parse_prerelease"),
        unbound="parse_prerelease",
    ),
    # bump_version
    Scenario("bump dry run", lambda w: w.calling(w.bump, w.word["minor"], dry_run=True), twice("1.3.0")),
    Scenario("bump real run", lambda w: w.calling(w.bump, w.word["patch"]), twice("1.2.8")),
    Scenario("bump given version", lambda w: w.calling(w.bump, w.word["micro"], w.v128, 0), twice("1.2.8")),
    Scenario(
        "bump single table", lambda w: w.calling(w.on(w.single_table, "bump_version"), w.word["patch"]), twice("1.2.8")
    ),
    Scenario(
        "bump resolves to int",
        lambda w: w.failing(
            TypeError, w.pair("bump_version", w.keep(subclass_resolving_to(7)(w.path))), w.word["patch"], dry_run=True
        ),
        twice("Expected str, got int"),
    ),
    Scenario(
        "bump resolves to str subclass",
        lambda w: w.failing(
            TypeError,
            w.pair("bump_version", w.keep(subclass_resolving_to(w.subclass_word)(w.path))),
            w.word["patch"],
            dry_run=True,
        ),
        twice("Expected str, got StrSubclass"),
    ),
    Scenario(
        "bump invalid version type",
        lambda w: w.failing(ValueError, w.bump, w.word["micro"], None, True),
        twice("Invalid version type: micro"),
    ),
    Scenario(
        "bump no project",
        lambda w: w.failing(KeyError, w.on(w.no_project, "bump_version"), w.word["patch"]),
        twice("'project'"),
    ),
    Scenario(
        "bump dry run truth test raises",
        lambda w: w.failing(Hostile, w.bump, w.word["patch"], None, w.raising_bool),
        twice("__bool__"),
    ),
    Scenario(
        "bump listed file update raises",
        lambda w: w.failing(KeyError, w.on(w.foreign_field, "bump_version"), w.word["patch"]),
        twice("'new_version'"),
    ),
    Scenario(
        "bump save_config unbound",
        lambda w: w.failing(NameError, w.bump, w.word["patch"]),
        not_defined("save_config"),
        unbound="save_config",
    ),
    Scenario(
        "bump logger unbound",
        lambda w: w.failing(NameError, w.bump, w.word["patch"], dry_run=True),
        not_defined("logger"),
        unbound="logger",
    ),
    # update_bumpversion_files
    Scenario(
        "update every kind of entry",
        lambda w: w.calling(w.on(w.every_entry, "update_bumpversion_files"), w.v127, w.v128),
        twice(None),
    ),
    Scenario(
        "update same version",
        lambda w: w.calling(w.on(w.every_entry, "update_bumpversion_files"), w.v127, w.v127),
        twice(None),
    ),
    Scenario(
        "update no tool table",
        lambda w: w.calling(w.on(w.bare, "update_bumpversion_files"), w.v127, w.v128),
        twice(None),
    ),
    Scenario(
        "update foreign field in search",
        lambda w: w.failing(KeyError, w.on(w.foreign_field, "update_bumpversion_files"), w.v127, w.v128),
        twice("'new_version'"),
    ),
    Scenario(
        "update undecodable file",
        lambda w: w.failing(UnicodeDecodeError, w.on(w.garbled, "update_bumpversion_files"), w.v127, w.v128),
        twice("'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ),
    Scenario(
        "update entry without get",
        lambda w: w.failing(AttributeError, w.on(w.entry_without_get, "update_bumpversion_files"), w.v127, w.v128),
        twice("'str' object has no attribute 'get'"),
    ),
    Scenario(
        "update Path unbound",
        lambda w: w.failing(NameError, w.update, w.v127, w.v128),
        not_defined("Path"),
        unbound="Path",
    ),
]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def total_refcount():
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0


def growth_over(rounds, one_round, watched, warm_up_rounds=WARM_UP_ROUNDS):
    """Growth of memory and reference counts over `rounds` runs of `one_round`, after a warm-up."""
    for _ in range(warm_up_rounds):
        one_round()
    gc.collect()
    refcounts = [sys.getrefcount(value) for value in watched]
    blocks, rss, total = sys.getallocatedblocks(), resident_bytes(), total_refcount()
    for _ in range(rounds):
        one_round()
    gc.collect()
    return {
        "blocks": sys.getallocatedblocks() - blocks,
        "rss": resident_bytes() - rss,
        "total refcount": total_refcount() - total,
        "watched refcounts": [
            (repr(value)[:60], after - before)
            for value, before, after in zip(
                watched, refcounts, [sys.getrefcount(value) for value in watched], strict=True
            )
            if after != before
        ],
    }


def assert_no_growth(growth, block_bound):
    assert growth["blocks"] < block_bound, growth
    assert growth["rss"] < RSS_BOUND, growth
    assert growth["total refcount"] < TOTAL_REFCOUNT_BOUND, growth
    assert growth["watched refcounts"] == [], growth


@pytest.fixture(autouse=True)
def counted_blocks():
    # The count is 0 when the interpreter's allocator is replaced (PYTHONMALLOC=malloc).
    assert sys.getallocatedblocks() > 0, "this interpreter does not count its allocated blocks"


@pytest.mark.parametrize("scenario", SCENARIOS, ids=[scenario.name for scenario in SCENARIOS])
def test_path_leaks_nothing(monkeypatch, scenario):
    world = World(monkeypatch)
    one_round = scenario.make_round(world)
    if scenario.unbound is not None:
        monkeypatch.delattr(vm, scenario.unbound)
    assert one_round() == scenario.expected

    assert_no_growth(growth_over(ROUNDS, one_round, world.watched), BLOCK_BOUND)


def test_real_files_leak_nothing(new_project, monkeypatch):
    root = new_project(
        {
            "pyproject.toml": pyproject("1.2.7", name="soak", files=["VERSION"]),
            "VERSION": "1.2.7\n",
        }
    )
    monkeypatch.chdir(root)
    config, listed = root / "pyproject.toml", root / "VERSION"
    patch, back = fresh("patch"), fresh("1.2.7")

    def one_round():
        manager = VersionManager(config)
        return manager.bump_version(patch), VersionManager.bump_version(manager, patch, back)

    assert one_round() == ("1.2.8", "1.2.7")
    growth = growth_over(REAL_FILE_ROUNDS, one_round, [config, patch, back], REAL_FILE_WARM_UP_ROUNDS)

    assert_no_growth(growth, REAL_FILE_BLOCK_BOUND)
    assert 'version = "1.2.7"' in config.read_text()
    assert listed.read_text() == "1.2.7\n"
