"""The whole `quenlit` command, path by path, against `python -c pass` and against each path's floor.

A path's floor is a bare interpreter of the same venv that imports only what the path cannot do
without and then does the path's one unavoidable piece of work, printing what the command prints.
Every command and floor is a fresh process; all take turns in every round, and the table gives
medians. The bumps run on a fresh copy of the sample project each time, copied off the clock.
"""

from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sys
import tomllib
from dataclasses import dataclass
from pathlib import Path

from support import Command, fixed, import_times, isolated_git_environment, median_seconds, print_table, record_goal

import quenlit

COMMAND_RUNS = 40
IMPORTTIME_RUNS = 10
IMPORTTIME_TOP = 5

CURRENT_VERSION = "1.2.7"  # the sample project's
NEXT_MINOR = "1.3.0"

# The floors' pieces. Each bump floor reads and rewrites what the command does: pyproject.toml
# through tomlkit (which keeps its formatting) and every listed file by its search and replace.
# Reading the command line with argparse: building a parser loads gettext and locale (a width
# given to its help formatter keeps shutil out, as the command does).
_ARGUMENTS = """\
import argparse
argparse.ArgumentParser(prog="quenlit", formatter_class=lambda prog: argparse.HelpFormatter(prog, width=78)).parse_args([])
"""
# The project's lock and the downgrade guard (by packaging.version) are part of every bump's job.
_PLAN = (
    _ARGUMENTS
    + """\
import fcntl, logging, os, tomlkit
from packaging.version import Version
from quenlit.version_managment import VersionManager
fcntl.flock(os.open(".", os.O_RDONLY), fcntl.LOCK_EX)
with open("pyproject.toml", "rb") as file:
    text = file.read().decode()
document = tomlkit.parse(text)
old = str(document["project"]["version"])
new = VersionManager.resolve_new_version(old, "minor")
assert Version(new) > Version(old)
document["project"]["version"] = new
changed = {"pyproject.toml": (text, tomlkit.dumps(document))}
for entry in document["tool"]["bumpversion"]["file"]:
    search = entry.get("search", "{current_version}").format(current_version=old)
    replace = entry.get("replace", "{new_version}").format(new_version=new)
    with open(entry["filename"], "rb") as file:
        before = file.read().decode()
    changed[entry["filename"]] = (before, before.replace(search, replace))
"""
)
_DIFF = """\
import difflib, sys
for name, (before, after) in changed.items():
    sys.stderr.writelines(difflib.unified_diff(before.splitlines(True), after.splitlines(True), name, name))
"""
# Holding SIGINT and SIGTERM back while the files are replaced is part of a real bump's job, and
# so is surviving a kill: a record of the bump (JSON, written and synced with its folder before the
# first rename), a backup link of each original, the folders synced before and after the renames,
# then the backups and the record removed.
_WRITE = """\
import json, signal
signal.signal(signal.SIGTERM, lambda number, frame: None)
folders = {os.path.dirname(os.path.abspath(name)) for name in changed}
for name, (_, after) in changed.items():
    with open(name + ".new", "wb") as file:
        file.write(after.encode())
        file.flush()
        os.fsync(file.fileno())
record = os.open(".record", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND, 0o600)
os.write(record, json.dumps({"files": [[name, name + ".new", name + ".bak"] for name in changed]}).encode() + b"\\n")
os.fsync(record)
def sync_folders():
    for folder in folders:
        descriptor = os.open(folder, os.O_RDONLY)
        os.fsync(descriptor)
        os.close(descriptor)
sync_folders()
for name in changed:
    os.link(name, name + ".bak")
sync_folders()
for name in changed:
    os.replace(name + ".new", name)
sync_folders()
"""
_REMOVE_RECORD = """\
for name in changed:
    os.unlink(name + ".bak")
os.close(record)
os.unlink(".record")
"""
# The git step adds a backup link of the index and a synced line of the record before and after it.
_GIT_BEGIN = """\
import subprocess
message = f"Bump version: {old} \\u2192 {new}\\n"
os.write(record, json.dumps({"begun": "git"}).encode() + b"\\n")
os.fsync(record)
os.link(".git/index", ".git/index.bak")
"""
_COMMIT_TAG = """\
subprocess.run(["git", "commit", "--only", "--quiet", "--cleanup=verbatim", "--message", message, "--", *changed], check=True)
subprocess.run(["git", "tag", "--annotate", "--cleanup=verbatim", "--message", message, f"v{new}", "HEAD"], check=True)
"""
_GIT_END = """\
os.write(record, json.dumps({"done": "git"}).encode() + b"\\n")
os.fsync(record)
os.unlink(".git/index.bak")
"""
_GIT = _GIT_BEGIN + _COMMIT_TAG + _GIT_END
_PUSH = """\
subprocess.run(["git", "push", "--atomic", "--porcelain", "origin", "main:main", f"v{new}"], check=True, capture_output=True)
"""
# The hook, then the status that tells what it changed.
_HOOK = """\
subprocess.run(["true"], check=True)
subprocess.run(["git", "status", "--porcelain=v1", "-z", "--untracked-files=all"], check=True, capture_output=True)
"""
_PRINT_NEW = "print(new)\n"
# The lock's one value, found by its block's header: what a bump of a uv project must add.
_LOCK = """\
with open("uv.lock", "rb") as file:
    lock = file.read().decode()
header = '[[package]]\\nname = "sample-app"\\nversion = "'
at = lock.index(header) + len(header)
changed["uv.lock"] = (lock, lock[:at] + new + lock[lock.index('"', at) :])
"""
# A check reads what a bump reads, through the class's own load, and looks for each search text.
_CHECK = (
    _ARGUMENTS
    + """\
import logging, tomlkit
from quenlit.version_managment import VersionManager
with open("pyproject.toml", "rb") as file:
    document = tomlkit.parse(file.read().decode())
version = str(document["project"]["version"])
VersionManager.resolve_new_version(version, "patch")
for entry in document["tool"]["bumpversion"]["file"]:
    search = entry.get("search", "{current_version}").format(current_version=version)
    with open(entry["filename"], "rb") as file:
        assert search in file.read().decode()
"""
)
LOCK_PACKAGES = 6000  # about 1.4 MB of lock, as a large application's

