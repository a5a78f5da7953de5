"""Several threads inside the module and the transaction at once: no crash, and every result as one
thread alone gets it."""

import collections
import logging
import sys
from functools import partial
from pathlib import Path

import pytest
from commands import run_together
from doubles import BUMPS, VERSION_TYPES
from projects import make_project, project_at, pyproject
from trees import contents

from quenlit.transaction.project_bump import bump
from quenlit.version_managment import VersionManager

THREADS = 8
# One thread's bumps, in order: version type, new version, dry run.
STEPS = [
    ("patch", None, False),
    ("minor", None, True),
    ("alpha", None, False),
    ("alpha", None, False),
    ("rc", None, True),
    ("beta", None, False),
    ("major", "7.0.0", True),
    ("rc", None, False),
    ("minor", None, False),
]
# One round: those bumps by the class, then a patch by the transaction.
ROUND = [*STEPS, ("patch", None, False)]
ROUNDS = 10
SHARED_ROUNDS = 40
SHARED_PROJECT_ROUNDS = 30


@pytest.fixture(autouse=True)
def frequent_switches():
    # Hand the interpreter lock from thread to thread as often as it allows, so that threads
    # interleave inside calls.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def make_indexed_project(folder: Path, index: int) -> Path:
    version = f"1.{index}.0"
    # The listed file by its absolute name: all threads share one working directory.
    config = pyproject(version, name=f"p{index}", files=[str(folder / "VERSION")])
    return make_project(folder, {"pyproject.toml": config, "VERSION": f"version {version}\n"})


def bump_through_the_steps(folder: Path) -> "list[str]":
    """A round of bumps by the class, a new manager for each so that construction runs alongside
    the bumps too, then one by the transaction."""
    config = folder / "pyproject.toml"
    return [VersionManager(config).bump_version(*step) for step in STEPS] + [bump("patch", config=config).new_version]


def bump_in_rounds(base: Path, caplog, together: bool) -> "tuple[object, ...]":
    """THREADS projects under `base` bumped round after round, on threads released at once each
    round or one after the other; gives what each bump returned, the records, and each project's
    files, with `base` written as <base>."""
    folders = [make_indexed_project(base / str(index), index) for index in range(THREADS)]
    caplog.clear()
    results: list[list[str]] = [[] for _ in folders]
    for _ in range(ROUNDS):
        bumps = [partial(bump_through_the_steps, folder) for folder in folders]
        for mine, more in zip(results, run_together(bumps) if together else [run() for run in bumps], strict=True):
            mine += more
    records = collections.Counter(
        record.getMessage().replace(str(base), "<base>")
        for record in caplog.records
        if record.name == "quenlit.version_managment"
    )
    files = [
        {name: data.replace(str(base).encode(), b"<base>") for name, data in contents(folder).items()}
        for folder in folders
    ]
    return results, records, files


def test_separate_projects_bumped_at_once_each_end_as_alone(tmp_path: Path, caplog) -> None:
    caplog.set_level(logging.INFO, logger="quenlit.version_managment")
    alone = bump_in_rounds(tmp_path / "alone", caplog, together=False)

    together = bump_in_rounds(tmp_path / "together", caplog, together=True)

    assert together == alone
    results, records, files = together
    # The runs differ from each other, so a thread that worked on another's project would show.
    assert len({tuple(result) for result in results}) == THREADS
    # Each bump told of itself once, and of a file only in its own project.
    wanted: collections.Counter[str] = collections.Counter()
    for index, (result, project_files) in enumerate(zip(results, files, strict=True)):
        version = f"1.{index}.0"
        for (*_, dry_run), new in zip(ROUND * ROUNDS, result, strict=True):
            wanted[f"Version bumped from {version} to {new}"] += 1
            if not dry_run:
                wanted[f"Updated <base>/{index}/VERSION: '{version}' → '{new}'"] += 1
                version = new
        assert project_files["VERSION"] == f"version {version}\n".encode()
    assert records == wanted


def outcome(call, *args, **kwargs):
    try:
        return "returned", call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - compared with the single-thread run
        return type(error).__name__, str(error)


VERSIONS = [*BUMPS, "bad"]
TYPES = [*VERSION_TYPES, "micro"]


def use_shared(manager):
    outcomes = []
    for _ in range(SHARED_ROUNDS):
        for version in VERSIONS:
            for version_type in TYPES:
                outcomes.append(outcome(manager.resolve_new_version, version, version_type))
                outcomes.append(
                    outcome(VersionManager.resolve_new_version, current_version=version, version_type=version_type)
                )
            outcomes.append(outcome(manager.resolve_new_version, version))
            outcomes.append(outcome(manager.resolve_new_version, version, kind="patch"))
            outcomes.append(outcome(manager.resolve_new_version, version, version_type=None))
            outcomes.append(outcome(manager.bump_version))
            outcomes.append(outcome(manager.bump_version, "minor", None, True, version))
            outcomes.append(outcome(VersionManager.bump_version, manager, version_type=b"minor"))
            outcomes.append(outcome(manager.bump_version, "minor", dry_run=True))
            outcomes.append(outcome(manager.get_current_version))
    return outcomes


def test_shared_manager_resolves_and_refuses_alike_on_every_thread(tmp_path):
    manager = VersionManager(make_indexed_project(tmp_path / "shared", 2) / "pyproject.toml")
    before = (tmp_path / "shared" / "pyproject.toml").read_bytes()
    expected = use_shared(manager)

    results = run_together([partial(use_shared, manager)] * THREADS)

    assert all(result == expected for result in results)
    assert (tmp_path / "shared" / "pyproject.toml").read_bytes() == before


def test_threads_bumping_one_project_take_turns(new_project) -> None:
    root = new_project(project_at("2.0.0", {"VERSION": b""}))
    config = str(root / "pyproject.toml")

    printed = []
    for _ in range(SHARED_PROJECT_ROUNDS):
        printed += [result.new_version for result in run_together([lambda: bump("patch", config=config)] * 2)]

    assert sorted(printed, key=lambda version: int(version.split(".")[2])) == [
        f"2.0.{patch}" for patch in range(1, 2 * SHARED_PROJECT_ROUNDS + 1)
    ]
    assert contents(root) == project_at(f"2.0.{2 * SHARED_PROJECT_ROUNDS}", {"VERSION": b""})
