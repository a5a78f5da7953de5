"""Benchmarks of quenlit against plain_manager and against floors.

Prints the tables (calls, listed-file updates, start-up and import time of the module, the whole
command path by path, large shapes against smaller ones, the transaction against the class's bump,
a workspace's release against one member's)
and whether each goal was met.
It never fails because of a figure: only a broken measurement (a file left unrewritten, a
command that fails) stops it. The machine may be noisy, so calls take the minimum of many
interleaved runs and processes the median.
"""

from __future__ import annotations

import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import timeit
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import calls
import commands
import growth
import plain_manager
import support
import transaction
import workspace
from support import Command, fixed, generated_text, import_times, median_seconds, print_table, record_goal

import quenlit.version_managment as native
from quenlit.words import PRERELEASE_TYPES, RELEASE_TYPES

SAMPLE_PROJECT = Path(__file__).resolve().parent.parent / "examples" / "sample-project"

CALL_REPEATS = 25
STARTUP_RUNS = 60
IMPORTTIME_RUNS = 10

OLD_VERSION = "1.2.7"
NEW_VERSION = "1.3.0"  # the same length, so a file keeps its size whichever way it is flipped

# Calls ------------------------------------------------------------------------------------------


def calibrated_number(timer: timeit.Timer, batch_seconds: float = 0.005) -> int:
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= batch_seconds:
            return number
        number = max(number * 2, int(number * batch_seconds / max(elapsed, 1e-9)))


def best_ns_per_loop(timers: dict[object, timeit.Timer], repeats: int) -> dict[object, float]:
    """The minimum time of one loop turn of each timer; the timers take turns in every repeat."""
    numbers = {key: calibrated_number(timer) for key, timer in timers.items()}
    best = dict.fromkeys(timers, math.inf)
    for _ in range(repeats):
        for key, timer in timers.items():
            best[key] = min(best[key], timer.timeit(numbers[key]) / numbers[key])
    return {key: seconds * 1e9 for key, seconds in best.items()}


def check_same_results() -> None:
    """The two modules must agree on what is timed, or the ratios mean nothing."""
    for version in ("1.2.3", "1.2.3a1", "1.2.3b2", "1.2.3rc1", "0.9.9", "1.2.3a9"):
        for version_type in (*RELEASE_TYPES, *PRERELEASE_TYPES):
            got = native.VersionManager.resolve_new_version(version, version_type)
            expected = plain_manager.VersionManager.resolve_new_version(version, version_type)
            if got != expected:
                raise RuntimeError(f"{version} {version_type}: native {got!r}, plain {expected!r}")
    with calls.stubbed(native, plain_manager):
        for module in (native, plain_manager):
            space = calls.namespace(module)
            outcomes = (
                space["resolve"]("1.2.7", "minor"),
                space["resolve"]("1.2.3rc1", "rc"),
                space["manager"].get_current_version(),
                space["bumper"].bump_version("minor", None, True),
            )
            if outcomes != ("1.3.0", "1.2.3rc2", "1.2.7", "1.3.0"):
                raise RuntimeError(f"{module.__name__} with stubs gave {outcomes}")


def call_table() -> None:
    stub_space = dict(calls.STUB_NAMESPACE)
    spaces = {
        "native": stub_space | calls.namespace(native),
        "plain": stub_space | calls.namespace(plain_manager),
    }
    timers: dict[object, timeit.Timer] = {"loop": timeit.Timer("pass", globals=stub_space)}
    for case in calls.CASES:
        for variant, space in spaces.items():
            timers[variant, case.label] = timeit.Timer(case.statement, globals=space)
        for statement in (*case.stubs, case.floor):
            if statement is not None:
                timers[statement] = timeit.Timer(statement, globals=stub_space)
    with calls.stubbed(native, plain_manager):
        ns = best_ns_per_loop(timers, CALL_REPEATS)

    loop = ns["loop"]
    rows = []
    for case in calls.CASES:
        native_ns = ns["native", case.label] - loop
        plain_ns = ns["plain", case.label] - loop
        stubs_ns = sum(ns[statement] - loop for statement in case.stubs)
        native_own = native_ns - stubs_ns
        plain_own = plain_ns - stubs_ns
        own_ratio = native_own / plain_own
        floor_ns = ns[case.floor] - loop if case.floor else None
        goal = None
        if case.goal is not None:
            met = record_goal(f"{case.label}: own cost <= {case.goal} of plain", own_ratio <= case.goal)
            goal = f"<= {case.goal}: {met}"
        rows.append(
            [
                case.label,
                native_ns,
                plain_ns,
                native_ns / plain_ns,
                stubs_ns if case.stubs else None,
                native_own if case.stubs else None,
                plain_own if case.stubs else None,
                own_ratio if case.stubs else None,
                floor_ns,
                native_ns / floor_ns if floor_ns else None,
                goal,
            ]
        )
    print_table(
        "Calls: ns per call (minimum of interleaved runs)",
        [
            "case",
            "native",
            "plain",
            "ratio",
            "stubs",
            "native own",
            "plain own",
            "own ratio",
            "floor",
            "x floor",
            "goal",
        ],
        rows,
        [
            f"loop overhead {loop:.1f} ns taken off every figure; {CALL_REPEATS} runs of each",
            "stubs: parse_prerelease, logger and the bump's two methods rebound to built-in callables (dict.get,",
            "  deque.append, repeat.__next__) in both modules; their cost, timed alone, is taken off for 'own'",
            "floor: a bound list.clear of an empty list, which does nothing and, unlike len(), has no",
            "  specialised instruction; the error-path floor is the same call given one argument, caught",
        ],
    )