FLOOR_NOTES = [
    "floors, each a python -c of the same venv:",
    "  --version: print the text;  show: parse the arguments with argparse, import tomllib, load the file, print",
    "    project.version",
    "  show minor: the same, importing the native module too, and print resolve_new_version's answer",
    "  dry run: parse the arguments; import logging, tomlkit, packaging.version, the native module; lock the folder; parse",
    "    pyproject.toml with tomlkit, resolve, compare the versions,",
    "    render it, read every listed file and replace its search text; unified diffs (difflib) to stderr",
    "  bump: the dry run's work less the diffs, then, with SIGTERM held, each changed file written beside and",
    "    fsynced; a JSON record written and fsynced; the folders fsynced around a backup link of each file; each",
    "    renamed over; the folders fsynced; the backups and the record removed",
    "  commit+tag: the bump's, then git commit --only and git tag --annotate (2 subprocesses), between a synced",
    "    record line before and after them and around a backup link of the index",
    "  check: parse the arguments; import logging, tomlkit, the native module; parse pyproject.toml with tomlkit,",
    "    resolve, read every listed file and look for its search text",
    f"  bump with uv.lock: the bump's, and the version set in a uv.lock of {LOCK_PACKAGES} packages found by its",
    "    block's header, written beside and renamed over like the other files",
    "  push: commit+tag's, then git push --atomic of the branch and the tag to a bare repository beside it",
    "  hook: commit+tag's, with the hook (true) and a git status run before the commit",
]


