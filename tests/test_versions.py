"""Every PEP 440 public version read, written in its normal form and bumped, and the guard on the result."""

import datetime
import json

import pytest
from commands import run_quenlit
from doubles import BUMP_CASES
from hypothesis import given, settings
from hypothesis import strategies as st
from packaging.version import Version
from projects import app_files
from trees import snapshot

from quenlit import versions
from quenlit.errors import BumpError
from quenlit.words import RELEASE_TYPES

DATE = datetime.date(2025, 7, 1)


class Refused:
    """An outcome that is one line holding `text`."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __repr__(self) -> str:
        return f"Refused({self.text!r})"


def downgrade(new: str, current: str, hint: str = "") -> Refused:
    return Refused(
        f"{new} is not greater than the current version {current}{hint}; --allow-downgrade takes it as it is"
    )


DEV_HINT = "; for a development release of the next release, combine the bumps: 'quenlit major dev' gives "

# (current version, bump types, outcome with `DATE` as today): no types reads the version alone.
CASES = [
    # Read and written in the normal form.
    ("1.15.0.dev0", (), "1.15.0.dev0"),
    ("3.1.1.dev", (), "3.1.1.dev0"),
    ("0.5.2-a2", (), "0.5.2a2"),
    ("0.5.1-3", (), "0.5.1.post3"),
    ("1.2.3RC1-Post_2.DEV3", (), "1.2.3rc1.post2.dev3"),
    ("0!1.2.3", (), "1.2.3"),
    ("1!0.30", (), "1!0.30"),
    (" 2025.07\u00a0", (), "2025.7"),
    ("V1.2.3-RC.1", (), "1.2.3rc1"),
    ("1.2.3+abc", (), Refused("Invalid version: '1.2.3+abc' has a local version label (+abc)")),
    ("1.2.3+abc", ("patch",), Refused("pyproject.toml: Invalid version: '1.2.3+abc' has a local version label")),
    ("one.two", ("dev",), Refused("pyproject.toml: Invalid version: 'one.two' is not a PEP 440 version, such as")),
    ("1.2." + "9" * 5000, ("post",), Refused("has a number of more than 4300 digits")),
    # Release bumps keep the number of parts where they can, and drop pre, post and dev parts.
    ("0.30", ("minor",), "0.31"),
    ("0.30", ("patch",), "0.30.1"),
    ("0.30", ("major",), "1.0"),
    ("5", ("minor",), "5.1"),
    ("4.3.0.99", ("patch",), "4.3.1.0"),
    ("4.3.0.99", ("minor",), "4.4.0.0"),
    ("4.42.0.202602192150", ("patch",), "4.42.1.0"),
    ("1.15.0.dev0", ("patch",), "1.15.1"),
    ("1.15.0.dev0", ("minor",), "1.16.0"),
    ("1.2.3.post1", ("patch",), "1.2.4"),
    ("1!1.2.3rc1.dev2", ("major",), "1!2.0.0"),
    ("1.2.3rc1", ("patch",), "1.2.4"),
    # release finishes what the version leads to.
    ("1.15.0.dev0", ("release",), "1.15.0"),
    ("1.15.0rc1.dev2", ("release",), "1.15.0"),
    ("1.2.3.post1.dev1", ("release",), "1.2.3.post1"),
    ("1.2.3rc1.post2", ("release",), "1.2.3"),
    ("1!0.30b1", ("release",), "1!0.30"),
    ("1.2.3.post1", ("release",), Refused("pyproject.toml: 1.2.3.post1 is a final release already; 'release'")),
    ("1.2.3", ("release",), Refused("pyproject.toml: 1.2.3 is a final release already")),
    # Pre-release bumps follow the class's rules; a development release of the pre-release is finished.
    ("1.15.0rc1.dev2", ("rc",), "1.15.0rc1"),
    ("1.15.0rc1.dev2", ("beta",), downgrade("1.15.0b1", "1.15.0rc1.dev2")),
    ("1.15.0.dev0", ("rc",), "1.15.0rc1"),
    ("1.2.3rc1.post1", ("rc",), "1.2.3rc2"),
    ("1.2.3rc1.post1.dev1", ("rc",), "1.2.3rc2"),
    ("0.30b2", ("beta",), "0.30b3"),
    ("1!1.2.3a1", ("alpha",), "1!1.2.3a2"),
    ("4.3.0.99a1", ("beta",), "4.3.0.99b1"),
    # dev and post number their parts, from 1.
    ("1.15.0.dev0", ("dev",), "1.15.0.dev1"),
    ("1.2.3rc1.dev1", ("dev",), "1.2.3rc1.dev2"),
    ("1.2.3.post1.dev1", ("dev",), "1.2.3.post1.dev2"),
    ("1.2.3", ("dev",), downgrade("1.2.3.dev1", "1.2.3", DEV_HINT + "2.0.0.dev1, 'quenlit minor dev' gives 1.3.0.dev1, 'quenlit patch dev' gives 1.2.4.dev1")),
    ("1.2.3.post1", ("dev",), downgrade("1.2.3.post1.dev1", "1.2.3.post1", DEV_HINT + "2.0.0.dev1, 'quenlit minor dev' gives 1.3.0.dev1, 'quenlit patch dev' gives 1.2.4.dev1")),
    ("1.2.3", ("post",), "1.2.3.post1"),
    ("1.2.3.post1", ("post",), "1.2.3.post2"),
    ("1.2.3.post1.dev1", ("post",), "1.2.3.post1"),
    ("1.2.3rc1", ("post",), "1.2.3rc1.post1"),
    ("1.15.0.dev0", ("post",), "1.15.0.post1"),
    ("1.2.3.post1", ("rc",), downgrade("1.2.3rc1", "1.2.3.post1", "; for a pre-release of the next release, combine the bumps: 'quenlit major rc' gives 2.0.0rc1, 'quenlit minor rc' gives 1.3.0rc1, 'quenlit patch rc' gives 1.2.4rc1")),
    # Combined as pre-releases are.
    ("1.2.3", ("minor", "dev"), "1.3.0.dev1"),
    ("0.30", ("patch", "dev"), "0.30.1.dev1"),
    ("1.15.0.dev0", ("minor", "rc"), "1.16.0rc1"),
    ("1.2.3rc1", ("rc", "dev"), "1.2.3rc2.dev1"),
    ("1.2.3", ("post", "dev"), "1.2.3.post1.dev1"),
    ("1.2.3", ("major", "alpha"), "2.0.0a1"),
    # calendar: the leading date set to DATE in its shape, the counter after it reset or raised.
    ("2024.11.0", ("calendar",), "2025.7.0"),
    ("2025.7.3", ("calendar",), "2025.7.4"),
    ("2025.07", ("calendar",), "2025.7.1"),
    ("2024.11", ("calendar",), "2025.7"),
    ("2024.11.15", ("calendar",), "2025.7.0"),
    ("2024.11.15.2", ("calendar",), "2025.7.1.0"),
    ("2025.7.1.4", ("calendar",), "2025.7.1.5"),
    ("2025.7.0.1", ("calendar",), "2025.7.1.0"),
    ("2024.11.99999999999999999999.0", ("calendar",), "2025.7.0.0"),
    ("20241115.3", ("calendar",), "20250701.0"),
    ("20250701.0", ("calendar",), "20250701.1"),
    ("20250701", ("calendar",), "20250701.1"),
    ("24.11.2", ("calendar",), "25.7.0"),
    ("25.7", ("calendar",), "25.7.1"),
    ("2024.11.0rc1.dev2", ("calendar",), "2025.7.0"),
    ("1!2024.11.0.post1", ("calendar",), "1!2025.7.0"),
    ("2026.1.0", ("calendar",), downgrade("2025.7.0", "2026.1.0")),
    ("4.42.0.202602192150", ("calendar",), Refused("'4.42.0.202602192150' does not begin with a date; 'calendar' reads YYYY.MM,")),
    ("1.2.3", ("calendar",), Refused("does not begin with a date")),
    ("2024.13.0", ("calendar",), Refused("does not begin with a date")),
    ("20241301.0", ("calendar",), Refused("does not begin with a date")),
    ("1969.12.0", ("calendar",), Refused("does not begin with a date")),
    ("100.1", ("calendar",), Refused("does not begin with a date")),
]  # fmt: skip


@pytest.mark.parametrize(("current", "words", "expected"), CASES)
def test_versions_are_read_bumped_and_guarded(current: str, words: "tuple[str, ...]", expected: "str | Refused"):
    try:
        if words:
            outcome: "str | Refused" = versions.resolve("pyproject.toml", current, *words, today=DATE)
            versions.check_upgrade("pyproject.toml", current, outcome)
        else:
            outcome = versions.normalise(current)
    except (BumpError, ValueError) as error:
        assert "\n" not in str(error)
        outcome = Refused(str(error))
    if isinstance(expected, Refused):
        assert isinstance(outcome, Refused) and expected.text in outcome.text, outcome
    else:
        assert outcome == expected
        assert str(Version(outcome)) == outcome  # written in the normal form


@pytest.mark.parametrize(("current", "version_type", "expected"), BUMP_CASES)
def test_beyond_the_class_its_rules_still_hold(current: str, version_type: str, expected: str):
    # An epoch puts the version outside what the class reads, so the rules here compute it.
    assert versions.next_version(f"1!{current}", version_type) == f"1!{expected}"


NUMBERS = st.integers(0, 10**6)
# Public versions as PEP 440 spells them, in normal form or not, such as 12!0.30.1PRE5-3-DEV.
SPELLINGS = st.builds(
    "".join,
    st.tuples(
        st.sampled_from(["", "0!", "1!", "12!"]),
        st.lists(NUMBERS, min_size=1, max_size=5).map(lambda release: ".".join(map(str, release))),
        st.one_of(
            st.just(""),
            st.tuples(st.sampled_from(["a", "b", "rc", "-alpha", ".c", "PRE"]), NUMBERS.map(str)).map("".join),
        ),
        st.one_of(st.just(""), NUMBERS.map(".post{}".format), NUMBERS.map("-{}".format)),
        st.one_of(st.just(""), NUMBERS.map(".dev{}".format), st.just("-DEV")),
    ),
)


@settings(max_examples=400, deadline=None)
@given(version=SPELLINGS)
def test_any_version_is_written_as_packaging_normalises_it_and_bumps_that_go_up_do(version: str):
    current = Version(version)
    assert versions.normalise(version) == str(current)
    # These never give a lower version, whatever the version; release, where it applies, neither.
    for bump_type in (*RELEASE_TYPES, "post"):
        assert Version(versions.next_version(version, bump_type)) > current
    if current.is_prerelease:
        assert Version(versions.next_version(version, "release")) > current
    assert (Version(versions.next_version(version, "dev")) > current) == (current.dev is not None)


# --- the command ----------------------------------------------------------------------------------


def today_in_utc() -> datetime.date:
    return datetime.datetime.now(datetime.UTC).date()


@pytest.mark.parametrize(
    ("current", "args", "output"),
    [
        ("1.15.0.dev0", ["show", "patch"], "1.15.1"),
        ("1.15.0.dev0", ["show", "release"], "1.15.0"),
        ("3.1.1.dev", ["show"], "3.1.1.dev"),
        ("2024.11.0", ["show", "calendar", "--date", "2025-07-01"], "2025.7.0"),
        ("2025.7.0", ["show", "calendar", "--date", "2025-07-01"], "2025.7.1"),
        ("1.2.7", ["show", "minor", "dev"], "1.3.0.dev1"),
    ],
)
def test_show_gives_the_bump_and_writes_nothing(new_project, current: str, args: "list[str]", output: str):
    project = new_project(app_files(current))
    before = snapshot(project)

    result = run_quenlit(*args, cwd=project)

    assert (result.returncode, result.stdout, result.stderr) == (0, output + "\n", "")
    assert snapshot(project) == before


def test_calendar_takes_todays_date_in_utc(new_project):
    project = new_project(app_files("2024.11.0"))
    before = today_in_utc()

    result = run_quenlit("show", "calendar", cwd=project)

    # The day may turn while the command runs.
    after = today_in_utc()
    assert result.returncode == 0, result.stderr
    assert result.stdout in {f"{day.year}.{day.month}.0\n" for day in (before, after)}


def test_show_json_names_every_type_and_null_where_refused(new_project):
    project = new_project(app_files("2025.7.0.dev2"))

    result = run_quenlit("show", "--json", "--date", "2025-07-01", cwd=project)

    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "current": "2025.7.0.dev2",
        "source": {"kind": "project", "file": "pyproject.toml", "description": "pyproject.toml [project] version"},
        "major": "2026.0.0",
        "minor": "2025.8.0",
        "patch": "2025.7.1",
        "alpha": "2025.7.0a1",
        "beta": "2025.7.0b1",
        "rc": "2025.7.0rc1",
        "release": "2025.7.0",
        "dev": "2025.7.0.dev3",
        "post": "2025.7.0.post1",
        "calendar": "2025.7.1",
        "refused": {},
    }


@pytest.mark.parametrize(
    ("current", "new"), [("1.2.3", "1.2.3"), ("1.2.3rc1", "1.2.3rc1"), ("1.2.3.post1", "1.2.3.post1")]
)
def test_a_new_version_equal_to_the_current_one_is_refused(current: str, new: str) -> None:
    with pytest.raises(BumpError) as refused:
        versions.check_upgrade("pyproject.toml", current, new)
    assert refused.value.problems == (downgrade(new, current).text,)
