"""Random calls of the five functions, with arguments of every kind: the process survives, and every
exception is one the module documents, with a message of the documented form.

The argument layer is checked against a model of its rules (the exact message is predicted); the
behaviour behind it, against the exception types it may raise and the types of its results.
"""

import re
from dataclasses import dataclass
from functools import partial

import pytest
from commands import run_python
from doubles import (
    BUMPS,
    VERSION_TYPES,
    Hostile,
    MemoryPath,
    RaisingBool,
    RaisingFormat,
    RecordingLogger,
    StrSubclass,
    subclass_resolving_to,
)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quenlit import utils
from quenlit import version_managment as vm
from quenlit.version_managment import VersionManager


class RaisingEq:
    def __eq__(self, other):
        raise Hostile("__eq__")

    __hash__ = object.__hash__


class RaisingIndex:
    def __index__(self):
        raise Hostile("__index__")


class RaisingEqText(str):
    def __eq__(self, other):
        raise Hostile("__eq__ of a str subclass")

    __hash__ = str.__hash__


PARAMETERS = {
    "__init__": ("self", "pyproject_path"),
    "get_current_version": ("self",),
    "resolve_new_version": ("current_version", "version_type"),
    "bump_version": ("self", "version_type", "new_version", "dry_run"),
    "update_bumpversion_files": ("self", "current_version", "new_version"),
}
REQUIRED = {"bump_version": 2}
DEFAULTS = {"new_version": None, "dry_run": False}
EXACT_STR = {"current_version", "version_type", "new_version"}
NONE_ALLOWED = {("bump_version", "new_version")}

# What the behaviours may raise in this setting: lookups on a `self` that is no manager, parse and
# version-type errors, broken templates, and whatever the hostile objects raise.
BEHAVIOUR_ERRORS = (ValueError, KeyError, IndexError, AttributeError, TypeError, Hostile)
# The behaviours' only TypeErrors: a resolved version that is no str, and the argument layer of
# update_bumpversion_files refusing the None that a subclass resolved to.
BEHAVIOUR_TYPE_ERROR = re.compile(
    r"Expected str, got \w+|Argument 'new_version' has incorrect type \(expected str, got NoneType\)"
)
VERSION = re.compile(r"\d+\.\d+\.\d+((a|b|rc)\d+)?")

VERSION_TEXTS = [*BUMPS, "1.2", "v1.2.3", ""]
WORDS = [*VERSION_TYPES, "micro", "Patch", "pyproject.toml"]
FILES = {"VERSION": "1.2.3\n", "NOT_TEXT": b"\xff1.2.3"}


ODD_ENTRIES = [
    {"filename": "VERSION"},
    {"filename": "VERSION", "search": "{current_version}!", "replace": "{new_version}"},
    {"filename": "MISSING"},
    {"filename": "NOT_TEXT"},
    {"filename": ""},
    {"filename": "pyproject.toml", "search": "{"},
    {"filename": RaisingEq()},
    {"filename": RaisingFormat()},
    {"filename": 5},
    {"filename": "VERSION", "search": 7},
    {"filename": "VERSION", "search": "{0}"},
    {"filename": "VERSION", "search": "{"},
    {"filename": "VERSION", "search": "{new_version}"},
    {"filename": "VERSION", "search": ""},
    "VERSION",
]


def document(kind, entries):
    version = {"good": "1.2.3", "integer": 2, "hostile": RaisingFormat(), "pre-release": "1.2.3rc1"}
    if kind == "no project":
        return {"tool": {}}
    files = entries[0] if len(entries) == 1 and isinstance(entries[0], dict) else list(entries)
    return {"project": {"version": version[kind]}, "tool": {"bumpversion": {"file": files}}}


@pytest.fixture(scope="module", autouse=True)
def fakes():
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.setattr(vm, "load_config", lambda path: document("good", [{"filename": "VERSION"}]))
        monkeypatch.setattr(vm, "save_config", lambda config, path: None)
        monkeypatch.setattr(vm, "parse_prerelease", utils.parse_prerelease)
        monkeypatch.setattr(vm, "Path", partial(MemoryPath, FILES, None))
        monkeypatch.setattr(vm, "logger", RecordingLogger())
        yield


texts = st.one_of(st.sampled_from(VERSION_TEXTS + WORDS), st.text(st.characters(exclude_categories=()), max_size=8))
values = st.one_of(
    texts,
    st.builds(StrSubclass, texts),
    st.builds(RaisingEqText, texts),
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.binary(max_size=6),
    st.lists(st.integers(), max_size=2),
    st.builds(RaisingEq),
    st.builds(RaisingBool),
    st.builds(RaisingFormat),
    st.builds(RaisingIndex),
)


@st.composite
def managers(draw):
    kind = draw(st.sampled_from(["good", "pre-release", "integer", "hostile", "no project"]))
    entries = draw(st.lists(st.sampled_from(ODD_ENTRIES), max_size=3))
    cls = draw(st.one_of(st.just(VersionManager), st.builds(subclass_resolving_to, values)))
    manager = cls("pyproject.toml")
    manager.toml_config = document(kind, entries)
    return manager


PLAUSIBLE = {
    "self": managers(),
    "pyproject_path": values,
    "current_version": st.sampled_from(VERSION_TEXTS),
    "version_type": st.sampled_from(WORDS),
    "new_version": st.one_of(st.none(), st.sampled_from(VERSION_TEXTS)),
    "dry_run": values,
}
NOISE_KEYWORDS = st.one_of(
    st.sampled_from(sorted({name for names in PARAMETERS.values() for name in names} | {"force", "kind"})),
    st.text(min_size=1, max_size=6),
)


