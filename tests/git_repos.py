"""Real git repositories for tests, cut off from the machine's git configuration and repositories."""

import shutil
import subprocess
from pathlib import Path

from commands import shadow_program
from trees import work_tree

IDENTITY = {
    "GIT_AUTHOR_NAME": "Ada Tester",
    "GIT_AUTHOR_EMAIL": "ada@example.invalid",
    "GIT_COMMITTER_NAME": "Ada Tester",
    "GIT_COMMITTER_EMAIL": "ada@example.invalid",
}

# Set by a git hook or an outer repository's tooling, they would point our git at another repository.
INHERITED = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_PREFIX")


def isolate_git(monkeypatch, root: Path) -> None:
    """Make every git run under `root` see only the repositories and configuration made there."""
    config = root / "gitconfig"
    config.write_text("")
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", str(config))
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(root))
    for name, value in IDENTITY.items():
        monkeypatch.setenv(name, value)
    for name in INHERITED:
        monkeypatch.delenv(name, raising=False)


def git(repo: Path, *args: str) -> str:
    return subprocess.run(["git", *args], cwd=repo, capture_output=True, text=True, check=True).stdout.strip()


def add_hook(repo: Path, name: str, script: str) -> None:
    """A git hook in `repo`, a work tree's or a bare repository."""
    hook = (repo / ".git" if (repo / ".git").is_dir() else repo) / "hooks" / name
    hook.write_text("#!/bin/sh\n" + script)
    hook.chmod(0o755)


def repo_state(repo: Path) -> "dict[str, object]":
    """What a bump's git step may change: where HEAD points, every ref, and the index to the byte."""
    head = subprocess.run(["git", "symbolic-ref", "-q", "HEAD"], cwd=repo, capture_output=True, text=True)
    index = repo / ".git" / "index"
    return {
        "HEAD": head.stdout.strip() or git(repo, "rev-parse", "HEAD"),
        "refs": git(repo, "for-each-ref", "--format=%(refname) %(objectname)"),
        "index": index.read_bytes() if index.exists() else None,
    }


def make_remote(repo: Path, name: str = "origin") -> Path:
    """A bare repository beside `repo`, added as its remote `name`, with main pushed and tracked."""
    remote = repo.parent / f"{name}.git"
    git(repo.parent, "init", "--quiet", "--bare", "--initial-branch=main", str(remote))
    git(repo, "remote", "add", name, str(remote))
    git(repo, "push", "--quiet", "--set-upstream", name, "main")
    return remote


def release_state(repo: Path) -> "tuple[object, object]":
    """All a release may change: the repository's refs and index, and the work tree."""
    return repo_state(repo), work_tree(repo)


class GitLog:
    """Every git process started once it is made, by its argument list: a git of the test's own, first
    on PATH, logs each run to a file, then runs the real one."""

    def __init__(self, monkeypatch, folder: Path) -> None:
        self.path = folder / "git.log"
        # Arguments end in a unit separator and runs in a record separator, so that any argument survives;
        # each run is one append, so that runs side by side never interleave.
        shadow_program(
            monkeypatch,
            folder / "bin",
            "git",
            f'run=$(printf "%s\\037" "$@"; printf "\\036")\nprintf "%s" "$run" >> "{self.path}"\n'
            f'exec "{shutil.which("git")}" "$@"\n',
        )

    def runs(self) -> "list[list[str]]":
        if not self.path.exists():
            return []
        logged = self.path.read_text(encoding="utf-8").split("\x1e")[:-1]
        return [["git", *run.split("\x1f")[:-1]] for run in logged]

    def clear(self) -> None:
        self.path.unlink(missing_ok=True)


# Three projects of one repository, each under packages/: its version, and the one it is released at.
MEMBERS = {"core": ("1.2.3", "1.3.0"), "plugin-a": ("2.0.0", "2.1.0"), "plugin-b": ("0.9.0", "1.0.0")}
# Each release's tag, by the workspace's default tag_name.
MEMBER_TAGS = ("core-v1.3.0", "plugin-a-v2.1.0", "plugin-b-v1.0.0")


def prepare_members(root: Path, request, members: "dict[str, tuple[str, str]]" = MEMBERS, bump_copies=None):
    """git's step releasing `members` of the repository at `root` at once, as a workspace bump asks for
    it; `bump_copies`, given each group of copies git asks for, gives them bumped, as the plan would."""
    from quenlit.git.checks import prepare
    from quenlit.git.settings import Release

    changed = [root / "packages" / name / "pyproject.toml" for name in members]
    releases = [Release(name, old, new) for name, (old, new) in members.items()]
    prepared = prepare(root, request, "", "", changed, releases=releases)
    bumped = None if bump_copies is None else {group: bump_copies(copies) for group, copies in prepared.copies.items()}
    return prepared.step(bumped)


def bump_members(root: Path, members: "dict[str, tuple[str, str]]" = MEMBERS) -> None:
    """Each member's new version written, as the transaction does between prepare and run."""
    for name, (old, new) in members.items():
        path = root / "packages" / name / "pyproject.toml"
        path.write_text(path.read_text().replace(f'"{old}"', f'"{new}"'))
