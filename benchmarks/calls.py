"""The per-call cases, shared by run.py (timing) and profile_calls.py (instruction counts).

Each case is one statement run against the native module and against plain_manager, with the
same stubs bound in both namespaces, so that what is left is each module's own work.
"""

from __future__ import annotations

import collections
import contextlib
import itertools
import types
from collections.abc import Iterator
from dataclasses import dataclass

from quenlit.utils import parse_prerelease

# 1.2.3rc1 takes the longest rc path: three tag comparisons and an increment.
PREPARED = {version: parse_prerelease(version) for version in ("1.2.7", "1.2.3rc1")}

# Every stub is a built-in callable, not a Python function: calling a Python function from
# native code needs a fresh run of the evaluation loop while bytecode calls it inline, so a
# Python stub would cost the two modules differently and its cost could not be subtracted.
parse_stub = PREPARED.get
current_version_stub = itertools.repeat("1.2.7").__next__
resolve_stub = {"1.2.7": "1.3.0"}.get  # called as (current_version, version_type)
discard = collections.deque(maxlen=0).append
logger_stub = types.SimpleNamespace(info=discard)
BUMP_MESSAGE = "Version bumped from 1.2.7 to 1.3.0"

# The floor: a bound list.clear, which does nothing. len(()) would be unfair, since the
# interpreter turns a call of len into an instruction of its own; this has no specialised form,
# so it goes through the same generic vectorcall as the native functions.
noop = [].clear

ERROR_PATH = "try:\n    {}\nexcept TypeError:\n    pass"


@dataclass(frozen=True)
class Case:
    label: str
    statement: str
    stubs: tuple[str, ...] = ()  # timed alone; their cost is taken off to give the own cost
    floor: str | None = None
    goal: float | None = None  # the native own cost at most this share of the plain one


RESOLVE_STUBS = ("parse_stub('1.2.7')",)
BUMP_STUBS = ("current_version_stub()", "resolve_stub('1.2.7', 'minor')", "discard(BUMP_MESSAGE)")

CASES = (
    Case("resolve_new_version minor", "resolve('1.2.7', 'minor')", RESOLVE_STUBS, "noop()", 0.35),
    Case(
        "resolve_new_version rc of 1.2.3rc1", "resolve('1.2.3rc1', 'rc')", ("parse_stub('1.2.3rc1')",), "noop()", 0.35
    ),
    Case("get_current_version, dict document", "manager.get_current_version()", floor="noop()"),
    Case(
        "argument error: get_current_version(1)",
        ERROR_PATH.format("manager.get_current_version(1)"),
        floor=ERROR_PATH.format("noop(1)"),
    ),
    Case("bump_version dry run, positional", "bumper.bump_version('minor', None, True)", BUMP_STUBS, goal=0.4),
    Case("bump_version dry run, keyword", "bumper.bump_version('minor', dry_run=True)", BUMP_STUBS, goal=0.4),
    # For context: the whole dry run, the module's own get_current_version and resolve_new_version included.
    Case(
        "bump_version dry run, own methods",
        "manager.bump_version('minor', None, True)",
        ("parse_stub('1.2.7')", "discard(BUMP_MESSAGE)"),
    ),
)

STUB_NAMESPACE = {
    "parse_stub": parse_stub,
    "current_version_stub": current_version_stub,
    "resolve_stub": resolve_stub,
    "discard": discard,
    "BUMP_MESSAGE": BUMP_MESSAGE,
    "noop": noop,
}


def manager_with_document(manager_class: type) -> object:
    manager = manager_class.__new__(manager_class)
    manager.toml_config = {"project": {"version": "1.2.7"}}
    return manager


def manager_with_stubbed_methods(manager_class: type) -> object:
    """A manager whose get_current_version and resolve_new_version are stubs on the instance.

    Its class is a subclass of its own: instances of one class share their attribute names, and
    methods shadowed on one instance would keep the interpreter from specialising the method
    lookups on every other, as no real caller's manager does.
    """
    stubbed_class = type(f"Stubbed{manager_class.__name__}", (manager_class,), {})
    manager = manager_with_document(stubbed_class)
    manager.get_current_version = current_version_stub
    manager.resolve_new_version = resolve_stub
    return manager


def namespace(module: types.ModuleType) -> dict[str, object]:
    manager_class = module.VersionManager
    return {
        "resolve": manager_class.resolve_new_version,
        "manager": manager_with_document(manager_class),
        "bumper": manager_with_stubbed_methods(manager_class),
    }


@contextlib.contextmanager
def stubbed(*modules: types.ModuleType) -> Iterator[None]:
    """Rebinds parse_prerelease and logger in each module's namespace for the duration."""
    saved = [(module, module.parse_prerelease, module.logger) for module in modules]
    for module in modules:
        module.parse_prerelease = parse_stub
        module.logger = logger_stub
    try:
        yield
    finally:
        for module, parse, logger in saved:
            module.parse_prerelease = parse
            module.logger = logger
