"""A workspace of ten members: all ten released in one transaction against one member released alone,
and `show --all` against `show`.

Each run is the command in a fresh interpreter, on a workspace of its own in a repository of its
own, committing and tagging: a release of all ten is one commit, ten tags; one member's, one commit
and one tag. Both keep the shared uv.lock in step. Most of what a release costs is paid once
whatever the number of members (the interpreter, the imports, the record and its syncs of the
folder, git's questions and its commit), and so the ten cost well under ten times one.
"""

from __future__ import annotations

import subprocess
import tomllib
from pathlib import Path

from support import Command, fixed, isolated_git_environment, median_seconds, print_table, record_goal

MEMBERS = 10
RUNS = 15
GOAL = 2.0  # all ten members released against one
SHOW_GOAL = 1.2  # show --all against show
OLD_VERSION = "1.2.7"
QUENLIT = ["-m", "quenlit"]


def make_workspace(top: Path, env: dict[str, str]) -> None:
    """A uv workspace of MEMBERS members, each listing its package's __init__.py, all in the top uv.lock."""
    top.mkdir(parents=True)
    (top / "pyproject.toml").write_text('[tool.uv.workspace]\nmembers = ["packages/*"]\n')
    lock = 'version = 1\nrevision = 2\nrequires-python = ">=3.12"\n'
    for number in range(MEMBERS):
        name = f"member-{number:02d}"
        package = top / "packages" / name / "src" / name.replace("-", "_")
        package.mkdir(parents=True)
        (package / "__init__.py").write_text(f'__version__ = "{OLD_VERSION}"\n')
        (top / "packages" / name / "pyproject.toml").write_text(
            f'[project]\nname = "{name}"\nversion = "{OLD_VERSION}"\n\n'
            f'[[tool.bumpversion.file]]\nfilename = "src/{package.name}/__init__.py"\n'
        )
        lock += (
            f'\n[[package]]\nname = "{name}"\nversion = "{OLD_VERSION}"\nsource = {{ editable = "packages/{name}" }}\n'
        )
    (top / "uv.lock").write_text(lock)
    for args in (["init", "--quiet", "--initial-branch=main"], ["add", "--all"], ["commit", "--quiet", "-m", "Start"]):
        subprocess.run(["git", *args], cwd=top, env=env, check=True, capture_output=True)


def check_agrees(top: Path, released: int, env: dict[str, str]) -> None:
    """Each member released holds one version in its files and in uv.lock, and its tag; the work tree
    is clean; a broken measurement otherwise."""
    tags = subprocess.run(["git", "tag"], cwd=top, env=env, check=True, capture_output=True, text=True).stdout
    status = subprocess.run(["git", "status", "--porcelain"], cwd=top, env=env, capture_output=True, text=True)
    if status.stdout or status.returncode:
        raise RuntimeError(f"{top}: the release left the work tree unclean: {status.stdout}")
    lock = tomllib.loads((top / "uv.lock").read_text())["package"]
    for number in range(released):
        name = f"member-{number:02d}"
        with open(top / "packages" / name / "pyproject.toml", "rb") as file:
            version = tomllib.load(file)["project"]["version"]
        init = (top / "packages" / name / "src" / name.replace("-", "_") / "__init__.py").read_text()
        locked = next(package["version"] for package in lock if package["name"] == name)
        tag = f"{name}-v{version}"  # a member bumped alone tags as a release of several does
        if init != f'__version__ = "{version}"\n' or locked != version or tag not in tags.split():
            raise RuntimeError(f"{name}: its files, uv.lock and its tag disagree after the release")


def workspace_table(folder: Path) -> None:
    folder.mkdir(parents=True)
    env = isolated_git_environment(folder)
    for kind in ("all", "one"):
        make_workspace(folder / kind, env)
    member = folder / "one" / "packages" / "member-00"
    release = ["patch", "--commit", "--tag"]
    commands = {
        "all": Command([*QUENLIT, "--all", *release], fixed(folder / "all"), env=env),
        "one": Command([*QUENLIT, *release], fixed(member), env=env),
        "all-dry": Command([*QUENLIT, "--all", *release, "--dry-run"], fixed(folder / "all"), env=env),
        "one-dry": Command([*QUENLIT, *release, "--dry-run"], fixed(member), env=env),
        "show-all": Command([*QUENLIT, "show", "--all"], fixed(folder / "all"), env=env),
        "show": Command([*QUENLIT, "show"], fixed(member), env=env),
    }
    medians = median_seconds(commands, RUNS)
    check_agrees(folder / "all", MEMBERS, env)
    check_agrees(folder / "one", 1, env)
    ratio = medians["all"] / medians["one"]
    dry_ratio = medians["all-dry"] / medians["one-dry"]
    show_ratio = medians["show-all"] / medians["show"]
    goal = record_goal(
        f"workspace: releasing all {MEMBERS} members costs under {GOAL} x one member's release", ratio < GOAL
    )
    show_goal = record_goal(
        f"workspace: show --all of {MEMBERS} members costs under {SHOW_GOAL} x show", show_ratio < SHOW_GOAL
    )
    print_table(
        f"Workspace of {MEMBERS} members: ms (median of {RUNS} runs, each a fresh interpreter)",
        ["command", f"all {MEMBERS} members", "one member", "x one", "goal"],
        [
            ["patch --commit --tag", medians["all"] * 1e3, medians["one"] * 1e3, ratio, f"< {GOAL}: {goal}"],
            ["the same, --dry-run", medians["all-dry"] * 1e3, medians["one-dry"] * 1e3, dry_ratio, "-"],
            ["show", medians["show-all"] * 1e3, medians["show"] * 1e3, show_ratio, f"< {SHOW_GOAL}: {show_goal}"],
        ],
        [
            "all: quenlit --all (or show --all) at the top; one: the command in the first member's folder, whose",
            "  bump keeps the shared uv.lock in step too. Each member lists one file; each run releases a patch",
        ],
    )
