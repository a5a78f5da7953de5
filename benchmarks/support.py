"""What the benchmark tables share: printing, the goals, generated files, timing of fresh interpreters."""

from __future__ import annotations

import os
import random
import statistics
import subprocess
import sys
import time
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path

results: list[tuple[str, bool]] = []  # (goal, met), summed up at the end


def record_goal(description: str, met: bool) -> str:
    results.append((description, met))
    return "met" if met else "MISSED"


def print_table(title: str, header: list[str], rows: Iterable[Iterable[object]], notes: Iterable[str] = ()) -> None:
    """The first column left-aligned, the figures right-aligned."""
    lines = [header, *([format_cell(cell) for cell in row] for row in rows)]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    print(f"\n{title}")
    for note in notes:
        print(f"  {note}")
    for line in lines:
        first, *figures = (
            cell.ljust(width) if i == 0 else cell.rjust(width)
            for i, (cell, width) in enumerate(zip(line, widths, strict=True))
        )
        print("  " + "  ".join([first, *figures]))


def format_cell(cell: object) -> str:
    if cell is None:
        return "-"
    if isinstance(cell, float):
        return f"{cell:.2f}" if abs(cell) < 10 else f"{cell:.1f}"
    return str(cell)


FILLER_LINE = "{:08d} lorem ipsum dolor sit amet, consectetur adipiscing elit\n"


def generated_text(size: int, occurrences: int, version: str) -> str:
    """About `size` characters of filler holding `version` `occurrences` times, evenly spread,
    the first half a spacing in."""
    block = "".join(FILLER_LINE.format(i) for i in range(1000))
    spacing = max(size // occurrences, 2)
    half = (block * (spacing // 2 // len(block) + 1))[: spacing // 2]
    line = f'__version__ = "{version}"\n'
    return "".join(half + line + half for _ in range(occurrences))


# Fresh interpreters -----------------------------------------------------------------------------


@dataclass
class Command:
    """`python ARGS`, run in the folder `folder()` gives (called before every run, off the clock).

    A run whose exit status is not 0, or whose stdout is not `stdout` when that is set, is a broken
    measurement and stops the benchmark.
    """

    args: list[str]
    folder: Callable[[], Path]
    stdout: str | None = None
    env: Mapping[str, str] | None = None

    def argv(self, *options: str) -> list[str]:
        return [sys.executable, *options, *self.args]

    def run(self, *options: str) -> tuple[float, subprocess.CompletedProcess[str]]:
        """Seconds taken, and what the run printed."""
        cwd = self.folder()
        start = time.perf_counter()
        completed = subprocess.run(self.argv(*options), cwd=cwd, env=self.env, capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if completed.returncode or (self.stdout is not None and completed.stdout != self.stdout):
            raise RuntimeError(
                f"{' '.join(self.args)} in {cwd}: exit status {completed.returncode}, stdout {completed.stdout!r}"
                f" (expected {self.stdout!r}), stderr:\n{completed.stderr}"
            )
        return elapsed, completed


def fixed(folder: Path) -> Callable[[], Path]:
    return lambda: folder


def median_seconds(commands: Mapping[str, Command], runs: int) -> dict[str, float]:
    """The median time of each command over `runs` rounds, the commands taking turns in every round.

    Each round takes them in a new order: what a command leaves behind (write-back after fsyncs,
    git's own upkeep) slows whichever runs next, and must not always land on the same one.
    """
    for command in commands.values():
        command.run()  # writes any missing bytecode before the clock runs
    times: dict[str, list[float]] = {label: [] for label in commands}
    labels = list(commands)
    order = random.Random(0)
    for _ in range(runs):
        order.shuffle(labels)
        for label in labels:
            times[label].append(commands[label].run()[0])
    return {label: statistics.median(values) for label, values in times.items()}


def import_times(command: Command, runs: int) -> dict[str, tuple[float, float]]:
    """Median self and cumulative microseconds of each module that `command` imports."""
    samples: dict[str, list[tuple[int, int]]] = {}
    for _ in range(runs):
        _, completed = command.run("-X", "importtime")
        for line in completed.stderr.splitlines():
            if not line.startswith("import time:") or "self [us]" in line:
                continue
            self_us, cumulative_us, name = line.removeprefix("import time:").split("|")
            samples.setdefault(name.strip(), []).append((int(self_us), int(cumulative_us)))
    return {
        name: (statistics.median(s for s, _ in values), statistics.median(c for _, c in values))
        for name, values in samples.items()
    }


def isolated_git_environment(root: Path) -> dict[str, str]:
    """The environment with git cut off from the user's and the system's configuration, and from
    any repository above `root`, and with an identity to commit under."""
    empty = root / "empty.gitconfig"
    empty.touch()
    return {
        **os.environ,
        "GIT_CONFIG_GLOBAL": str(empty),
        "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_CEILING_DIRECTORIES": str(root),
        "GIT_AUTHOR_NAME": "Bench Mark",
        "GIT_AUTHOR_EMAIL": "bench@example.invalid",
        "GIT_COMMITTER_NAME": "Bench Mark",
        "GIT_COMMITTER_EMAIL": "bench@example.invalid",
    }
