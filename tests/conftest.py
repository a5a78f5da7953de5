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