# Listed-file updates --------------------------------------------------------------------------


@dataclass
class FileSet:
    label: str
    filenames: list[str]
    occurrences: int  # in each file
    version: str  # the version the files hold now
    megabytes: float = 0.0  # of the one large file, 0 for many small ones

    def document(self) -> dict[str, object]:
        return {"tool": {"bumpversion": {"file": [{"filename": name} for name in self.filenames]}}}

    def check_holds(self, version: str) -> None:
        other = NEW_VERSION if version == OLD_VERSION else OLD_VERSION
        for name in self.filenames:
            text = Path(name).read_text(encoding="utf-8")
            if text.count(version) != self.occurrences or other in text:
                raise RuntimeError(f"{name} was not rewritten to {version}")


def make_file_set(directory: Path, label: str, count: int, size: int, occurrences: int) -> FileSet:
    directory.mkdir()
    text = generated_text(size, occurrences, OLD_VERSION)
    filenames = []
    for i in range(count):
        path = directory / f"module_{i:04d}.py"
        path.write_text(text, encoding="utf-8")
        filenames.append(str(path))
    megabytes = len(text.encode()) / 2**20 if count == 1 else 0.0
    return FileSet(label, filenames, occurrences, OLD_VERSION, megabytes)


def floor_rewrite(filenames: list[str], old: str, new: str) -> None:
    for name in filenames:
        path = Path(name)
        path.write_text(path.read_text(encoding="utf-8").replace(old, new), encoding="utf-8")


def floor_rewrite_existing(filenames: list[str], old: str, new: str) -> None:
    """The floor with the existence test that every entry needs: one more system call."""
    for name in filenames:
        path = Path(name)
        if path.exists():
            path.write_text(path.read_text(encoding="utf-8").replace(old, new), encoding="utf-8")


def file_directory() -> str | None:
    """A memory-backed place for the files when there is room: on a disk file system, write-back
    of earlier runs lands in later ones and swamps the differences being measured."""
    shared_memory = Path("/dev/shm")
    if shared_memory.is_dir() and shutil.disk_usage(shared_memory).free > 2**30:
        return str(shared_memory)
    return None


def file_table() -> None:
    with tempfile.TemporaryDirectory(prefix="quenlit-bench-", dir=file_directory()) as temporary:
        root = Path(temporary)
        plans = [
            (make_file_set(root / "small-100", "100 entries, small files", 100, 300, 3), 30),
            (make_file_set(root / "small-1000", "1000 entries, small files", 1000, 300, 3), 10),
            (make_file_set(root / "large-1", "1 file of 1 MB", 1, 2**20, 8), 20),
            (make_file_set(root / "large-10", "1 file of 10 MB", 1, 10 * 2**20, 8), 8),
            (make_file_set(root / "large-100", "1 file of 100 MB", 1, 100 * 2**20, 8), 5),
        ]
        rows = []
        for file_set, repeats in plans:
            best = time_file_updates(file_set, repeats)
            native_s, plain_s, floor_s, existing_s = best["native"], best["plain"], best["floor"], best["floor+exists"]
            ratio = native_s / floor_s
            goal = "<= 1.1: " + record_goal(f"{file_set.label}: within 1.1 of the floor", ratio <= 1.1)
            if file_set.megabytes:
                unit, scale = "ms/MB", 1e3 / file_set.megabytes
            else:
                unit, scale = "us/entry", 1e6 / len(file_set.filenames)
            rows.append(
                [
                    file_set.label,
                    repeats,
                    native_s * 1e3,
                    plain_s * 1e3,
                    floor_s * 1e3,
                    existing_s * 1e3,
                    native_s / plain_s,
                    ratio,
                    native_s / existing_s,
                    f"{native_s * scale:.2f} {unit}",
                    f"{floor_s * scale:.2f} {unit}",
                    goal,
                ]
            )
    print_table(
        "Listed-file updates: ms per update_bumpversion_files call (minimum of interleaved runs)",
        [
            "case",
            "runs",
            "native",
            "plain",
            "floor",
            "floor+exists",
            "x plain",
            "x floor",
            "x floor+exists",
            "native per unit",
            "floor per unit",
            "goal",
        ],
        rows,
        [
            "every run rewrites every file, the versions flipping between 1.2.7 and 1.3.0, checked after each run",
            "floor: Path(name).read_text / str.replace / write_text in plain Python, same files, same bytes;",
            "  floor+exists: the same after the Path.exists() test that the module makes for every entry",
            "small files: 300 bytes, 3 occurrences; large: 8 occurrences evenly spread",
            f"files in {root.parent}",
        ],
    )