def mostly(draw, strategy, otherwise):
    """Draw from `strategy` nine times in ten, else from `otherwise`."""
    return draw(strategy if draw(st.integers(0, 9)) else otherwise)


@st.composite
def call_arguments(draw, parameters):
    """Positional and keyword arguments for `parameters`: mostly a call that binds, with plausible
    values, and now and then a value of any kind, a missing or extra argument, or a keyword name
    that is a str subclass."""
    positional = draw(st.integers(0, len(parameters)))
    args = [mostly(draw, PLAUSIBLE[name], values) for name in parameters[:positional]]
    keywords = [name for name in parameters[positional:] if draw(st.integers(0, 9))]
    if not draw(st.integers(0, 5)):
        args.append(draw(values))
    if not draw(st.integers(0, 5)):
        keywords.append(draw(NOISE_KEYWORDS))
    kwargs = {}
    for name in draw(st.permutations(keywords)):
        keyword = mostly(draw, st.just(name), st.sampled_from([StrSubclass(name), RaisingEqText(name)]))
        if name not in kwargs:
            kwargs[name] = (keyword, mostly(draw, PLAUSIBLE.get(name, values), values))
    return args, list(kwargs.values())


@dataclass
class Expected:
    """What the argument layer must do with a call: raise `error` with `message`, or bind `bound`."""

    error: type | None = None
    message: str | None = None
    bound: dict | None = None


def count_message(function, given, too_many):
    count = len(PARAMETERS[function])
    required = REQUIRED.get(function, count)
    if required == count:
        word, number = "exactly", count
    else:
        word, number = ("at most", count) if too_many else ("at least", required)
    return f"{function}() takes {word} {number} positional argument{'' if number == 1 else 's'} ({given} given)"


def expected_binding(function, args, kwargs):
    names = PARAMETERS[function]
    required = REQUIRED.get(function, len(names))
    if len(args) > len(names) or (not kwargs and len(args) < required):
        return Expected(TypeError, count_message(function, len(args), len(args) > len(names)))
    bound = dict(zip(names, args, strict=False))
    for keyword, value in kwargs:
        if type(keyword) is RaisingEqText:
            return Expected(Hostile, "__eq__ of a str subclass")
        name = str.__str__(keyword)
        if name not in names:
            return Expected(TypeError, f"{function}() got an unexpected keyword argument '{name}'")
        if name in bound:
            return Expected(TypeError, f"{function}() got multiple values for keyword argument '{name}'")
        bound[name] = value
    for index, name in enumerate(names[:required]):
        if name not in bound:
            return Expected(TypeError, count_message(function, index, False))
    for name in names:
        value = bound.setdefault(name, DEFAULTS.get(name))
        if name in EXACT_STR and type(value) is not str and not (value is None and (function, name) in NONE_ALLOWED):
            return Expected(
                TypeError, f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"
            )
    return Expected(bound=bound)


def check_result(function, bound, result):
    if function in ("__init__", "update_bumpversion_files"):
        assert result is None
    elif function == "get_current_version":
        assert type(result) is str
    elif function == "resolve_new_version":
        assert type(result) is str and VERSION.fullmatch(result), result
    elif bound["new_version"] is not None:
        assert result is bound["new_version"]
    else:
        # Only a subclass that resolves to None makes a dry run return None.
        assert type(result) is str or (result is None and type(bound["self"]) is not VersionManager), result


RANDOM = settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
CALLS = [
    ("__init__", "construction"),
    *((function, through) for function in PARAMETERS for through in ("class", "instance")),
]


@RANDOM
@pytest.mark.parametrize(("function", "through"), CALLS, ids=[f"{f}-{t}" for f, t in CALLS])
@given(data=st.data())
def test_random_call(function, through, data):
    parameters = PARAMETERS[function]
    if through == "construction":
        call, self_args = VersionManager, (object(),)
    elif through == "class":
        call, self_args = getattr(VersionManager, function), ()
    else:
        manager = VersionManager("pyproject.toml") if function == "resolve_new_version" else data.draw(managers())
        call, self_args = getattr(manager, function), () if function == "resolve_new_version" else (manager,)
    args, kwargs = data.draw(call_arguments(parameters[len(self_args) :]))

    expected = expected_binding(function, (*self_args, *args), kwargs)
    try:
        result = call(*args, **dict(kwargs))
    except BaseException as error:  # noqa: BLE001 - every escape is judged here
        if expected.error is not None:
            assert type(error) is expected.error and str(error) == expected.message, (error, expected)
        else:
            assert isinstance(error, BEHAVIOUR_ERRORS), repr(error)
            if isinstance(error, TypeError):
                assert BEHAVIOUR_TYPE_ERROR.fullmatch(str(error)), repr(error)
        return
    assert expected.error is None, (result, expected)
    if through == "construction":
        assert type(result) is VersionManager and result.pyproject_path is expected.bound["pyproject_path"]
    else:
        check_result(function, expected.bound, result)


CALL_CYCLE = """
import functools
from quenlit import version_managment
version_managment.load_config = lambda path: {"project": {"version": "1.2.3"}}
manager = version_managment.VersionManager("pyproject.toml")
manager.get_current_version = functools.partial(manager.bump_version, "patch")
try:
    manager.bump_version("patch")
except RecursionError as error:
    print(type(error).__name__)
"""


def test_cycle_of_calls_with_no_python_frame_ends_in_recursion_error():
    # The bump asks the instance for its current version, which is a bump again: the calls go
    # round through C alone. In a child process, so that a crash fails this test only.
    result = run_python("-c", CALL_CYCLE, timeout=300)
    assert (result.returncode, result.stdout) == (0, "RecursionError\n"), result.stderr
