"""quenlit.utils, the class's Python side: the configuration loaded and saved with its layout kept
and never half-written, its import kept light, and the pre-release parser, against what packaging
reads.
"""

import os
import sys
import textwrap
from functools import partial

import pytest
import tomlkit
from commands import run_python
from hypothesis import given, settings
from hypothesis import strategies as st
from packaging.version import InvalidVersion, Version

from quenlit.errors import quote
from quenlit.utils import load_config, parse_prerelease, save_config

PYPROJECT = textwrap.dedent(
    """\
    # Project metadata -- hand edited, keep the layout
    [build-system]
    requires = ['setuptools>=61',   "wheel"]   # mixed quotes on purpose
    build-backend='setuptools.build_meta'

    [project]
    name    =   "demo-pkg"
    version = "1.2.7"  # bumped by the release script
    authors = [ { name = 'Ann Example', email = "ann@example.org" } ]
    dependencies = [
        "requests >=2.31",   # http
        'tomlkit',
    ]

    [tool.bumpversion]
    current_version = "1.2.7"

    [[tool.bumpversion.file]]
    filename = "src/demo/__init__.py"
    search = '__version__ = "{current_version}"'
    replace = '__version__ = "{new_version}"'

    [[tool.bumpversion.file]]
    filename = 'docs\\conf.py'     # Windows-style path in a literal string
    """
)
OLD_LINE = 'version = "1.2.7"  # bumped'
NEW_LINE = 'version = "1.3.0"  # bumped'


def write_pyproject(path, newline="\n"):
    original = PYPROJECT.replace("\n", newline).encode("utf-8")
    path.write_bytes(original)
    return original


def entries_besides(directory, *expected):
    """Whatever else is in `directory`: a temporary file left behind shows, however it is named."""
    return sorted(set(os.listdir(directory)) - set(expected))


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_round_trip_changes_only_the_version(tmp_path, newline):
    path = tmp_path / "pyproject.toml"
    original = write_pyproject(path, newline)

    doc = load_config(path)
    assert doc["project"]["version"] == "1.2.7"
    assert [entry["filename"] for entry in doc["tool"]["bumpversion"]["file"]] == [
        "src/demo/__init__.py",
        "docs\\conf.py",
    ]
    doc["project"]["version"] = "1.3.0"
    save_config(doc, path)

    assert path.read_bytes() == original.replace(OLD_LINE.encode(), NEW_LINE.encode())
    assert load_config(str(path))["project"]["version"] == "1.3.0"
    assert entries_besides(tmp_path, "pyproject.toml") == []


def document_with_unencodable_version(path):
    doc = load_config(path)
    doc["project"]["version"] = "\ud800"  # tomlkit renders it; UTF-8 cannot hold a lone surrogate
    return doc


@pytest.mark.parametrize(
    ("make_config", "error"),
    [
        # A tomlkit document refuses such a value on assignment, so it can only reach
        # save_config inside a plain mapping, where tomlkit fails while rendering.
        (lambda path: {"project": {"version": object()}}, tomlkit.exceptions.ConvertError),
        (document_with_unencodable_version, UnicodeEncodeError),
    ],
    ids=["unconvertible-value", "unencodable-text"],
)
def test_unwritable_config_leaves_file_untouched(tmp_path, make_config, error):
    path = tmp_path / "pyproject.toml"
    original = write_pyproject(path)
    config = make_config(path)

    with pytest.raises(error):
        save_config(config, path)

    assert path.read_bytes() == original
    assert entries_besides(tmp_path, "pyproject.toml") == []


def test_write_refused_by_the_kernel_leaves_file_untouched(tmp_path):
    # Unlike the failures above, this one comes after the temporary file exists, halfway through
    # writing it: the process may not write a file larger than its limit.
    path = tmp_path / "pyproject.toml"
    original = write_pyproject(path)
    script = textwrap.dedent(
        """\
        import errno, resource, signal, sys
        from quenlit.utils import load_config, save_config

        doc = load_config(sys.argv[1])
        doc["project"]["description"] = "x" * 100_000
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead of killing us
        resource.setrlimit(resource.RLIMIT_FSIZE, (len(doc.as_string()) // 2, resource.RLIM_INFINITY))
        try:
            save_config(doc, sys.argv[1])
        except OSError as error:
            print(errno.errorcode[error.errno])
        """
    )
    result = run_python("-c", script, str(path))

    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["EFBIG"]
    assert path.read_bytes() == original
    assert entries_besides(tmp_path, "pyproject.toml") == []


