"""Several threads inside the module at once: no crash, and every result as one thread alone gets it."""

import sys
import threading
from functools import partial

import pytest
from doubles import BUMPS, VERSION_TYPES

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
ROUNDS = 3
SHARED_ROUNDS = 40


@pytest.fixture(autouse=True)
def frequent_switches():
    # Hand the interpreter lock from thread to thread as often as it allows, so that threads
    # interleave inside calls.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


def run_together(functions):
    """Runs each function on a thread of its own, all released at once; gives their results."""
    barrier = threading.Barrier(len(functions))
    results = [None] * len(functions)
    errors = []

    def run(index, function):
        barrier.wait()
        try:
            results[index] = function()
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=item) for item in enumerate(functions)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    if errors:
        raise errors[0]
    return results


def make_indexed_project(folder, index):
    folder.mkdir(parents=True)
    version = f"1.{index}.0"
    # The listed file by its absolute name: all threads share one working directory.
    (folder / "pyproject.toml").write_text(
        f'[project]\nname = "p{index}"\nversion = "{version}"\n\n'
        f'[[tool.bumpversion.file]]\nfilename = "{folder / "VERSION"}"\n'
    )
    (folder / "VERSION").write_text(f"version {version}\n")
    return folder


def bump_through_the_steps(folder):
    """A new manager for each bump, so that construction runs alongside the bumps too."""
    results = [VersionManager(folder / "pyproject.toml").bump_version(*step) for _ in range(ROUNDS) for step in STEPS]
    config = (folder / "pyproject.toml").read_text().replace(str(folder), "<folder>")
    return results, config, (folder / "VERSION").read_text()


def test_separate_projects_bumped_at_once(tmp_path):
    expected = [bump_through_the_steps(make_indexed_project(tmp_path / "alone" / str(i), i)) for i in range(THREADS)]

    folders = [make_indexed_project(tmp_path / "together" / str(i), i) for i in range(THREADS)]
    results = run_together([partial(bump_through_the_steps, folder) for folder in folders])

    assert results == expected
    # The runs differ from each other, so a thread that worked on another's project would show.
    assert len({result[2] for result in results}) == THREADS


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
