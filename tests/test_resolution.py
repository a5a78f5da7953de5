"""The class's resolve_new_version: the bump rules for each type, the parser's parts read in order,
and the errors of a version or a type it refuses.
"""

import builtins
import re
import types
from pathlib import Path

import pytest
from doubles import BUMP_CASES, VERSION_TYPES, Hostile, RaisingBool, RecordingMapping, fresh_text

import quenlit.version_managment as vm
from quenlit.version_managment import VersionManager
from quenlit.words import PRERELEASE_TAGS, PRERELEASE_TYPES, RELEASE_TYPES

resolve = VersionManager.resolve_new_version

KEYS = ["major", "minor", "patch", "prerelease_type", "prerelease_version", "has_prerelease"]

# Other spellings of a current version: the new one is written in the normal form.
SPELLED_BUMPS = [
    ("1.2.3-RC.1", "rc", "1.2.3rc2"),
    ("v1.2.3", "patch", "1.2.4"),
    ("1.2.3.preview", "rc", "1.2.3rc1"),
    ("1.2.3_Beta", "beta", "1.2.3b1"),
    ("01.2.3ALPHA-9", "alpha", "1.2.3a10"),
]


@pytest.mark.parametrize("spelling", [str, fresh_text], ids=["literal", "built-at-run-time"])
@pytest.mark.parametrize(("current", "version_type", "expected"), BUMP_CASES + SPELLED_BUMPS)
def test_bump_rules(current, version_type, expected, spelling):
    # A word read from a file is no interned literal: it must be told by its text alone.
    result = resolve(current, spelling(version_type))
    assert type(result) is str
    assert result == expected


def test_the_class_and_python_share_the_version_words():
    # The class keeps its own table of the words; the layers above read quenlit.words.
    names = (Path(__file__).resolve().parent.parent / "src/version_managment/names.hpp").read_text(encoding="utf-8")
    texts = dict(re.findall(r'X\(((?:word|tag)_\w+), "([^"]*)"\)', names))
    words = {name: text for name, text in texts.items() if name.startswith("word_")}
    assert sorted(words.values()) == sorted(RELEASE_TYPES + PRERELEASE_TYPES)
    assert {word: texts[f"tag_{word}"] for word in PRERELEASE_TYPES} == PRERELEASE_TAGS
    for word in RELEASE_TYPES:
        assert resolve("1.2.3rc4", word) != "1.2.3rc4"
    for word, tag in PRERELEASE_TAGS.items():
        assert resolve("1.2.3", word) == f"1.2.3{tag}1"


@pytest.fixture
def parse_to(monkeypatch):
    """Makes parse_prerelease return the given object; the versions it was called with are recorded."""
    calls = []

    def install(result):
        def parse_prerelease(*args, **kwargs):
            calls.append((args, kwargs))
            if isinstance(result, BaseException):
                raise result
            return result

        monkeypatch.setattr(vm, "parse_prerelease", parse_prerelease)
        return calls

    return install


def parts(**changes):
    result = {
        "major": 1,
        "minor": 2,
        "patch": 3,
        "prerelease_type": None,
        "prerelease_version": None,
        "has_prerelease": False,
    }
    result.update(changes)
    return result


@pytest.mark.parametrize("word", ["Patch", "PATCH", "patch ", "", "micro", "rc\u0301"])
def test_other_words_are_refused(word):
    with pytest.raises(ValueError) as excinfo:
        resolve("1.2.3", word)
    assert excinfo.type is ValueError
    assert excinfo.value.args == ("Invalid version type: " + word,)


def test_refusal_uses_the_value_error_of_import_time(monkeypatch):
    builtin_value_error = ValueError

    class Impostor(Exception):
        pass

    monkeypatch.setattr(builtins, "ValueError", Impostor)
    monkeypatch.setattr(vm, "ValueError", Impostor, raising=False)
    try:
        with pytest.raises(Exception) as excinfo:
            resolve("1.2.3", "micro")
    finally:
        monkeypatch.undo()
    assert excinfo.type is builtin_value_error
    assert str(excinfo.value) == "Invalid version type: micro"


@pytest.mark.parametrize(
    ("parse_result", "error"),
    [(Hostile("unparsable"), Hostile), ({"major": 1}, KeyError)],
    ids=["parse-fails", "key-missing"],
)
def test_parse_errors_come_before_the_version_type_check(parse_to, parse_result, error):
    parse_to(parse_result)
    with pytest.raises(error):
        resolve("1.2.3", "micro")


def test_real_parser_error_before_the_version_type_check():
    with pytest.raises(ValueError, match="^Invalid version: 'not a version' is not a version; "):
        resolve("not a version", "micro")


@pytest.mark.parametrize("version_type", [*VERSION_TYPES, "micro"])
def test_all_six_parts_are_read_in_order_for_every_type(parse_to, version_type):
    parse_result = RecordingMapping(parts(prerelease_type="b", prerelease_version=2, has_prerelease=True))
    calls = parse_to(parse_result)
    current = "1.2.3b2"
    if version_type == "micro":
        with pytest.raises(ValueError):
            resolve(current, version_type)
    else:
        resolve(current, version_type)
    assert parse_result.asked == KEYS
    assert calls == [((current,), {})]
    assert calls[0][0][0] is current