@pytest.mark.parametrize(
    "make_error",
    [partial(OSError, 28, "No space left on device"), KeyboardInterrupt],
    ids=["disk-full", "interrupted"],
)
@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_error_while_saving_leaves_file_untouched(tmp_path, monkeypatch, failing, make_error):
    path = tmp_path / "pyproject.toml"
    original = write_pyproject(path)
    doc = load_config(path)
    doc["project"]["version"] = "1.3.0"
    error = make_error()

    def fail(*args):
        raise error

    monkeypatch.setattr(os, failing, fail)
    with pytest.raises(type(error)) as excinfo:
        save_config(doc, path)

    assert excinfo.value is error
    assert path.read_bytes() == original
    assert entries_besides(tmp_path, "pyproject.toml") == []


@pytest.mark.parametrize("mode", [0o640, 0o755, 0o2775, 0o1644, 0o4750], ids=oct)
def test_permission_bits_are_kept(tmp_path, mode):
    path = tmp_path / "pyproject.toml"
    write_pyproject(path)
    path.chmod(mode)
    doc = load_config(path)
    doc["project"]["version"] = "1.3.0"

    save_config(doc, str(path))

    assert path.stat().st_mode & 0o7777 == mode
    assert load_config(path)["project"]["version"] == "1.3.0"


def test_new_file_gets_the_default_permission_bits(tmp_path):
    path = tmp_path / "new.toml"
    previous_umask = os.umask(0o022)
    try:
        save_config({"project": {"version": "0.1.0"}}, path)
    finally:
        os.umask(previous_umask)

    assert path.stat().st_mode & 0o7777 == 0o644
    assert path.read_text(encoding="utf-8") == '[project]\nversion = "0.1.0"\n'


def test_symlink_stays_a_link_and_its_target_is_replaced_in_place(tmp_path, monkeypatch):
    real_dir, link_dir = tmp_path / "real", tmp_path / "checkout"
    real_dir.mkdir()
    link_dir.mkdir()
    target = real_dir / "pyproject.toml"
    original = write_pyproject(target)
    link = link_dir / "pyproject.toml"
    link.symlink_to(os.path.join("..", "real", "pyproject.toml"))

    replaced = []
    real_replace = os.replace

    def recording_replace(source, destination):
        replaced.append((os.path.dirname(source), destination))
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", recording_replace)
    doc = load_config(link)
    doc["project"]["version"] = "1.3.0"
    save_config(doc, link)

    assert link.is_symlink()
    assert os.readlink(link) == os.path.join("..", "real", "pyproject.toml")
    assert target.read_bytes() == original.replace(OLD_LINE.encode(), NEW_LINE.encode())
    # The temporary file must sit beside the target so that the rename stays on one file system.
    assert replaced == [(str(real_dir), str(target))]
    assert entries_besides(real_dir, "pyproject.toml") == []
    assert entries_besides(link_dir, "pyproject.toml") == []


def release(major, minor, patch):
    return {
        "major": major,
        "minor": minor,
        "patch": patch,
        "prerelease_type": None,
        "prerelease_version": None,
        "has_prerelease": False,
    }


