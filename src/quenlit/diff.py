"""Unified diffs of a bump's changes, numbered as in the whole file, for a dry run to show.

The output is difflib's unified format (its headers, hunk ranges, context and merging of nearby
hunks), but built from where the file changed rather than by matching the two texts: matching
costs lines times changes, and a bump knows its changes. Where a file was changed by replacing
one search text everywhere, the places are those of the search text; otherwise the changed lines
are found by one comparison of the two texts' lines. Either way, difflib then matches each
changed block of lines on its own, so that its cost stays within the block.
"""

import os
from bisect import bisect_left, bisect_right
from itertools import accumulate

DIFF_CONTEXT = 3

# Past this many lines in one changed block, it is shown as replaced whole rather than matched.
_MATCHED_LINES = 2000

# (old first line, old end, new first line, new end): lines that differ, the rest being alike.
_Block = tuple[int, int, int, int]
# difflib's (tag, old first line, old end, new first line, new end).
_Opcode = tuple[str, int, int, int, int]


def unified_diff(name: str, before_bytes: bytes, after_bytes: bytes, replaced: "str | None" = None) -> str:
    """The change of `name` as a unified diff, line endings as they are in the file.

    `replaced` is the search text whose every occurrence, each replaced by one same text, made
    `after` of `before`, when that is how the file changed; it is checked, never trusted.
    """
    before = before_bytes.decode("utf-8")
    after = after_bytes.decode("utf-8")
    old = before.splitlines(keepends=True)
    new = after.splitlines(keepends=True)
    blocks = None if replaced is None else _blocks_at_places(before, after, old, new, replaced)
    if blocks is None:
        blocks = _blocks_of_lines(old, new)
    opcodes = _opcodes(old, new, blocks)
    if not opcodes:
        return ""
    out = [f"--- a/{name}\n", f"+++ b/{name}\n"]
    for group in _groups(opcodes):
        first, last = group[0], group[-1]
        out.append(f"@@ -{_range(first[1], last[2])} +{_range(first[3], last[4])} @@\n")
        for tag, i1, i2, j1, j2 in group:
            if tag == "equal":
                out.extend(" " + line for line in old[i1:i2])
                continue
            out.extend("-" + line for line in old[i1:i2])
            out.extend("+" + line for line in new[j1:j2])
    return "".join(out)


def _blocks_at_places(
    before: str, after: str, old: "list[str]", new: "list[str]", search: str
) -> "list[_Block] | None":
    """The changed blocks of lines, from the places of `search`; None where `after` is not
    `before` with every `search` replaced by one text."""
    count = before.count(search) if search else 0
    if not count or (len(after) - len(before)) % count:
        return None
    new_length = len(search) + (len(after) - len(before)) // count
    first = before.find(search)
    if new_length < 0 or before.replace(search, after[first : first + new_length]) != after:
        return None
    old_starts = [0, *accumulate(map(len, old))]
    new_starts = [0, *accumulate(map(len, new))]
    # The places, those that share a line taken together: (old start, old end, new start, new end).
    spans: list[_Block] = []
    shift = new_length - len(search)
    place, moved = first, 0
    while place >= 0:
        end = place + len(search)
        if spans and bisect_right(old_starts, place) <= bisect_right(old_starts, spans[-1][1]):
            spans[-1] = (spans[-1][0], end, spans[-1][2], end + moved + shift)
        else:
            spans.append((place, end, place + moved, end + moved + shift))
        moved += shift
        place = before.find(search, end)
    blocks: list[_Block] = []
    for span in spans:
        block = _lines_around(old_starts, new_starts, *span)
        if block is None:
            return None
        blocks.append(block)
    return blocks


def _lines_around(
    old_starts: "list[int]", new_starts: "list[int]", start: int, end: int, new_start: int, new_end: int
) -> "_Block | None":
    """The lines that hold old characters [start, end) and new ones [new_start, new_end), the texts
    being alike before and after them; None where their lines do not line up (never expected)."""
    first = min(bisect_right(old_starts, start), len(old_starts) - 1) - 1  # a change at the end joins the last line
    new_first = _line_at(new_starts, old_starts[max(first, 0)] - start + new_start)
    if new_first is None and first > 0:
        # A "\r" that ended the line before may have become half of a "\r\n": start a line earlier.
        first -= 1
        new_first = _line_at(new_starts, old_starts[first] - start + new_start)
    if new_first is None:
        return None
    first = max(first, 0)
    if end >= old_starts[-1]:
        return (first, len(old_starts) - 1, new_first, len(new_starts) - 1)
    last = bisect_right(old_starts, end)  # the line after the one that holds `end`
    new_last = _line_at(new_starts, old_starts[last] - end + new_end)
    return None if new_last is None else (first, last, new_first, new_last)


