import fcntl
import os
from collections.abc import Callable
from pathlib import Path

import pytest
from git_repos import isolate_git
from projects import make_project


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