def prerelease(major, minor, patch, tag, number):
    return {
        "major": major,
        "minor": minor,
        "patch": patch,
        "prerelease_type": tag,
        "prerelease_version": number,
        "has_prerelease": True,
    }


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("1.2.3", release(1, 2, 3)),
        ("0.0.0", release(0, 0, 0)),
        ("10.200.3000", release(10, 200, 3000)),
        ("007.01.0", release(7, 1, 0)),
        ("1.2.3a1", prerelease(1, 2, 3, "a", 1)),
        ("1.2.3b0", prerelease(1, 2, 3, "b", 0)),
        ("0.10.0rc12", prerelease(0, 10, 0, "rc", 12)),
        # The other PEP 440 spellings of the same versions.
        ("v1.2.3", release(1, 2, 3)),
        (" \tV1.2.3\r\n", release(1, 2, 3)),
        ("1.2.3\N{NO-BREAK SPACE}", release(1, 2, 3)),
        ("1.2.3-RC.1", prerelease(1, 2, 3, "rc", 1)),
        ("1.2.3.rc_01", prerelease(1, 2, 3, "rc", 1)),
        ("1.2.3_Alpha-2", prerelease(1, 2, 3, "a", 2)),
        ("1.2.3BETA3", prerelease(1, 2, 3, "b", 3)),
        ("1.2.3c4", prerelease(1, 2, 3, "rc", 4)),
        ("1.2.3pre5", prerelease(1, 2, 3, "rc", 5)),
        ("1.2.3.preview", prerelease(1, 2, 3, "rc", 0)),
        ("1.2.3rc", prerelease(1, 2, 3, "rc", 0)),
        ("1.2.3a-", prerelease(1, 2, 3, "a", 0)),
        ("v01.02.03b007", prerelease(1, 2, 3, "b", 7)),
    ],
)
def test_parse_prerelease_accepts(text, expected):
    result = parse_prerelease(text)
    # Key order and exact types are part of the result, not only the values.
    assert [(key, value, type(value)) for key, value in result.items()] == [
        (key, value, type(value)) for key, value in expected.items()
    ]


ACCEPTED = "quenlit reads MAJOR.MINOR.PATCH with an optional a, b or rc pre-release, such as 1.2.3 or 1.2.3rc1"
TOO_LONG = "1" * (sys.get_int_max_str_digits() + 1) + ".2.3"


@pytest.mark.parametrize(
    ("value", "what"),
    [
        ("1.2.3.dev1", "is a development release"),
        ("1.2.3rc1-dev", "is a development release"),
        ("1.2.3.post1", "is a post-release"),
        ("1.2.3-1", "is a post-release"),
        ("1.2.3rev", "is a post-release"),
        ("1.2.3+ubuntu.1", "has a local version label"),
        ("1!1.2.3", "has an epoch"),
        ("0!1.2.3", "has an epoch"),
        ("1.2", "has 2 release numbers"),
        ("v1", "has 1 release number"),
        ("1.2.3.4", "has 4 release numbers"),
        (
            "1!1.2.3.4a1.post2.dev3+local",
            "has an epoch, has 4 release numbers, is a post-release, "
            "is a development release and has a local version label",
        ),
        ("", "is not a version"),
        ("1..3", "is not a version"),
        ("1.2.3a1b2", "is not a version"),
        ("1.2.3 rc1", "is not a version"),
        ("v 1.2.3", "is not a version"),
        ("1.2.3-", "is not a version"),
        ("1.2.3micro", "is not a version"),
        # int() reads digits of any script, PEP 440 only ASCII ones.
        ("١.٢.٣", "is not a version"),
        ("1.2.3a١", "is not a version"),
        ("１.2.3", "is not a version"),
        ("1.2.3prev\N{LATIN SMALL LETTER DOTLESS I}ew", "is not a version"),
        (TOO_LONG, f"has a number of more than {sys.get_int_max_str_digits()} digits"),
        (123, "is of type int, not str"),
        (None, "is of type NoneType, not str"),
        (b"1.2.3", "is of type bytes, not str"),
        (["1.2.3"], "is of type list, not str"),
    ],
    ids=lambda value: value[:20] if isinstance(value, str) else None,
)
def test_parse_prerelease_refuses(value, what):
    with pytest.raises(ValueError) as excinfo:
        parse_prerelease(value)
    assert str(excinfo.value) == f"Invalid version: {quote(value)} {what}; {ACCEPTED}"


def cased(word):
    letters = (st.sampled_from([letter.lower(), letter.upper()]) for letter in word)
    return st.tuples(*letters).map("".join)