def _line_at(starts: "list[int]", offset: int) -> "int | None":
    """The number of the line that starts at `offset`, or None."""
    line = bisect_left(starts, offset)
    return line if line < len(starts) and starts[line] == offset else None


def _blocks_of_lines(old: "list[str]", new: "list[str]") -> "list[_Block]":
    """The changed blocks of lines, from the lines alone: line by line where the counts agree,
    else the span from the first difference to the last."""
    if len(old) == len(new):
        return [
            (line, line + 1, line, line + 1) for line, (was, now) in enumerate(zip(old, new, strict=True)) if was != now
        ]
    head = len(os.path.commonprefix([old, new]))
    tail = len(os.path.commonprefix([old[head:][::-1], new[head:][::-1]]))
    return [(head, len(old) - tail, head, len(new) - tail)]


def _opcodes(old: "list[str]", new: "list[str]", blocks: "list[_Block]") -> "list[_Opcode]":
    """difflib's opcodes for the whole of both texts: alike between the blocks, each block matched
    on its own; neighbouring changes merged as difflib would show them."""
    opcodes: list[_Opcode] = []

    def add(tag: str, i1: int, i2: int, j1: int, j2: int) -> None:
        if i1 == i2 and j1 == j2:
            return
        if opcodes and (opcodes[-1][0] == "equal") == (tag == "equal"):
            _, i1, _, j1, _ = opcodes.pop()
        if tag != "equal":
            tag = "replace" if i1 < i2 and j1 < j2 else "delete" if i1 < i2 else "insert"
        opcodes.append((tag, i1, i2, j1, j2))

    i = j = 0
    for i1, i2, j1, j2 in _joined(blocks):
        # Lines alike at the block's edges are context, as difflib would find them.
        while i1 < i2 and j1 < j2 and old[i1] == new[j1]:
            i1, j1 = i1 + 1, j1 + 1
        add("equal", i, i1, j, j1)
        i, j = i2, j2
        while i1 < i2 and j1 < j2 and old[i2 - 1] == new[j2 - 1]:
            i2, j2 = i2 - 1, j2 - 1
        if i1 < i2 and j1 < j2 and 2 < i2 - i1 + j2 - j1 <= _MATCHED_LINES:
            import difflib

            matcher = difflib.SequenceMatcher(None, old[i1:i2], new[j1:j2])
            for tag, a1, a2, b1, b2 in matcher.get_opcodes():
                add(tag, i1 + a1, i1 + a2, j1 + b1, j1 + b2)
        else:
            add("replace", i1, i2, j1, j2)
        add("equal", i2, i, j2, j)
    add("equal", i, len(old), j, len(new))
    return [] if all(tag == "equal" for tag, *_ in opcodes) else opcodes


def _joined(blocks: "list[_Block]") -> "list[_Block]":
    """The blocks, those that touch made one, so that lines moved within them are matched."""
    joined: list[_Block] = []
    for block in blocks:
        if joined and block[0] <= joined[-1][1]:
            block = (joined[-1][0], block[1], joined[-1][2], block[3])
            joined.pop()
        joined.append(block)
    return joined


def _groups(
    opcodes: "list[_Opcode]",
) -> "list[list[_Opcode]]":
    """The opcodes in hunks, each with its context, as difflib groups them."""
    n = DIFF_CONTEXT
    codes = list(opcodes)
    if codes[0][0] == "equal":
        tag, i1, i2, j1, j2 = codes[0]
        codes[0] = tag, max(i1, i2 - n), i2, max(j1, j2 - n), j2
    if codes[-1][0] == "equal":
        tag, i1, i2, j1, j2 = codes[-1]
        codes[-1] = tag, i1, min(i2, i1 + n), j1, min(j2, j1 + n)
    groups = []
    group: list[_Opcode] = []
    for tag, i1, i2, j1, j2 in codes:
        if tag == "equal" and i2 - i1 > 2 * n:
            group.append((tag, i1, min(i2, i1 + n), j1, min(j2, j1 + n)))
            groups.append(group)
            group = []
            i1, j1 = max(i1, i2 - n), max(j1, j2 - n)
        group.append((tag, i1, i2, j1, j2))
    if group and not (len(group) == 1 and group[0][0] == "equal"):
        groups.append(group)
    return groups


def _range(start: int, stop: int) -> str:
    """A hunk side's range as the unified format writes it: the first line, then the count unless 1."""
    length = stop - start
    if length == 1:
        return str(start + 1)
    return f"{start + 1 if length else start},{length}"