@pytest.mark.parametrize("version_type", VERSION_TYPES)
def test_missing_has_prerelease_fails_for_every_type(parse_to, version_type):
    parse_result = parts()
    del parse_result["has_prerelease"]
    parse_to(parse_result)
    with pytest.raises(KeyError) as excinfo:
        resolve("1.2.3", version_type)
    assert excinfo.value.args == ("has_prerelease",)


@pytest.mark.parametrize(
    ("version_type", "expected"),
    [("alpha", "x.y.za1"), ("beta", "x.y.zb1"), ("rc", "x.y.zrc1")],
)
def test_release_numbers_as_text_serve_prerelease_rules(parse_to, version_type, expected):
    parse_to(parts(major="x", minor="y", patch="z"))
    assert resolve("1.2.3", version_type) == expected


@pytest.mark.parametrize("version_type", ["patch", "minor", "major"])
def test_release_numbers_as_text_fail_release_rules(parse_to, version_type):
    parse_to(parts(major="1", minor="2", patch="3"))
    with pytest.raises(TypeError):
        resolve("1.2.3", version_type)


class Explosive:
    """Fails any comparison or truth test, to show a rule never looks at it."""

    def __eq__(self, other):
        raise Hostile("compared")

    __hash__ = object.__hash__

    def __bool__(self):
        raise Hostile("truth-tested")


@pytest.mark.parametrize("has_prerelease", [False, 0, None, ""])
@pytest.mark.parametrize("tag_is_untestable", [False, True], ids=["own-tag", "untestable-tag"])
@pytest.mark.parametrize(
    ("version_type", "own_tag", "expected"),
    [("alpha", "a", "1.2.3a1"), ("beta", "b", "1.2.3b1"), ("rc", "rc", "1.2.3rc1")],
)
def test_false_has_prerelease_restarts_at_the_kinds_own_tag(
    parse_to, version_type, own_tag, expected, tag_is_untestable, has_prerelease
):
    tag = Explosive() if tag_is_untestable else own_tag
    parse_to(parts(prerelease_type=tag, prerelease_version=5, has_prerelease=has_prerelease))
    assert resolve("1.2.3", version_type) == expected


# Near misses of the three tags: a comparison by prefix, or one that read past either text, would
# take one of them for a known tag.
@pytest.mark.parametrize("tag", ["dev", "r", "rcX", "aa", "b ", "A"])
@pytest.mark.parametrize(
    ("version_type", "expected"),
    [("alpha", "1.2.3a1"), ("beta", "1.2.3b1"), ("rc", "1.2.3rc1")],
)
def test_unknown_tag_restarts_at_the_kinds_own_tag(parse_to, version_type, expected, tag):
    parse_to(parts(prerelease_type=fresh_text(tag), prerelease_version=4, has_prerelease=1))
    assert resolve("1.2.3", version_type) == expected


class RecordingTag:
    """A tag equal to `spelling` alone, which records every text it is compared with."""

    def __init__(self, spelling):
        self.spelling = spelling
        self.compared = []

    def __eq__(self, other):
        self.compared.append(other)
        return other == self.spelling

    __hash__ = object.__hash__

    def __format__(self, spec):
        return self.spelling


@pytest.mark.parametrize(
    ("version_type", "tag", "compared", "expected"),
    [
        ("alpha", "a", ["a"], "1.2.3a3"),
        ("alpha", "b", ["a"], "1.2.3a1"),
        ("beta", "a", ["a"], "1.2.3b1"),
        ("beta", "b", ["a", "b"], "1.2.3b3"),
        ("beta", "rc", ["a", "b"], "1.2.3b1"),
        ("rc", "a", ["a"], "1.2.3rc1"),
        ("rc", "b", ["a", "b"], "1.2.3rc1"),
        ("rc", "rc", ["a", "b", "rc"], "1.2.3rc3"),
    ],
)
def test_tag_is_compared_only_until_the_rule_is_settled(parse_to, version_type, tag, compared, expected):
    recording = RecordingTag(tag)
    parse_to(parts(prerelease_type=recording, prerelease_version=2, has_prerelease=True))
    assert resolve("1.2.3", version_type) == expected
    assert recording.compared == compared


@pytest.mark.parametrize("version_type", ["patch", "minor", "major"])
def test_release_rules_never_test_has_prerelease_or_the_tag(parse_to, version_type):
    parse_to(parts(prerelease_type=Explosive(), prerelease_version=Explosive(), has_prerelease=Explosive()))
    assert resolve("1.2.3", version_type) == {"patch": "1.2.4", "minor": "1.3.0", "major": "2.0.0"}[version_type]


