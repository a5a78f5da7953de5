"""A workspace of ten members: all ten released in one transaction against one member released alone.

Each release runs in a fresh interpreter, as a command does, on a workspace of its own, and flips
the versions between 1.2.7 and 1.3.0; both keep the shared uv.lock in step. Most of what a release
costs is paid once whatever the number of members (the interpreter, the imports, the record and
its syncs of the folder), and so is git's step once a release commits and tags.
"""

from __future__ import annotations

import tomllib
from pathlib import Path

from support import Command, fixed, median_seconds, print_table, record_goal

MEMBERS = 10
RUNS = 15
GOAL = 2.0  # all ten members against one
OLD_VERSION = "1.2.7"
NEW_VERSION = "1.3.0"

# Run as `python -c DRIVER all|one [--dry-run]` in a workspace's top folder.
DRIVER = """\
import os, sys, tomllib
from quenlit.workspace import find

workspace = find(os.getcwd())
members = workspace.members
with open(members[0].config_path, "rb") as file:
    current = tomllib.load(file)["project"]["version"]
new_version = "1.3.0" if current == "1.2.7" else "1.2.7"
dry_run = "--dry-run" in sys.argv
if sys.argv[1] == "all":
    from quenlit import workspace_bump

    workspace_bump.bump(workspace, members, new_version=new_version, allow_downgrade=True, dry_run=dry_run)
else:
    from quenlit.transaction import bump

    bump(new_version=new_version, config=members[0].config_path, allow_downgrade=True, dry_run=dry_run)
"""


def make_workspace(top: Path) -> None:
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


def check_agrees(top: Path, released: int) -> None:
    """Each member released holds one version in its files and in uv.lock; a broken measurement otherwise."""
    lock = tomllib.loads((top / "uv.lock").read_text())["package"]
    for number in range(released):
        name = f"member-{number:02d}"
        with open(top / "packages" / name / "pyproject.toml", "rb") as file:
            version = tomllib.load(file)["project"]["version"]
        init = (top / "packages" / name / "src" / name.replace("-", "_") / "__init__.py").read_text()
        locked = next(package["version"] for package in lock if package["name"] == name)
        if init != f'__version__ = "{version}"\n' or locked != version:
            raise RuntimeError(f"{name}: its files and uv.lock disagree after the release")


def workspace_table(folder: Path) -> None:
    variants = {}
    for kind in ("all", "one"):
        make_workspace(folder / kind)
        for dry_run in (False, True):
            options = ["--dry-run"] if dry_run else []
            variants[(kind, dry_run)] = Command(["-c", DRIVER, kind, *options], fixed(folder / kind))
    medians = median_seconds(
        {f"{kind}{'-dry' if dry else ''}": command for (kind, dry), command in variants.items()}, RUNS
    )
    check_agrees(folder / "all", MEMBERS)
    check_agrees(folder / "one", 1)
    ratio = medians["all"] / medians["one"]
    dry_ratio = medians["all-dry"] / medians["one-dry"]
    goal = record_goal(
        f"workspace: releasing all {MEMBERS} members costs under {GOAL} x one member's release", ratio < GOAL
    )
    print_table(
        f"Workspace of {MEMBERS} members: ms (median of {RUNS} runs, each a fresh interpreter)",
        ["release", f"all {MEMBERS} members", "one member", "x one", "goal"],
        [
            [
                "written (files and uv.lock, no git)",
                medians["all"] * 1e3,
                medians["one"] * 1e3,
                ratio,
                f"< {GOAL}: {goal}",
            ],
            ["dry run", medians["all-dry"] * 1e3, medians["one-dry"] * 1e3, dry_ratio, "-"],
        ],
        [
            "all: quenlit.workspace_bump.bump of every member; one: quenlit.transaction.bump of the first member,",
            "  which keeps the shared uv.lock in step too. Each member lists one file; versions flip each run",
        ],
    )
