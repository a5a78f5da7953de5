"""`quenlit check`: the listed files against the version, for CI, writing nothing and taking no lock."""

import json
import shlex
import signal
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest
from commands import QUENLIT, run_killed_at, run_quenlit
from git_repos import add_hook, git
from projects import app_files, pyproject
from skips import needs_strace
from trees import snapshot, write_files
from uv_locks import SINGLE_LOCK


@pytest.fixture
def project(new_project) -> Path:
    return new_project(app_files("1.2.7"))


def test_a_consistent_project_passes_silently_even_while_a_bump_holds_the_lock(project: Path, folder_lock):
    write_files(project, {"uv.lock": SINGLE_LOCK})
    before = snapshot(project)
    folder_lock(project)

    result = run_quenlit("check", cwd=project, timeout=20)
    as_json = run_quenlit("check", "--json", cwd=project, timeout=20)

    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert as_json.returncode == 0, as_json.stderr
    assert json.loads(as_json.stdout) == {
        "version": "1.2.7",
        "source": {"kind": "project", "file": "pyproject.toml", "description": "pyproject.toml [project] version"},
        "ok": True,
        "problems": [],
    }
    assert snapshot(project) == before


DRIFTED = [
    pytest.param(
        {"README.md": "pip install app==1.2.6\n"},
        ["pyproject.toml: [[tool.bumpversion.file]] entry 2 (README.md): search text 'app==1.2.7' not found"],
        id="hand-edited-file",
    ),
    pytest.param(
        {"src/app/__init__.py": None, "README.md": "pip install app==1.2.6\n"},
        [
            "pyproject.toml: [[tool.bumpversion.file]] entry 1 (src/app/__init__.py): file not found",
            "pyproject.toml: [[tool.bumpversion.file]] entry 2 (README.md): search text 'app==1.2.7' not found",
        ],
        id="every-problem-at-once",
    ),
    pytest.param(
        {"uv.lock": SINGLE_LOCK.replace('"1.2.7"', '"1.2.6"', 1)},
        ["uv.lock: records 1.2.6, not 1.2.7; run uv lock, or let a bump set it"],
        id="stale-uv-lock",
    ),
    pytest.param(
        {"pyproject.toml": "\n[tool.bumpversion]\nmessage = 'Release {version}'\n"},
        ["message 'Release {version}': unknown field {version}; the fields are {current_version} and {new_version}"],
        id="git-settings",
    ),
    pytest.param(
        {"pyproject.toml": "\n[tool.bumpversion]\ntag_name = '-v{new_version}'\n"},
        ["tag_name: git refuses '-v1.2.7' as a tag name"],
        id="templates-without-commit",
    ),
    pytest.param(
        {"pyproject.toml": "\n[tool.bumpversion]\ntag_name = 'v{new_version}..lock'\n"},
        ["tag_name: git refuses 'v1.2.7..lock' as a tag name"],
        id="tag-name-git-refuses-without-commit",
    ),
    pytest.param(
        {"pyproject.toml": "\n[[tool.bumpversion.file]]\nglob = 'docs/*.md'\n"},
        ["pyproject.toml: [[tool.bumpversion.file]] entry 3 (glob docs/*.md): no file matches 'docs/*.md'"],
        id="glob-without-match",
    ),
    pytest.param(
        # The files are checked against the version all the same.
        {"pyproject.toml": pyproject("1.2.7+local", name=None, files=["VERSION"])},
        [
            "pyproject.toml: Invalid version: '1.2.7+local' has a local version label (+local), which is not for "
            "releases",
            "pyproject.toml: [[tool.bumpversion.file]] entry 1 (VERSION): file not found",
        ],
        id="unreadable-version",
    ),
]


@pytest.mark.parametrize(("edits", "expected"), DRIFTED)
def test_drift_gives_one_line_per_problem_and_exit_1(project: Path, edits: dict, expected: list[str]):
    for name, text in edits.items():
        path = project / name
        if text is None:
            path.unlink()
        elif name == "pyproject.toml" and text.startswith("\n"):
            path.write_text(path.read_text() + text)  # added to the project's own configuration
        else:
            write_files(project, {name: text})
    before = snapshot(project)

    result = run_quenlit("check", cwd=project)
    as_json = run_quenlit("check", "--json", cwd=project)

    assert result.returncode == 1 and as_json.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [f"quenlit: error: {problem}" for problem in expected]
    assert json.loads(as_json.stdout)["problems"] == expected
    assert snapshot(project) == before


CHECK = [sys.executable, *QUENLIT, "check"]


def as_git_hook(repo: Path) -> "Callable[[subprocess.CompletedProcess[str]], str]":
    """Installs the check as git's pre-commit hook; gives what reads the stderr of its run."""
    log = repo.parent / "hook.log"
    add_hook(repo, "pre-commit", f"exec {shlex.join(CHECK)} 2>>{shlex.quote(str(log))}\n")
    return lambda bump: log.read_text()


def as_before_commit_hook(repo: Path) -> "Callable[[subprocess.CompletedProcess[str]], str]":
    pyproject = repo / "pyproject.toml"
    pyproject.write_text(pyproject.read_text() + f"\n[tool.bumpversion]\nbefore_commit = [{json.dumps(CHECK)}]\n")
    git(repo, "commit", "--quiet", "-am", "Check before each release")
    return lambda bump: bump.stderr  # a hook's stderr is the bump's


@pytest.mark.parametrize("install", [as_git_hook, as_before_commit_hook], ids=["pre-commit", "before_commit"])
def test_check_inside_the_bumps_own_commit_passes_and_says_a_bump_is_running(new_project, install):
    repo = new_project(app_files("1.2.7"), repo=True)
    hook_stderr = install(repo)

    result = run_quenlit("patch", "--commit", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(repo, "log", "-1", "--format=%s") == "Bump version: 1.2.7 → 1.2.8"
    told = hook_stderr(result).splitlines()
    assert "WARNING: pyproject.toml: a bump is in progress here; its files are checked as they are now" in told
    assert not [line for line in told if "error" in line], told


@needs_strace
def test_a_record_is_a_bump_in_progress_while_its_lock_is_held_and_interrupted_once_not(project: Path, folder_lock):
    killed = run_killed_at("renameat", 2, "patch", cwd=project)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    release = folder_lock(project)

    running = run_quenlit("check", cwd=project, timeout=20)
    shown_running = run_quenlit("show", cwd=project, timeout=20)
    release()
    interrupted = run_quenlit("check", cwd=project)
    shown_interrupted = run_quenlit("show", cwd=project)

    assert running.returncode == 0, running.stderr
    assert "a bump is in progress here" in running.stderr
    assert (shown_running.returncode, shown_running.stdout, shown_running.stderr) == (0, "1.2.7\n", "")
    assert interrupted.returncode == 1
    assert interrupted.stderr.startswith("quenlit: error: pyproject.toml: a bump was interrupted here;")
    assert shown_interrupted.stderr.startswith("quenlit: pyproject.toml: a bump was interrupted here;")


def test_no_configuration_is_one_error(tmp_path: Path):
    result = run_quenlit("check", "--json", cwd=tmp_path)

    assert result.returncode == 1
    [problem] = json.loads(result.stdout)["problems"]
    assert problem.startswith("no pyproject.toml in ")
