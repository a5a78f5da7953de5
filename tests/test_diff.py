"""The dry run's diff, built from the places of a change, against difflib matching the two texts,
and applied by patch to the file it came from."""

import difflib
import subprocess
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from skips import needs_patch

from quenlit.transaction.plan import FileChange

# Every line holds a token of its own, of three digits, that no change can make into another
# (nothing else has digits), so that the texts line up in one way only and difflib's choice is
# the one true diff; around it, text that the search and the replacement may take.
LINE_ENDINGS = ["\n", "\n", "\r\n", "\r", "\x0c", "\u2028"]
FILLER = st.text(alphabet="ab.v", max_size=4)


@st.composite
def texts(draw: st.DrawFn) -> str:
    count = draw(st.integers(0, 40))
    lines = [
        f"{draw(FILLER)}<{number:03}>{draw(FILLER)}{draw(st.sampled_from(LINE_ENDINGS))}" for number in range(count)
    ]
    text = "".join(lines)
    return text[: len(text) - draw(st.integers(0, 2))] if text else text  # a last line cut short


def difflib_diff(before: str, after: str) -> str:
    return "".join(
        difflib.unified_diff(before.splitlines(keepends=True), after.splitlines(keepends=True), "a/n", "b/n", n=3)
    )


@settings(max_examples=600, deadline=None)
@given(
    before=texts(),
    search=st.text(alphabet="ab.v\r\n", min_size=1, max_size=3),
    replace=st.text(alphabet="xyv\r\n", max_size=3),
)
def test_a_diff_from_the_places_of_a_replacement_is_difflibs(before: str, search: str, replace: str) -> None:
    after = before.replace(search, replace)
    expected = difflib_diff(before, after)
    for replaced in (search, None):  # by the places, and by the lines alone
        assert FileChange("n", "n", before.encode(), after.encode(), replaced).diff == expected


@settings(max_examples=300, deadline=None)
@given(before=texts(), edits=st.lists(st.tuples(st.integers(0, 400), st.integers(0, 6), FILLER), max_size=5))
def test_a_diff_of_any_change_is_difflibs(before: str, edits: "list[tuple[int, int, str]]") -> None:
    after = before
    for start, length, text in edits:
        after = after[:start] + text + after[start + length :]
    # A hint that is wrong, as a search text that the change did not replace, is not trusted.
    change = FileChange("n", "n", before.encode(), after.encode(), "a")

    assert change.diff == difflib_diff(before, after)


def seconds_to_show(lines: int, changes: int) -> float:
    every = lines // changes
    before = "".join(f"line {number} {'1.2.7' if number % every == 1 else 'text'}\n" for number in range(lines))
    change = FileChange("big", "big", before.encode(), before.replace("1.2.7", "1.3.0").encode(), "1.2.7")
    start = time.perf_counter()
    assert change.diff.count("\n+line") == changes
    return time.perf_counter() - start


@pytest.mark.serial
def test_a_diff_costs_what_changed_not_lines_times_changes() -> None:
    # 20,000 lines with 1,000 changes took difflib seconds; twice both, twice the time.
    small = min(seconds_to_show(20_000, 1_000) for _ in range(3))
    large = min(seconds_to_show(40_000, 2_000) for _ in range(3))

    assert large < 3 * small + 0.01


@needs_patch
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    # Few distinct lines, so that a change can be placed in more than one way, away from the edges.
    before=st.lists(st.sampled_from(["a\n", "b\n", "1.2.7\n"]), min_size=8, max_size=40),
    edits=st.lists(
        st.tuples(st.integers(4, 36), st.sampled_from(["1.3.0\n", "b\n", "a\n", None])), min_size=1, max_size=4
    ),
)
def test_a_diff_applies_with_full_context_to_the_file_it_came_from(tmp_path, before, edits):
    after = list(before)
    for position, line in edits:
        position = min(position, len(after))
        if line is None:
            del after[position : position + 1]
        else:
            after.insert(position, line)
    change = FileChange("n", "n", "".join(before).encode(), "".join(after).encode())
    (tmp_path / "n").write_text("".join(before))
    (tmp_path / "n.diff").write_text(change.diff)

    # No fuzz: a hunk short of context at one end would be taken as anchored to the file's edge.
    result = subprocess.run(
        ["patch", "-s", "-F0", "-r", "-", str(tmp_path / "n"), str(tmp_path / "n.diff")], capture_output=True, text=True
    )

    assert result.returncode == 0, result.stdout + change.diff
    assert (tmp_path / "n").read_text() == "".join(after)
