"""A real bump through `quenlit.transaction.project_bump.bump` against the class's own `VersionManager.bump_version`.

Both run in this process on the same project, in turns, each flipping the version between 1.2.7
and 1.3.0, on the disk that holds the temporary folder: the transaction's price is mostly its
fsyncs, which a memory file system would hide. Time spent in `os.fsync` is counted as it happens.
"""

from __future__ import annotations

import os
import stat
import statistics
import tempfile
import time
import tomllib
from dataclasses import dataclass
from pathlib import Path

from support import generated_text, print_table, record_goal

import quenlit.transaction.project_bump
import quenlit.version_managment as native

OLD_VERSION = "1.2.7"
NEW_VERSION = "1.3.0"  # the same length, so a file keeps its size whichever way it is flipped
OVERHEAD_GOAL = 1.5  # times the class's bump, plus one fsync per changed file
LINEAR_GOAL = 1.25  # the cost of each file added from 100 to 1,000, against that from 1 to 100


@dataclass(frozen=True)
class Case:
    label: str
    count: int
    size: int
    occurrences: int
    repeats: int


CASES = (
    Case("1 listed file", 1, 300, 3, 30),
    Case("100 listed files", 100, 300, 3, 15),
    Case("1000 listed files", 1000, 300, 3, 5),
    Case("1 listed file of 100 MB", 1, 100 * 2**20, 8, 5),
)


class FsyncClock:
    """Stands in for `os.fsync` while entered, adding up the seconds spent on files and on folders;
    with `skip_files`, an fsync of a file returns at once."""

    def __init__(self) -> None:
        self.files = self.folders = 0.0
        self.skip_files = False
        self._fsync = os.fsync

    def __enter__(self) -> FsyncClock:
        self.files = self.folders = 0.0
        os.fsync = self
        return self

    def __exit__(self, *exc_info: object) -> None:
        os.fsync = self._fsync

    def __call__(self, descriptor: int) -> None:
        is_folder = stat.S_ISDIR(os.fstat(descriptor).st_mode)
        if self.skip_files and not is_folder:
            return
        start = time.perf_counter()
        try:
            self._fsync(descriptor)
        finally:
            elapsed = time.perf_counter() - start
            if is_folder:
                self.folders += elapsed
            else:
                self.files += elapsed


def make_project(folder: Path, case: Case) -> list[Path]:
    """A project listing `case.count` files of `case.size` bytes; returns the listed files."""
    (folder / "src").mkdir(parents=True)
    text = generated_text(case.size, case.occurrences, OLD_VERSION).encode()
    listed = [folder / "src" / f"module_{i:04d}.py" for i in range(case.count)]
    for path in listed:
        path.write_bytes(text)
    entries = "".join(f'\n[[tool.bumpversion.file]]\nfilename = "src/{path.name}"\n' for path in listed)
    (folder / "pyproject.toml").write_text(f'[project]\nname = "bench"\nversion = "{OLD_VERSION}"\n{entries}')
    return listed


def check_holds(folder: Path, listed: list[Path], case: Case, version: str) -> None:
    other = (NEW_VERSION if version == OLD_VERSION else OLD_VERSION).encode()
    with open(folder / "pyproject.toml", "rb") as file:
        if tomllib.load(file)["project"]["version"] != version:
            raise RuntimeError(f"{folder}: pyproject.toml does not hold {version}")
    for path in listed:
        data = path.read_bytes()
        if data.count(version.encode()) != case.occurrences or other in data:
            raise RuntimeError(f"{path} was not rewritten to {version}")


def class_bump(new_version: str) -> None:
    native.VersionManager("pyproject.toml").bump_version("", new_version)


def transaction_bump(new_version: str) -> None:
    # Flipping back to the old version is a downgrade, which the guard would refuse.
    quenlit.transaction.project_bump.bump(
        new_version=new_version, config="pyproject.toml", allow_downgrade=new_version == OLD_VERSION
    )


@dataclass
class Sample:
    seconds: float
    file_fsyncs: float
    folder_fsyncs: float