def optional(strategy):
    return st.just("") | strategy


NUMBERS = st.integers(0, 10**6).map(str) | st.from_regex(r"0[0-9]{1,3}", fullmatch=True)
SEPARATORS = st.sampled_from(["", ".", "-", "_"])


def segment(*words):
    word = st.sampled_from(words).flatmap(cased)
    return st.tuples(SEPARATORS, word, SEPARATORS, optional(NUMBERS)).map("".join)


LEADING_SPACE = st.text(st.sampled_from(" \t\n\r\f\v\N{NO-BREAK SPACE}\N{IDEOGRAPHIC SPACE}"), max_size=2)
TRAILING_SPACE = st.text(st.sampled_from(" \t\n\N{EM SPACE}"), max_size=2)
PREFIX = st.sampled_from(["", "v", "V"])
PRE = segment("a", "alpha", "b", "beta", "c", "rc", "pre", "preview")
# Every spelling of the versions a bump can carry, and of every other PEP 440 version.
CARRIED = st.tuples(
    LEADING_SPACE,
    PREFIX,
    st.lists(NUMBERS, min_size=3, max_size=3).map(".".join),
    optional(PRE),
    TRAILING_SPACE,
).map("".join)
OTHERS = st.tuples(
    LEADING_SPACE,
    PREFIX,
    optional(NUMBERS.map("{}!".format)),
    st.lists(NUMBERS, min_size=1, max_size=5).map(".".join),
    optional(PRE),
    optional(segment("post", "rev", "r") | NUMBERS.map("-{}".format)),
    optional(segment("dev")),
    optional(st.from_regex(r"\+[a-zA-Z0-9]+([._-][a-zA-Z0-9]+)*", fullmatch=True)),
    TRAILING_SPACE,
).map("".join)
VERSIONS = CARRIED | OTHERS
# The same with one character slipped in somewhere, which mostly breaks it.
MANGLED = st.tuples(
    VERSIONS, st.integers(0, 40), st.sampled_from(".-_+! vVaAcCrR0١\N{LATIN SMALL LETTER DOTLESS I}")
).map(lambda parts: parts[0][: parts[1]] + parts[2] + parts[0][parts[1] :])


@settings(max_examples=500)
@given(VERSIONS | MANGLED)
def test_parse_prerelease_reads_what_packaging_reads(text):
    try:
        reference = Version(text)
    except InvalidVersion:
        reference = None
    carried = (
        reference is not None
        and "!" not in text
        and len(reference.release) == 3
        and (reference.post, reference.dev, reference.local) == (None, None, None)
    )
    if not carried:
        with pytest.raises(ValueError) as excinfo:
            parse_prerelease(text)
        message = str(excinfo.value)
        assert message.startswith(f"Invalid version: {quote(text)} ")
        assert message.endswith(f"; {ACCEPTED}")
        assert "\n" not in message
        # What the message calls it agrees with packaging on whether it is a version at all.
        assert (f"{quote(text)} is not a version;" in message) is (reference is None)
        return
    result = parse_prerelease(text)
    assert (result["major"], result["minor"], result["patch"]) == reference.release
    assert (result["prerelease_type"], result["prerelease_version"]) == (reference.pre or (None, None))
    assert result["has_prerelease"] is (reference.pre is not None)


def test_import_loads_neither_tomlkit_nor_packaging(tmp_path):
    path = tmp_path / "pyproject.toml"
    write_pyproject(path)
    script = textwrap.dedent(
        """\
        import sys
        import quenlit.utils
        print("tomlkit" in sys.modules, "packaging" in sys.modules)
        quenlit.utils.parse_prerelease("1.2.3")
        quenlit.utils.parse_prerelease(" V1.2.3-RC.1")
        print("tomlkit" in sys.modules, "packaging" in sys.modules)
        quenlit.utils.load_config(sys.argv[1])
        print("tomlkit" in sys.modules, "packaging" in sys.modules)
        """
    )
    result = run_python("-c", script, str(path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False", "False", "False", "True", "False"]