def write_large_lock(folder: Path) -> None:
    """A uv.lock of many registry packages, the project's own block in the middle of them."""
    dependency = (
        '\n[[package]]\nname = "dependency-{0}"\nversion = "2.{0}.0"\nsource = {{ registry = "https://pypi.org/simple" }}\n'
        'sdist = {{ url = "https://files.example/dependency-{0}.tar.gz", hash = "sha256:{1}", size = 12345 }}\n'
    )
    blocks = [dependency.format(number, f"{number:064x}") for number in range(LOCK_PACKAGES)]
    own = f'\n[[package]]\nname = "sample-app"\nversion = "{CURRENT_VERSION}"\nsource = {{ editable = "." }}\n'
    half = LOCK_PACKAGES // 2
    text = (
        'version = 1\nrevision = 2\nrequires-python = ">=3.10"\n'
        + "".join(blocks[:half])
        + own
        + "".join(blocks[half:])
    )
    (folder / "uv.lock").write_text(text, encoding="utf-8")


def check_lock_bumped(folder: Path) -> None:
    check_bumped(folder)
    if f'name = "sample-app"\nversion = "{NEXT_MINOR}"' not in (folder / "uv.lock").read_text(encoding="utf-8"):
        raise RuntimeError(f"{folder}: uv.lock not bumped to {NEXT_MINOR}")


class FreshCopies:
    """A new copy of `template` for every run, the previous one removed: each bump starts alike."""

    def __init__(self, template: Path, root: Path, name: str, inside: str = "") -> None:
        self.template = template
        self.root = root
        self.name = name
        self.inside = inside  # the folder to work in, within the copy
        self.count = 0
        self.current: Path | None = None
        self.working: Path | None = None

    def __call__(self) -> Path:
        if self.current is not None:
            shutil.rmtree(self.current)
        self.count += 1
        self.current = self.root / f"{self.name}-{self.count}"
        shutil.copytree(self.template, self.current, symlinks=True)
        self.working = self.current / self.inside
        return self.working


@dataclass
class CommandPath:
    label: str
    command: Command
    floor: Command
    check: object = None  # called with the project folder after the first run of either


def git(folder: Path, env: dict[str, str], *args: str) -> str:
    return subprocess.run(["git", *args], cwd=folder, env=env, check=True, capture_output=True, text=True).stdout


def check_bumped(folder: Path) -> None:
    with open(folder / "pyproject.toml", "rb") as file:
        version = tomllib.load(file)["project"]["version"]
    readme = (folder / "README.md").read_text(encoding="utf-8")
    if version != NEXT_MINOR or f"sample-app=={NEXT_MINOR}" not in readme:
        raise RuntimeError(f"{folder}: not bumped to {NEXT_MINOR}")


def git_checker(env: dict[str, str]):
    def check(folder: Path) -> None:
        check_bumped(folder)
        if git(folder, env, "tag", "--list", f"v{NEXT_MINOR}") != f"v{NEXT_MINOR}\n":
            raise RuntimeError(f"{folder}: no tag v{NEXT_MINOR}")
        if git(folder, env, "status", "--porcelain", "--untracked-files=no"):
            raise RuntimeError(f"{folder}: the bump's changes are not all committed")

    return check


