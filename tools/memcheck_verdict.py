"""Judges a memcheck log: fails on any memory error, and on any definitely lost block that the
extension module allocated itself.

The interpreter leaves thousands of blocks definitely lost at exit by design (immortal objects,
interned strings), among them objects made while Python code ran under one of the module's calls.
A block counts as the module's when, going outwards from the allocation, a frame of the module
comes before any frame of the bytecode loop: the module's own C-API call made it.

Usage: python tools/memcheck_verdict.py LOG...   (one log per process under valgrind)
"""

import re
import sys

MODULE = "version_managment"
BYTECODE_LOOP = "_PyEval_EvalFrameDefault"
LINE = re.compile(r"^==(\d+)== ?(.*)$")
DEFINITELY_LOST = re.compile(r"are definitely lost in loss record")
ERROR_SUMMARY = re.compile(r"ERROR SUMMARY: ([\d,]+) errors")
PARENT_ID = re.compile(r"^Parent PID: (\d+)$")


def records(lines):
    """The log's paragraphs: runs of non-empty lines, without the process prefix."""
    paragraph = []
    for line in lines:
        match = LINE.match(line)
        text = match.group(2).strip() if match else ""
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


def judge(log_path, paragraphs):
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


def main(log_paths):
    logs, logged_processes = {}, set()
    for log_path in log_paths:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            lines = log.readlines()
        logs[log_path] = list(records(lines))
        if lines and (match := LINE.match(lines[0])):
            logged_processes.add(match.group(1))
    verdicts = []
    for log_path, paragraphs in logs.items():
        # A child forked by a checked process that then ran another program, which valgrind does
        # not follow: its log stops after the header, and the parent's log judges the code.
        if len(paragraphs) == 1 and parent_id(paragraphs[0]) in logged_processes:
            continue
        verdicts.append(judge(log_path, paragraphs))
    return max(verdicts, default=1)


def parent_id(header):
    return next((match.group(1) for line in header if (match := PARENT_ID.match(line))), None)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