def time_file_updates(file_set: FileSet, repeats: int) -> dict[str, float]:
    document = file_set.document()
    managers = {}
    for variant, module in (("native", native), ("plain", plain_manager)):
        manager = module.VersionManager.__new__(module.VersionManager)
        manager.toml_config = document
        managers[variant] = manager.update_bumpversion_files
    updates: dict[str, Callable[[str, str], None]] = {
        **managers,
        "floor": lambda old, new: floor_rewrite(file_set.filenames, old, new),
        "floor+exists": lambda old, new: floor_rewrite_existing(file_set.filenames, old, new),
    }
    best = dict.fromkeys(updates, math.inf)
    for _ in range(repeats):
        for variant, update in updates.items():
            old = file_set.version
            new = NEW_VERSION if old == OLD_VERSION else OLD_VERSION
            start = time.perf_counter()
            update(old, new)
            best[variant] = min(best[variant], time.perf_counter() - start)
            file_set.check_holds(new)
            file_set.version = new
    return best


# Start-up -------------------------------------------------------------------------------------


def startup_table(project: Path) -> None:
    imports = ("pass", "import logging, pathlib, typing", "import quenlit.version_managment")
    medians = median_seconds({code: Command(["-c", code], fixed(project), "") for code in imports}, STARTUP_RUNS)
    bare = medians.pop("pass")
    stdlib = medians["import logging, pathlib, typing"] - bare
    rows = [["python -c pass", bare * 1e3, None, None]]
    rows += [
        [f"python -c '{label}'", seconds * 1e3, (seconds - bare) * 1e3, (seconds - bare) / stdlib]
        for label, seconds in medians.items()
    ]
    module = medians["import quenlit.version_managment"] - bare
    goal = record_goal("importing the module costs no more than importing logging, pathlib, typing", module <= stdlib)
    print_table(
        f"Start-up: ms, median of {STARTUP_RUNS} interleaved runs of a fresh interpreter",
        ["command", "median", "over bare", "x stdlib import"],
        rows,
        [f"module import over bare start: {module / stdlib:.2f} x the stdlib import it needs ({goal})"],
    )


def importtime_table(project: Path) -> None:
    module_times = import_times(Command(["-c", "import quenlit.version_managment"], fixed(project)), IMPORTTIME_RUNS)
    stdlib_names = set(
        import_times(Command(["-c", "import logging, pathlib, typing"], fixed(project)), IMPORTTIME_RUNS)
    )
    top = sorted(module_times.items(), key=lambda item: item[1][0], reverse=True)[:8]
    print_table(
        f"Import time of quenlit.version_managment (-X importtime, median of {IMPORTTIME_RUNS} runs, us)",
        ["module", "self", "cumulative", "also imported by logging, pathlib, typing"],
        [
            [name, self_us, cumulative_us, "yes" if name in stdlib_names else "no"]
            for name, (self_us, cumulative_us) in top
        ],
    )
    added = {name: times for name, times in module_times.items() if name not in stdlib_names}
    print(
        "  imported beyond what logging, pathlib, typing import: "
        + ", ".join(f"{name} ({self_us:.0f} us)" for name, (self_us, _) in added.items())
        + f"; self total {sum(self_us for self_us, _ in added.values()):.0f} us"
    )


def tomlkit_check(project: Path) -> None:
    code = (
        "import json, sys\n"
        "import quenlit.version_managment as m\n"
        "at_import = 'tomlkit' in sys.modules\n"
        "m.VersionManager('pyproject.toml')\n"
        "print(json.dumps([at_import, 'tomlkit' in sys.modules]))\n"
    )
    completed = subprocess.run([sys.executable, "-c", code], cwd=project, capture_output=True, text=True, check=True)
    at_import, after_load = json.loads(completed.stdout)
    goal = record_goal("tomlkit not imported before the first load or save", not at_import and after_load)
    print(
        f"\n  tomlkit in sys.modules: after the import {'yes' if at_import else 'no'}, "
        f"after the first load {'yes' if after_load else 'no'} ({goal})"
    )


def main() -> int:
    print(f"Python {sys.version.split()[0]}; native module {native.__file__}")
    print(f"load average at start: {' '.join(f'{load:.2f}' for load in os.getloadavg())}")
    check_same_results()
    call_table()
    file_table()
    with tempfile.TemporaryDirectory(prefix="quenlit-bench-") as temporary:
        project = Path(temporary) / "sample-project"
        shutil.copytree(SAMPLE_PROJECT, project)
        startup_table(project)
        importtime_table(project)
        tomlkit_check(project)
        commands.command_table(SAMPLE_PROJECT, Path(temporary))
        growth.growth_table(Path(temporary) / "growth")
        workspace.workspace_table(Path(temporary) / "workspace")
    transaction.transaction_table()
    results = support.results
    print(f"\nGoals: {sum(met for _, met in results)} of {len(results)} met")
    for description, met in results:
        print(f"  {'met   ' if met else 'MISSED'}  {description}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