def command_paths(sample: Path, root: Path) -> tuple[list[CommandPath], list[str]]:
    """The paths to time, and a note for each left out."""
    script = str(Path(sys.executable).with_name("quenlit"))
    env = isolated_git_environment(root)
    project = root / "project"
    shutil.copytree(sample, project)
    repository = root / "repository"
    shutil.copytree(sample, repository)
    git(repository, env, "init", "--quiet", "--initial-branch=main")
    git(repository, env, "add", "--all")
    git(repository, env, "commit", "--quiet", "--message", "sample-app")
    # The repository beside a bare one it pushes to, both copied for every run.
    pushing = root / "pushing"
    shutil.copytree(repository, pushing / "app")
    git(pushing, env, "init", "--quiet", "--bare", "--initial-branch=main", "origin.git")
    git(pushing / "app", env, "remote", "add", "origin", "../origin.git")
    git(pushing / "app", env, "push", "--quiet", "--set-upstream", "origin", "main")
    hooked = root / "hooked"
    shutil.copytree(repository, hooked)
    config = hooked / "pyproject.toml"
    config.write_text(
        config.read_text().replace("[tool.bumpversion]\n", '[tool.bumpversion]\nbefore_commit = [["true"]]\n')
    )
    git(hooked, env, "commit", "--quiet", "--all", "--message", "A hook")

    def path(label, args, floor, stdout, template=None, check=None, inside=""):
        where = {
            kind: fixed(project) if template is None else FreshCopies(template, root, f"{kind}-{len(paths)}", inside)
            for kind in ("command", "floor")
        }
        return CommandPath(
            label,
            Command([script, *args], where["command"], stdout, env),
            Command(["-c", floor], where["floor"], stdout, env),
            check,
        )

    paths: list[CommandPath] = []
    version_text = f"quenlit {quenlit.__version__}\n"
    paths.append(path("quenlit --version", ["--version"], f"print({version_text.rstrip()!r})", version_text))
    paths.append(
        path(
            "quenlit show",
            ["show"],
            _ARGUMENTS
            + (
                "import tomllib\n"
                "with open('pyproject.toml', 'rb') as file:\n"
                "    print(tomllib.load(file)['project']['version'])\n"
            ),
            f"{CURRENT_VERSION}\n",
        )
    )
    paths.append(
        path(
            "quenlit show minor",
            ["show", "minor"],
            _ARGUMENTS
            + (
                "import tomllib\n"
                "from quenlit.version_managment import VersionManager\n"
                "with open('pyproject.toml', 'rb') as file:\n"
                "    version = tomllib.load(file)['project']['version']\n"
                "print(VersionManager.resolve_new_version(version, 'minor'))\n"
            ),
            f"{NEXT_MINOR}\n",
        )
    )
    bumped = f"{NEXT_MINOR}\n"
    paths.append(path("quenlit minor --dry-run", ["minor", "--dry-run"], _PLAN + _DIFF + _PRINT_NEW, bumped))
    paths.append(path("quenlit check", ["check"], _CHECK, ""))
    paths.append(
        path("quenlit minor", ["minor"], _PLAN + _WRITE + _REMOVE_RECORD + _PRINT_NEW, bumped, sample, check_bumped)
    )
    locked = root / "locked"
    shutil.copytree(sample, locked)
    write_large_lock(locked)
    paths.append(
        path(
            "quenlit minor, 1.4 MB uv.lock",
            ["minor"],
            _PLAN + _LOCK + _WRITE + _REMOVE_RECORD + _PRINT_NEW,
            bumped,
            locked,
            check_lock_bumped,
        )
    )
    left_out = []
    if importlib.util.find_spec("quenlit.git") is None:
        left_out.append("quenlit minor --commit --tag: not measured, this build has no quenlit.git yet")
    else:
        paths.append(
            path(
                "quenlit minor --commit --tag",
                ["minor", "--commit", "--tag"],
                _PLAN + _WRITE + _GIT + _REMOVE_RECORD + _PRINT_NEW,
                bumped,
                repository,
                git_checker(env),
            )
        )
        paths.append(
            path(
                "quenlit minor --commit --tag --push",
                ["minor", "--commit", "--tag", "--push"],
                _PLAN + _WRITE + _GIT_BEGIN + _COMMIT_TAG + _PUSH + _GIT_END + _REMOVE_RECORD + _PRINT_NEW,
                bumped,
                pushing,
                git_checker(env),
                inside="app",
            )
        )
        paths.append(
            path(
                "quenlit minor --commit --tag, one hook",
                ["minor", "--commit", "--tag"],
                _PLAN + _WRITE + _GIT_BEGIN + _HOOK + _COMMIT_TAG + _GIT_END + _REMOVE_RECORD + _PRINT_NEW,
                bumped,
                hooked,
                git_checker(env),
            )
        )
    return paths, left_out