class Counter:
    """Adds differently in place and not, and formats itself in its own way."""

    def __init__(self, value):
        self.value = value
        self.added = []
        self.format_specs = []

    def __iadd__(self, other):
        self.added.append(other)
        return Counter(self.value + other)

    def __add__(self, other):
        return Counter(-1000)

    def __format__(self, spec):
        self.format_specs.append(spec)
        return f"<{self.value}>"


def test_increment_is_in_place_addition_of_the_integer_one(parse_to):
    patch = Counter(7)
    parse_to(parts(patch=patch))
    assert resolve("1.2.3", "patch") == "1.2.<8>"
    assert patch.added == [1] and type(patch.added[0]) is int


def test_prerelease_number_increment_keeps_a_custom_tag(parse_to):
    class BetaTag:
        def __eq__(self, other):
            return other == "b"

        __hash__ = object.__hash__

        def __format__(self, spec):
            return "-beta."

    parse_to(parts(prerelease_type=BetaTag(), prerelease_version=Counter(2), has_prerelease=True))
    assert resolve("1.2.3", "beta") == "1.2.3-beta.<3>"


class Spelled(str):
    def __format__(self, spec):
        return "spelled"


@pytest.mark.parametrize(
    ("version_type", "result", "expected"),
    [
        ("patch", parts(patch=2.5), "1.2.3.5"),
        ("patch", parts(patch=True), "1.2.2"),
        ("alpha", parts(major=Spelled("1")), "spelled.2.3a1"),
        (
            "rc",
            parts(minor=Counter("two"), prerelease_type="rc", prerelease_version=1.5, has_prerelease=True),
            "1.<two>.3rc2.5",
        ),
    ],
    ids=["float", "bool", "str-subclass-format", "carried-custom-format"],
)
def test_values_are_formatted_with_their_own_format(parse_to, version_type, result, expected):
    parse_to(result)
    assert resolve("1.2.3", version_type) == expected


def test_format_gets_an_empty_spec(parse_to):
    minor = Counter(2)
    parse_to(parts(minor=minor))
    resolve("1.2.3", "alpha")
    assert minor.format_specs == [""]


@pytest.mark.parametrize("number", [8, 9, 1022, 1023, 2**63 - 1, 10**30, -1, -5], ids=str)
def test_integers_of_any_size_format_as_decimal(parse_to, number):
    parse_to(parts(patch=number, prerelease_type="rc", prerelease_version=number, has_prerelease=True))
    assert resolve("1.2.3", "patch") == f"1.2.{number + 1}"
    assert resolve("1.2.3", "rc") == f"1.2.{number}rc{number + 1}"
    parse_to(parts(major=number))
    assert resolve("1.2.3", "major") == f"{number + 1}.0.0"


class Unformattable:
    def __init__(self, name):
        self.name = name

    def __format__(self, spec):
        raise Hostile(self.name)


@pytest.mark.parametrize(
    ("version_type", "result", "error"),
    [
        ("alpha", parts(prerelease_type="a", prerelease_version=None, has_prerelease=True), TypeError),
        ("rc", parts(prerelease_type="rc", prerelease_version="1", has_prerelease=True), TypeError),
        ("alpha", parts(has_prerelease=RaisingBool()), Hostile("__bool__")),
        ("beta", parts(prerelease_type=Explosive(), has_prerelease=True), Hostile("compared")),
        ("patch", parts(major=Unformattable("major"), minor=Unformattable("minor")), Hostile("major")),
    ],
    ids=["increment-none", "increment-text", "truth-test", "tag-compare", "first-format-failure"],
)
def test_failures_on_the_values_pass_out(parse_to, version_type, result, error):
    parse_to(result)
    expected_type = error if isinstance(error, type) else type(error)
    with pytest.raises(expected_type) as excinfo:
        resolve("1.2.3", version_type)
    if isinstance(error, Hostile):
        assert excinfo.value.args == error.args


class WriteRecording(dict):
    def __init__(self, *args):
        super().__init__(*args)
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append(key)
        super().__setitem__(key, value)

    def __delitem__(self, key):
        self.writes.append(key)
        super().__delitem__(key)


@pytest.mark.parametrize("wrap", [types.MappingProxyType, WriteRecording], ids=["mapping-proxy", "dict-subclass"])
@pytest.mark.parametrize("version_type", VERSION_TYPES)
def test_the_parse_result_is_never_written(parse_to, wrap, version_type):
    items = parts(prerelease_type="a", prerelease_version=1, has_prerelease=True)
    snapshot = dict(items)
    parse_result = wrap(items)
    parse_to(parse_result)
    resolve("1.2.3a1", version_type)
    assert dict(parse_result) == snapshot
    assert getattr(parse_result, "writes", []) == []


def test_parse_prerelease_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.delitem(vars(vm), "parse_prerelease")
    with pytest.raises(NameError) as excinfo:
        resolve("1.2.3", "patch")
    assert str(excinfo.value) == "name 'parse_prerelease' is not defined"

    monkeypatch.setattr(builtins, "parse_prerelease", lambda version: parts(major=7), raising=False)
    assert resolve("1.2.3", "patch") == "7.2.4"
