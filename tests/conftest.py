"""Fixtures for every test module: a project with git cut off from the machine's, a project whose
bump was killed midway, and another bump's lock on a folder.
"""

import fcntl
import os
from collections.abc import Callable
from pathlib import Path

import pytest
from commands import run_killed_at
from git_repos import isolate_git
from projects import make_project

from quenlit.files import RECORD_NAME as RECORD


@pytest.fixture
def new_project(tmp_path: Path, monkeypatch):
    """Makes a project under the test's folder (see `make_project`), with git cut off from the machine's."""
    isolate_git(monkeypatch, tmp_path)

    def make(
        files: "dict[str, str | bytes]",
        *,
        name: str = "app",
        repo: bool = False,
        commit: bool = True,
        remote: bool = False,
    ) -> Path:
        return make_project(tmp_path / name, files, repo=repo, commit=commit, remote=remote)

    return make


@pytest.fixture
def interrupted(new_project):
    """Makes a project (see `new_project`) whose `quenlit patch` was killed at its `at`th system call
    of `calls` (strace), which leaves the bump's record beside its pyproject.toml."""

    def make(
        files: "dict[str, str | bytes]", calls: str, at: int, *args: str, name: str = "app", repo: bool = False
    ) -> Path:
        root = new_project(files, name=name, repo=repo)
        killed = run_killed_at(calls, at, "patch", *args, cwd=root)
        assert killed.returncode == -9, killed.stderr
        assert (root / RECORD).exists(), f"no record after a kill at {calls} #{at}"
        return root

    return make


@pytest.fixture
def folder_lock():
    """Takes the flock a bump takes, on a descriptor of a project's folder (another bump's, as it
    were); gives what releases it, which the end of the test does at the latest."""
    held: list[int] = []

    def take(folder: Path, operation: int = fcntl.LOCK_EX) -> "Callable[[], None]":
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        held.append(descriptor)
        fcntl.flock(descriptor, operation)
        return lambda: fcntl.flock(descriptor, fcntl.LOCK_UN)

    yield take
    for descriptor in held:
        os.close(descriptor)
