"""Judges a memcheck log: fails on any memory error, and on any definitely lost block that the
extension module allocated itself.

The interpreter leaves thousands of blocks definitely lost at exit by design (immortal objects,
interned strings), among them objects made while Python code ran under one of the module's calls.
A block counts as the module's when, going outwards from the allocation, a frame of the module
comes before any frame of the bytecode loop: the module's own C-API call made it.

Usage: python tools/memcheck_verdict.py LOG
"""

import re
import sys

MODULE = "version_managment"
BYTECODE_LOOP = "_PyEval_EvalFrameDefault"
LINE = re.compile(r"^==\d+== ?(.*)$")
DEFINITELY_LOST = re.compile(r"are definitely lost in loss record")
ERROR_SUMMARY = re.compile(r"ERROR SUMMARY: ([\d,]+) errors")


def records(lines):
    """The log's paragraphs: runs of non-empty lines, without the process prefix."""
    paragraph = []
    for line in lines:
        match = LINE.match(line)
        text = match.group(1).strip() if match else ""
        if text:
            paragraph.append(text)
        elif paragraph:
            yield paragraph
            paragraph = []
    if paragraph:
        yield paragraph


def allocated_by_module(record):
    for frame in record[1:]:
        if MODULE in frame:
            return True
        if BYTECODE_LOOP in frame:
            return False
    return False


def main(log_path):
    with open(log_path, encoding="utf-8", errors="replace") as log:
        paragraphs = list(records(log))
    summaries = [ERROR_SUMMARY.search(line) for paragraph in paragraphs for line in paragraph]
    errors = [int(match.group(1).replace(",", "")) for match in summaries if match]
    if not errors:
        print(f"memcheck: {log_path} has no error summary; valgrind did not finish", file=sys.stderr)
        return 1
    lost = [paragraph for paragraph in paragraphs if DEFINITELY_LOST.search(paragraph[0])]
    ours = [paragraph for paragraph in lost if allocated_by_module(paragraph)]
    for paragraph in ours:
        print("\n".join(paragraph), end="\n\n")
    print(
        f"memcheck: {errors[-1]} errors; {len(lost)} definitely lost records, "
        f"{len(ours)} of them allocated by {MODULE} (log: {log_path})"
    )
    return 1 if errors[-1] or ours else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
