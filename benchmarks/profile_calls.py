"""Where the instructions of one call go, counted by callgrind.

    python benchmarks/profile_calls.py [--list | CASE-NUMBER ...]

Runs each case of calls.CASES (all by default) under callgrind twice, for 0 and for COUNT turns
of a timeit loop, and prints the difference divided by COUNT: instructions per call, in total
for both modules and by function for the native one. The loop, the stubs and the floor are
counted the same way, so the own-cost ratio comes out as in run.py but exact and repeatable,
unlike times on a busy machine. Names of the module's own functions need a build that keeps
its symbols, for example

    pip install . -C install.strip=false -C cmake.define.CMAKE_CXX_FLAGS=-g

Not part of `make bench`: each case takes about a minute under callgrind.
"""

from __future__ import annotations

import functools
import os
import re
import subprocess
import sys
import tempfile
import timeit
from collections import Counter
from pathlib import Path

import calls
import plain_manager

import quenlit.version_managment as native

COUNT = 100_000
SHOWN = 25
MODULES = {"native": native, "plain": plain_manager}


def run_loop(variant: str, statement: str, count: int) -> None:
    """The profiled process: `count` turns of a timeit loop over `statement`."""
    space = dict(calls.STUB_NAMESPACE) | calls.namespace(MODULES[variant])
    with calls.stubbed(native, plain_manager):
        timeit.Timer(statement, globals=space).timeit(count)


def callgrind(variant: str, statement: str, count: int, output: Path) -> None:
    subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            f"--callgrind-out-file={output}",
            sys.executable,
            __file__,
            "--run",
            variant,
            statement,
            str(count),
        ],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=os.environ | {"PYTHONHASHSEED": "0"},  # the same dict layouts, so the same probes, every run
    )


def self_and_inclusive(path: Path) -> tuple[Counter[str], Counter[str]]:
    """Self and inclusive instruction counts by function name, as callgrind_annotate reports them.

    Inlined code is charged to the function it was inlined into; a call's cost counts towards
    the caller's inclusive figure.
    """
    own, inclusive = annotated(path, inclusive=False), annotated(path, inclusive=True)
    return own, inclusive


def annotated(path: Path, inclusive: bool) -> Counter[str]:
    completed = subprocess.run(
        [
            "callgrind_annotate",
            "--threshold=100",
            "--auto=no",
            "--show-percs=no",
            f"--inclusive={'yes' if inclusive else 'no'}",
            str(path),
        ],
        check=True,
        capture_output=True,
        text=True,
    )
    counts: Counter[str] = Counter()
    # Each function's line: "12,345  file:function [object]"; the totals line has no file part.
    for line in completed.stdout.splitlines():
        match = ANNOTATED_LINE.match(line)
        if match is not None:
            counts[short_name(match["function"])] += int(match["count"].replace(",", ""))
    return counts


ANNOTATED_LINE = re.compile(r"^\s*(?P<count>[\d,]+)\s+[^\s:]*:(?P<function>.*?)(?: \[[^\]]*\])?$")


def short_name(name: str) -> str:
    name = name.removeprefix("(anonymous namespace)::")
    return re.sub(r"\(.*\)$", "", name) if "(" in name and not name.startswith("(") else name


@functools.cache
def per_turn(variant: str, statement: str) -> tuple[dict[str, float], dict[str, float], float]:
    """Self and inclusive counts by function, and the total, for one loop turn."""
    with tempfile.TemporaryDirectory(prefix="quenlit-profile-") as temporary:
        empty, full = Path(temporary, "empty.out"), Path(temporary, "full.out")
        callgrind(variant, statement, 0, empty)
        callgrind(variant, statement, COUNT, full)
        (own_empty, inclusive_empty), (own_full, inclusive_full) = self_and_inclusive(empty), self_and_inclusive(full)
    own = {name: (own_full[name] - own_empty[name]) / COUNT for name in own_full}
    inclusive = {name: (inclusive_full[name] - inclusive_empty[name]) / COUNT for name in inclusive_full}
    return own, inclusive, sum(own.values())


def total(variant: str, statement: str) -> float:
    return per_turn(variant, statement)[2]


def report(case: calls.Case) -> None:
    loop = total("native", "pass")
    native_total = total("native", case.statement) - loop
    plain_total = total("plain", case.statement) - loop
    stubs = sum(total("native", statement) - loop for statement in case.stubs)
    print(f"\n{case.label}: instructions per call, loop turn ({loop:.0f}) taken off")
    print(f"  native {native_total:.0f}, plain {plain_total:.0f}, ratio {native_total / plain_total:.2f}")
    if case.stubs:
        print(
            f"  stubs {stubs:.0f}; own: native {native_total - stubs:.0f}, plain {plain_total - stubs:.0f}, "
            f"ratio {(native_total - stubs) / (plain_total - stubs):.2f}"
        )
    if case.floor:
        floor = total("native", case.floor) - loop
        print(f"  floor {floor:.0f}; native {native_total / floor:.2f} x floor")
    own, inclusive, _ = per_turn("native", case.statement)
    print(f"  {'self':>7} {'incl.':>7}  native, by function (the loop turn included)")
    for name, count in sorted(own.items(), key=lambda item: item[1], reverse=True)[:SHOWN]:
        if count >= 1:
            print(f"  {count:7.0f} {inclusive.get(name, 0):7.0f}  {name}")


def main(arguments: list[str]) -> int:
    if arguments[:1] == ["--run"]:
        run_loop(arguments[1], arguments[2], int(arguments[3]))
        return 0
    if arguments[:1] == ["--list"]:
        for number, case in enumerate(calls.CASES):
            print(number, case.label)
        return 0
    chosen = [calls.CASES[int(number)] for number in arguments] or list(calls.CASES)
    for case in chosen:
        report(case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
