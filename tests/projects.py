"""A project as a user has one: its files, and when asked a git repository holding them and a remote."""

from pathlib import Path

from git_repos import git, make_remote
from trees import write_files


def make_project(
    root: Path, files: "dict[str, str | bytes]", *, repo: bool = False, commit: bool = True, remote: bool = False
) -> Path:
    """`files` written under `root`; with `repo`, a repository on branch main with them committed
    (unless not `commit`); with `remote`, a bare remote `origin` that main is pushed to and tracks.
    Git must be isolated first (the `new_project` fixture does it)."""
    root.mkdir(parents=True, exist_ok=True)
    write_files(root, files)
    if repo or remote:
        git(root, "init", "--quiet", "--initial-branch=main")
        if commit:
            git(root, "add", "--", *files)
            git(root, "commit", "--quiet", "--message=First")
    if remote:
        make_remote(root)
    return root