def time_bumps(folder: Path, listed: list[Path], case: Case) -> dict[str, Sample]:
    """Medians of each variant over `case.repeats` interleaved runs, the disk synced before each;
    a first round, untimed, loads what either imports on first use."""
    # (bump, whether the transaction's fsyncs of files are skipped)
    variants = {
        "class": (class_bump, False),
        "transaction": (transaction_bump, False),
        "unsynced": (transaction_bump, True),
    }
    samples: dict[str, list[Sample]] = {name: [] for name in variants}
    clock = FsyncClock()
    version = OLD_VERSION
    previous = os.getcwd()
    os.chdir(folder)  # the class finds listed files from the working folder
    try:
        for round_number in range(case.repeats + 1):
            for name, (bump, skip_files) in variants.items():
                new = NEW_VERSION if version == OLD_VERSION else OLD_VERSION
                os.sync()  # so that none pays for another's write-back
                clock.skip_files = skip_files
                with clock:
                    start = time.perf_counter()
                    bump(new)
                    elapsed = time.perf_counter() - start
                if round_number:
                    samples[name].append(Sample(elapsed, clock.files, clock.folders))
                check_holds(folder, listed, case, new)
                version = new
    finally:
        os.chdir(previous)
    return {
        name: Sample(
            *(
                statistics.median(getattr(s, field) for s in runs)
                for field in ("seconds", "file_fsyncs", "folder_fsyncs")
            )
        )
        for name, runs in samples.items()
    }


def transaction_table() -> None:
    rows, growth_of = [], {"transaction": {}, "unsynced": {}}
    with tempfile.TemporaryDirectory(prefix="quenlit-bench-transaction-") as temporary:
        for case in CASES:
            folder = Path(temporary) / case.label.replace(" ", "-")
            listed = make_project(folder, case)
            medians = time_bumps(folder, listed, case)
            cls, txn, unsynced = medians["class"], medians["transaction"], medians["unsynced"]
            # What the fsyncs of files cost, the journal commits they force after they return included;
            # never less than the time spent inside them, which noise in the unsynced runs can hide.
            syncing = max(txn.seconds - unsynced.seconds, txn.file_fsyncs + txn.folder_fsyncs)
            allowance = OVERHEAD_GOAL * cls.seconds + syncing
            goal = record_goal(
                f"transaction, {case.label}: at most {OVERHEAD_GOAL} x the class's bump + one fsync per changed file",
                txn.seconds <= allowance,
            )
            if case.size >= 2**20:
                unit, scale = "ms/MB", 1e3 / (case.size / 2**20)
            else:
                unit, scale = "us/file", 1e6 / case.count
                for name in growth_of:
                    growth_of[name][case.count] = medians[name].seconds
            rows.append(
                [
                    case.label,
                    case.repeats,
                    cls.seconds * 1e3,
                    txn.seconds * 1e3,
                    txn.seconds / cls.seconds,
                    unsynced.seconds * 1e3,
                    unsynced.seconds / cls.seconds,
                    txn.file_fsyncs * 1e3,
                    txn.folder_fsyncs * 1e3,
                    f"{(txn.file_fsyncs + txn.folder_fsyncs) / txn.seconds:.0%}",
                    f"{syncing / txn.seconds:.0%}",
                    txn.seconds / allowance,
                    f"{cls.seconds * scale:.2f} {unit}",
                    f"{txn.seconds * scale:.2f} {unit}",
                    f"<= 1: {goal}",
                ]
            )
        disk = temporary
    growth = {
        name: ((times[1000] - times[100]) / 900) / ((times[100] - times[1]) / 99) for name, times in growth_of.items()
    }
    linear = record_goal(
        f"transaction grows linearly: each file added from 100 to 1000 costs at most {LINEAR_GOAL} x "
        "one added from 1 to 100 (file fsyncs skipped)",
        growth["unsynced"] <= LINEAR_GOAL,
    )
    print_table(
        "Transaction: a real bump, ms (median of interleaved runs)",
        [
            "case",
            "runs",
            "class",
            "transaction",
            "x class",
            "unsynced",
            "unsynced x class",
            "in fsync (files)",
            "in fsync (folders)",
            "share in fsync",
            "share of syncing",
            "x allowance",
            "class per unit",
            "transaction per unit",
            "goal",
        ],
        rows,
        [
            "class: VersionManager(path).bump_version; transaction: quenlit.transaction.project_bump.bump; unsynced: the same with",
            "  its fsyncs of files skipped. Each flips the version of pyproject.toml and every listed file",
            "  (300 bytes, 3 occurrences; the large file 8), checked after each run",
            f"in fsync: time inside os.fsync during the transaction, on the disk of {disk}; the class fsyncs",
            "  pyproject.toml only. syncing: transaction less unsynced, which adds the journal commits an fsync",
            "  forces on the file system operations after it, and never less than the time in fsync",
            f"allowance: {OVERHEAD_GOAL} x the class + syncing (one fsync per changed file)",
            f"growth: each listed file added from 100 to 1000 costs {growth['unsynced']:.2f} x one added from 1 to 100 "
            f"unsynced (<= {LINEAR_GOAL}: {linear}), {growth['transaction']:.2f} x with the fsyncs",
        ],
    )
