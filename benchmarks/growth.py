"""Large shapes against our own smaller sizes: the cost of each unit of work (a matched file, a
megabyte, a listed file) at twice the size over its cost at the smaller one, which stays within
1.15 where the command is linear; and the peak memory and the times that have a bound of their own.

Each figure is the median of fresh `quenlit` processes, the sizes taking turns in every round.
Start-up is part of every run, as it is of what a user waits for.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from support import Command, fixed, isolated_git_environment, median_seconds, print_table, record_goal

RUNS = 5  # of the shapes that take seconds; those that take a tenth of one get more
LIGHT_RUNS = 11
GROWTH_GOAL = 1.15
GLOB_MEMORY_GOAL_MB = 40
LARGE_FILE_GOAL_SECONDS = 1.0

CURRENT_VERSION = "1.2.7"
NEXT_PATCH = "1.2.8"
_HEAD = f'[project]\nname = "growth"\nversion = "{CURRENT_VERSION}"\n\n[tool.bumpversion]\n'


def glob_project(root: Path, matches: int) -> Path:
    """`matches` files a glob names, 100 to a folder, and as many beside them that it does not."""
    (root / "pyproject.toml").parent.mkdir(parents=True)
    (root / "pyproject.toml").write_text(_HEAD + '[[tool.bumpversion.file]]\nglob = "docs/**/*.md"\n')
    for number in range(matches):
        folder = root / "docs" / f"part-{number // 100}"
        if number % 100 == 0:
            folder.mkdir(parents=True)
        (folder / f"page-{number}.md").write_text(f"# Page {number}\n\nfor version {CURRENT_VERSION}\n")
        (folder / f"page-{number}.txt").write_text("not named by the glob\n")
    return root


def large_file_project(root: Path, megabytes: float, changes: int, *, regex: bool = False) -> Path:
    """One listed file of about `megabytes` MB of distinct lines, the version on `changes` of them."""
    root.mkdir(parents=True)
    entry = '[[tool.bumpversion.file]]\nfilename = "large.txt"\n'
    if regex:
        entry += 'regex = true\nsearch = "v{current_version}\\\\b"\nreplace = "v{new_version}"\n'
    (root / "pyproject.toml").write_text(_HEAD + entry)
    line = "{:08d} lorem ipsum dolor sit amet, consectetur adipiscing elit {}\n"
    lines = int(megabytes * 2**20) // len(line.format(0, "v" + CURRENT_VERSION))
    every = lines // changes
    with open(root / "large.txt", "w", encoding="utf-8") as file:
        for number in range(lines):
            file.write(line.format(number, f"v{CURRENT_VERSION}" if number % every == every // 2 else "vX.Y.Z"))
    return root


def listed_project(root: Path, count: int) -> Path:
    """`count` listed files, ten folders of them."""
    root.mkdir(parents=True)
    entries = "".join(f'[[tool.bumpversion.file]]\nfilename = "part-{n % 10}/{n}.txt"\n' for n in range(count))
    (root / "pyproject.toml").write_text(_HEAD + entries)
    for number in range(count):
        folder = root / f"part-{number % 10}"
        folder.mkdir(exist_ok=True)
        (folder / f"{number}.txt").write_text(f"version = {CURRENT_VERSION}\n")
    return root


class FreshCopies:
    """A new copy of `template` for every run of a bump, the previous one removed."""

    def __init__(self, template: Path) -> None:
        self.template = template

    def __call__(self) -> Path:
        copy = self.template.with_name(f"{self.template.name}-copy")
        if copy.exists():
            shutil.rmtree(copy)
        shutil.copytree(self.template, copy)
        return copy


@dataclass
class Growth:
    label: str
    unit: str
    base: Command  # the same shape at a small size: what every run costs whatever the size
    small: tuple[float, Command]  # (units of work, command)
    large: tuple[float, Command]
    heavy: bool = False  # seconds a run: timed fewer times


# Started by a small launcher of its own: a child's peak counts the memory of the process it was
# forked from, which for this benchmark's own process would be the larger figure.
_LAUNCHER = """\
import os, sys
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss)
"""


def peak_megabytes(command: Command) -> float:
    """The largest resident size of one run of `command`, from its own accounting."""
    launched = subprocess.run(
        [sys.executable, "-c", _LAUNCHER, *command.argv()],
        cwd=command.folder(),
        env=command.env,
        capture_output=True,
        text=True,
        check=True,
    )
    status, kilobytes = map(int, launched.stdout.split())
    if status:
        raise RuntimeError(f"{' '.join(command.args)}: exit status {status}")
    return kilobytes / 1024


def growth_table(root: Path) -> None:
    root.mkdir(parents=True, exist_ok=True)
    script = str(Path(sys.executable).with_name("quenlit"))
    env = isolated_git_environment(root)
    bumped = f"{NEXT_PATCH}\n"

    def dry(folder: Path) -> Command:
        return Command([script, "patch", "--dry-run"], fixed(folder), bumped, env)

    def bump(template: Path) -> Command:
        return Command([script, "patch"], FreshCopies(template), bumped, env)

    glob_small = glob_project(root / "glob-10000", 10_000)
    listed = {count: listed_project(root / f"listed-{count}", count) for count in (10, 1000, 2000)}
    file_base = dry(large_file_project(root / "file-base", 1 / 64, 10))
    file_small = dry(large_file_project(root / "file-1mb", 1, 1000))
    growths = [
        Growth(
            "glob dry run, 10,000 vs 20,000 matches",
            "ms/match",
            dry(glob_project(root / "glob-100", 100)),
            (10_000, dry(glob_small)),
            (20_000, dry(glob_project(root / "glob-20000", 20_000))),
            heavy=True,
        ),
        Growth(
            "dry run of 1,000 changes, 1 MB vs 2 MB",
            "ms/MB",
            file_base,
            (1, file_small),
            (2, dry(large_file_project(root / "file-2mb", 2, 1000))),
        ),
        Growth(
            "dry run, 1 MB with 1,000 changes vs 2 MB with 2,000",
            "ms/MB",
            file_base,
            (1, file_small),
            (2, dry(large_file_project(root / "file-2mb-2000", 2, 2000))),
        ),
        Growth(
            "dry run, 1,000 vs 2,000 listed files",
            "ms/file",
            dry(listed[10]),
            (1000, dry(listed[1000])),
            (2000, dry(listed[2000])),
        ),
        Growth(
            "bump, 1,000 vs 2,000 listed files",
            "ms/file",
            bump(listed[10]),
            (1000, bump(listed[1000])),
            (2000, bump(listed[2000])),
            heavy=True,
        ),
    ]
    bounded = {
        "dry run, 10 MB with 1,000 changes": dry(large_file_project(root / "file-10mb", 10, 1000)),
        "dry run, 10 MB with 1,000 regex changes": dry(
            large_file_project(root / "file-10mb-regex", 10, 1000, regex=True)
        ),
    }
    heavy: dict[object, Command] = {}
    light: dict[object, Command] = dict(bounded)
    for growth in growths:
        commands = heavy if growth.heavy else light
        for command in (growth.base, growth.small[1], growth.large[1]):
            commands[id(command)] = command
    medians = median_seconds(heavy, RUNS) | median_seconds(light, LIGHT_RUNS)

    rows: list[list[object]] = []
    for growth in growths:
        base = medians[id(growth.base)]
        (small_units, small), (large_units, large) = growth.small, growth.large
        small_seconds, large_seconds = medians[id(small)], medians[id(large)]
        small_cost = (small_seconds - base) / small_units * 1e3
        large_cost = (large_seconds - base) / large_units * 1e3
        ratio = large_cost / small_cost
        met = record_goal(
            f"{growth.label}: cost per unit within {GROWTH_GOAL} of the smaller size", ratio <= GROWTH_GOAL
        )
        rows.append(
            [
                growth.label,
                base * 1e3,
                small_seconds * 1e3,
                large_seconds * 1e3,
                f"{small_cost:.3f} {growth.unit}",
                f"{large_cost:.3f} {growth.unit}",
                ratio,
                f"<= {GROWTH_GOAL}: {met}",
            ]
        )
    for label in bounded:
        seconds = medians[label]
        met = record_goal(f"{label}: under {LARGE_FILE_GOAL_SECONDS:g} s", seconds < LARGE_FILE_GOAL_SECONDS)
        rows.append([label, None, seconds * 1e3, None, None, None, None, f"< {LARGE_FILE_GOAL_SECONDS:g} s: {met}"])
    peak = max(peak_megabytes(dry(glob_small)) for _ in range(3))
    met = record_goal(
        f"glob dry run of 10,000 matches: peak memory under {GLOB_MEMORY_GOAL_MB} MB", peak < GLOB_MEMORY_GOAL_MB
    )
    rows.append(
        ["glob dry run, 10,000 matches: peak MB", None, peak, None, None, None, None, f"< {GLOB_MEMORY_GOAL_MB}: {met}"]
    )
    print_table(
        f"Growth: large shapes against our own smaller sizes (ms, median of {RUNS} interleaved rounds of fresh "
        f"processes for the globs and the bumps, {LIGHT_RUNS} for the rest)",
        ["shape", "base", "smaller", "larger", "per unit", "per unit larger", "ratio", "goal"],
        rows,
        [
            "each a quenlit patch; base: the same shape at a small size (100 matches, 16 KB with 10 changes,",
            "  10 files), taken off both before the cost per unit; ratio: that cost at the larger size over the smaller's",
            "glob: docs/**/*.md over folders of 100 matching files and 100 others each;",
            "large files: distinct lines, the version on evenly spread ones; listed files: ten folders of them",
            "peak memory: the largest resident size of three runs, from each process's own accounting",
        ],
    )
