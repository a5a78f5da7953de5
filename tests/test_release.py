"""A release through the command: the bump and its commit and tag are one transaction."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from git_repos import add_hook, git, isolate_git, make_repo, repo_state
from trees import run_quenlit, snapshot, write_files

PYPROJECT = (
    '[project]\nname = "app"\nversion = "1.2.3"\n\n[[tool.bumpversion.file]]\nfilename = "src/app/__init__.py"\n'
)
FILES = {"pyproject.toml": PYPROJECT, "src/app/__init__.py": '__version__ = "1.2.3"\n', "README.md": "An app.\n"}


@pytest.fixture
def repo(tmp_path: Path, monkeypatch) -> Path:
    isolate_git(monkeypatch, tmp_path)
    return make_repo(tmp_path / "app", FILES)


def state(repo: Path) -> "tuple[object, object]":
    return repo_state(repo), {name: value for name, value in snapshot(repo).items() if not name.startswith(".git")}


def test_commit_and_tag_hold_exactly_the_bump(repo: Path):
    write_files(repo, {"README.md": "Staged, and not part of the release.\n"})
    git(repo, "add", "README.md")

    result = run_quenlit("minor", "--commit", "--tag", "--allow-dirty", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.3.0\n"
    assert git(repo, "log", "-1", "--format=%s") == "Bump version: 1.2.3 → 1.3.0"
    assert git(repo, "show", "--name-only", "--format=", "HEAD").splitlines() == [
        "pyproject.toml",
        "src/app/__init__.py",
    ]
    assert git(repo, "cat-file", "-t", "v1.3.0") == "tag"
    assert git(repo, "rev-parse", "v1.3.0^{commit}") == git(repo, "rev-parse", "HEAD")
    assert git(repo, "diff", "--cached", "--name-only") == "README.md"


def test_configuration_asks_for_commit_and_tag_with_its_own_templates(repo: Path):
    write_files(
        repo,
        {
            "pyproject.toml": PYPROJECT
            + '\n[tool.bumpversion]\ncommit = true\ntag = true\ntag_name = "release-{new_version}"\nmessage = "Release {new_version} (was {current_version})"\n'
        },
    )
    git(repo, "commit", "-qam", "Configure releases")

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(repo, "log", "-1", "--format=%s") == "Release 1.2.4 (was 1.2.3)"
    assert git(repo, "tag", "--points-at", "HEAD") == "release-1.2.4"
    assert git(repo, "status", "--porcelain") == ""


def test_dry_run_prints_the_git_commands_and_runs_none(repo: Path):
    before = state(repo)

    result = run_quenlit("minor", "--commit", "--tag", "--dry-run", cwd=repo)

    assert result.returncode == 0, result.stderr
    ran = [line for line in result.stderr.splitlines() if line.startswith("would run: git ")]
    assert [line.split()[3:5] for line in ran] == [["--literal-pathspecs", "commit"], ["tag", "--annotate"]]
    assert "v1.3.0" in ran[-1]
    assert state(repo) == before


@pytest.mark.parametrize(
    ("prepare", "expected"),
    [
        pytest.param(lambda repo: write_files(repo, {"README.md": "Changed.\n"}), "README.md", id="dirty-tree"),
        pytest.param(lambda repo: git(repo, "tag", "v1.3.0"), "v1.3.0", id="tag-exists"),
        pytest.param(
            lambda repo: add_hook(repo, "pre-commit", "echo 'lint failed' >&2\nexit 1\n"),
            "lint failed",
            id="commit-refused",
        ),
        pytest.param(
            lambda repo: add_hook(
                repo,
                "reference-transaction",
                'grep -q refs/tags/ && [ "$1" = prepared ] && { echo "tags are made by CI" >&2; exit 1; }\nexit 0\n',
            ),
            "tags are made by CI",
            id="tag-refused",
        ),
    ],
)
def test_a_refused_git_step_leaves_the_project_as_it_began(repo: Path, prepare, expected: str):
    prepare(repo)
    before = state(repo)

    result = run_quenlit("minor", "--commit", "--tag", cwd=repo)

    assert result.returncode == 1, result.stderr
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    assert expected in result.stderr
    assert result.stderr.splitlines()[-1] == "quenlit: no file was changed"
    assert state(repo) == before


def test_a_signal_during_the_git_step_rolls_everything_back(repo: Path):
    ready = repo.parent / "hook-started"
    # The hook holds the commit open long enough for the signal to land in the git step.
    add_hook(repo, "pre-commit", f"touch '{ready}'\nsleep 1\n")
    before = state(repo)
    process = subprocess.Popen(
        [sys.executable, "-m", "quenlit", "minor", "--commit", "--tag"], cwd=repo, stderr=subprocess.PIPE, text=True
    )
    deadline = time.monotonic() + 30
    while not ready.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=60)

    assert process.returncode == 128 + signal.SIGTERM, stderr
    assert "interrupted by a signal; every file was restored" in stderr
    assert state(repo) == before
