"""Real git repositories for tests, cut off from the machine's git configuration and repositories."""

import os
import subprocess
from pathlib import Path

from trees import write_files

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


def make_repo(root: Path, files: "dict[str, str]", commit: bool = True) -> Path:
    """A repository on branch main holding `files`, committed unless `commit` is false."""
    root.mkdir(parents=True)
    git(root, "init", "--quiet", "--initial-branch=main")
    write_files(root, files)
    if commit:
        git(root, "add", "--", *files)
        git(root, "commit", "--quiet", "--message=First")
    return root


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


def work_tree(repo: Path) -> "dict[str, bytes | str]":
    """Every file outside .git, by its bytes (a link by its target): what a release may change there."""
    tree: dict[str, bytes | str] = {}
    for path in sorted(repo.rglob("*")):
        name = str(path.relative_to(repo))
        if name == ".git" or name.startswith(".git/"):
            continue
        if path.is_symlink():
            tree[name] = f"-> {os.readlink(path)}"
        elif path.is_file():
            tree[name] = path.read_bytes()
        else:
            tree[name] = "folder"
    return tree
