"""Unified diffs of a bump's changes, numbered as in the whole file, for a dry run to show."""

import os

DIFF_CONTEXT = 3


def unified_diff(name: str, before_bytes: bytes, after_bytes: bytes) -> str:
    """The change of `name` as a unified diff, line endings as they are in the file."""
    import difflib

    before = before_bytes.decode("utf-8").splitlines(keepends=True)
    after = after_bytes.decode("utf-8").splitlines(keepends=True)
    # difflib's matching grows faster than the file: hand it only the changed region and a
    # margin around it, and number its hunks from where that region starts. A hunk that reaches
    # the edge of the region may lack context the whole file has: widen the margin and retry.
    same_head = len(os.path.commonprefix([before, after]))
    same_tail = len(os.path.commonprefix([before[same_head:][::-1], after[same_head:][::-1]]))
    margin = DIFF_CONTEXT
    while True:
        start = max(same_head - margin, 0)
        cut = max(same_tail - margin, 0)
        old, new = before[start : len(before) - cut], after[start : len(after) - cut]
        lines = list(difflib.unified_diff(old, new, f"a/{name}", f"b/{name}", n=DIFF_CONTEXT))
        hunks = [_hunk_range(line) for line in lines if line.startswith("@@ -")]
        at_edge = hunks and ((start and hunks[0][0] <= 1) or (cut and sum(hunks[-1]) > len(old)))
        if not at_edge:
            return "".join(_shift_hunk(line, start) for line in lines)
        margin *= 4


def _hunk_range(header: str) -> "tuple[int, int]":
    """(first line, line count) of a hunk's old side, as its header gives them."""
    first, _, count = header[4:].split(" ", 1)[0].partition(",")
    return int(first), int(count or 1)


def _shift_hunk(line: str, offset: int) -> str:
    if not offset or not line.startswith("@@ -"):
        return line
    old, new = line[4:].split(" @@", 1)[0].split(" +")
    return f"@@ -{_shift_range(old, offset)} +{_shift_range(new, offset)} @@\n"


def _shift_range(text: str, offset: int) -> str:
    first, comma, length = text.partition(",")
    return f"{int(first) + offset}{comma}{length}"