def command_table(sample: Path, root: Path) -> None:
    paths, left_out = command_paths(sample, root)
    for entry in paths:
        if entry.check is not None:
            for command in (entry.command, entry.floor):
                command.run()
                entry.check(command.folder.working)
    project = paths[0].command.folder()
    commands = {"python -c pass": Command(["-c", "pass"], fixed(project), "", paths[0].command.env)}
    for entry in paths:
        commands[entry.label] = entry.command
        commands[entry.label, "floor"] = entry.floor
    medians = median_seconds(commands, COMMAND_RUNS)

    bare = medians["python -c pass"]
    dry_run = medians["quenlit minor --dry-run"]
    rows = [["python -c pass", bare * 1e3, 1.0, None, None, None, None, None]]
    for entry in paths:
        seconds, floor = medians[entry.label], medians[entry.label, "floor"]
        ratio = seconds / floor
        goals = ["<= 1.1 x floor: " + record_goal(f"{entry.label}: at most 1.1 times its floor", ratio <= 1.1)]
        if entry.label == "quenlit show":
            goals.append(
                "<= 0.6 x dry run: "
                + record_goal("quenlit show: at most 0.6 times a dry run", seconds / dry_run <= 0.6)
            )
        if entry.label == "quenlit check":
            goals.append(
                "<= 1 x dry run: " + record_goal("quenlit check: no slower than a dry run", seconds / dry_run <= 1)
            )
        if entry.label == "quenlit --version":
            goals.append(
                "<= 2 x pass: " + record_goal("quenlit --version: at most 2 times python -c pass", seconds / bare <= 2)
            )
        rows.append(
            [
                entry.label,
                seconds * 1e3,
                seconds / bare,
                floor * 1e3,
                floor / bare,
                ratio,
                seconds / dry_run,
                "; ".join(goals),
            ]
        )
    print_table(
        f"Whole command: ms, median of {COMMAND_RUNS} interleaved rounds of fresh processes",
        ["path", "median", "x pass", "floor", "floor x pass", "x floor", "x dry run", "goal"],
        rows,
        [
            "on a copy of examples/sample-project (the bumps on a fresh copy each run, a git repository for",
            f"  --commit --tag, git isolated from any configuration); the files in {root}",
            *FLOOR_NOTES,
            *left_out,
        ],
    )
    importtime_tables(paths)


def importtime_tables(paths: list[CommandPath]) -> None:
    top_rows, summary_rows = [], []
    for entry in paths:
        path_times = import_times(entry.command, IMPORTTIME_RUNS)
        floor_times = import_times(entry.floor, IMPORTTIME_RUNS)
        top = sorted(path_times.items(), key=lambda item: item[1][0], reverse=True)[:IMPORTTIME_TOP]
        for rank, (name, (self_us, cumulative_us)) in enumerate(top):
            top_rows.append(
                [entry.label if rank == 0 else "", name, self_us, cumulative_us, "yes" if name in floor_times else "no"]
            )
        beyond = sorted(
            ((times[0], name) for name, times in path_times.items() if name not in floor_times), reverse=True
        )
        summary_rows.append(
            [
                entry.label,
                sum(s for s, _ in path_times.values()),
                sum(s for s, _ in floor_times.values()),
                sum(s for s, _ in beyond),
                len(beyond),
                ", ".join(f"{name} {self_us:.0f}" for self_us, name in beyond[:6]),
            ]
        )
    print_table(
        f"Import time of each path: its {IMPORTTIME_TOP} largest self times (-X importtime, median of "
        f"{IMPORTTIME_RUNS} runs, us)",
        ["path", "module", "self", "cumulative", "in floor"],
        top_rows,
    )
    print_table(
        "Import time of each path against its floor: sums of self times (us)",
        ["path", "path", "floor", "beyond floor", "modules beyond", "largest beyond the floor (self us)"],
        summary_rows,
    )
