"""Unified diffs of a bump's changes, numbered as in the whole file, for a dry run to show.

The output is difflib's unified format (its headers, hunk ranges, context and merging of nearby
hunks), but built from where the file changed rather than by matching the two texts: matching
costs lines times changes, and a bump knows its changes. Where a file was changed by replacing
one search text everywhere, the places are those of the search text; otherwise the changed lines
are found by one comparison of the two texts' lines. Either way, difflib then matches each
changed block of lines on its own, so that its cost stays within the block.
"""

import os
from bisect import bisect_right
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
    found = None if replaced is None else _changes_at_places(before, after, old, replaced)
    if found is None:
        new = after.splitlines(keepends=True)
        blocks = _blocks_of_lines(old, new)
    else:
        new, blocks = found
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


def _changes_at_places(
    before: str, after: str, old: "list[str]", search: str
) -> "tuple[list[str], list[_Block]] | None":
    """The new text's lines and the changed blocks, from the places of `search`: only the lines
    that changed are split out of `after`, the rest are the old ones. None where `after` is not
    `before` with every `search` replaced by one text."""
    count = before.count(search) if search else 0
    if not count or (len(after) - len(before)) % count:
        return None
    new_length = len(search) + (len(after) - len(before)) // count
    first = before.find(search)
    if new_length < 0 or before.replace(search, after[first : first + new_length]) != after:
        return None
    starts = [0, *accumulate(map(len, old))]
    # The places, those that share a line taken together, and one at the start of a line with the
    # place on the line before, whose break it may join: (old start, old end, new start, new end).
    spans: list[tuple[int, int, int, int]] = []
    shift = new_length - len(search)
    place, moved = first, 0
    while place >= 0:
        end = place + len(search)
        line = bisect_right(starts, place)
        if spans and line - (starts[line - 1] == place) <= bisect_right(starts, spans[-1][1]):
            spans[-1] = (spans[-1][0], end, spans[-1][2], end + moved + shift)
        else:
            spans.append((place, end, place + moved, end + moved + shift))
        moved += shift
        place = before.find(search, end)
    # The lines around each: (old first line, old end, their new text's start and end in `after`).
    around: list[tuple[int, int, int, int]] = []
    for span in spans:
        lines = _lines_around(starts, after, *span)
        if lines is None:
            return None
        if around and lines[0] <= around[-1][1]:  # lines that touch are taken together
            lines = (around[-1][0], lines[1], around[-1][2], lines[3])
            around.pop()
        around.append(lines)
    new: list[str] = []
    blocks: list[_Block] = []
    done = 0
    for first_line, end_line, new_start, new_end in around:
        new += old[done:first_line]
        new_first = len(new)
        new += after[new_start:new_end].splitlines(keepends=True)
        blocks.append((first_line, end_line, new_first, len(new)))
        done = end_line
    new += old[done:]
    return new, blocks


def _lines_around(
    starts: "list[int]", after: str, start: int, end: int, new_start: int, new_end: int
) -> "tuple[int, int, int, int] | None":
    """The old lines that hold characters [start, end), and where their new text starts and ends in
    `after`, whose characters [new_start, new_end) took their place; the texts being alike before
    and after them. None where the lines do not line up (never expected)."""
    first = max(min(bisect_right(starts, start), len(starts) - 1) - 1, 0)  # a change at the end joins the last line
    new_first = starts[first] - start + new_start
    if not _starts_line(after, new_first) and first:
        # A "\r" that ended the line before may have become half of a "\r\n": start a line earlier.
        first -= 1
        new_first = starts[first] - start + new_start
    if not _starts_line(after, new_first):
        return None
    if end >= starts[-1]:
        return (first, len(starts) - 1, new_first, len(after))
    last = bisect_right(starts, end)  # the line after the one that holds `end`
    new_last = starts[last] - end + new_end
    return (first, last, new_first, new_last) if new_last == len(after) or _starts_line(after, new_last) else None


# What str.splitlines ends a line at.
_LINE_BREAKS = frozenset("\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029")


def _starts_line(text: str, offset: int) -> bool:
    """Whether a line of `text` starts at `offset`."""
    if not 0 < offset <= len(text):
        return offset == 0
    return text[offset - 1] in _LINE_BREAKS and text[offset - 1 : offset + 1] != "\r\n"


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
