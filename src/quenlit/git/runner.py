"""The bottom layer of git: running the ``git`` executable in the project's repository, its
failures in git's own words, and the parsers of its output that more than one layer above reads.

Nothing here imports from above it: the hooks, the private index, the push, the signing check, the
checks before writing (`quenlit.git.checks`) and the step (`quenlit.git.step`) build on it.
"""

import os
import signal
import subprocess
import time

from quenlit import files, progress
from quenlit.errors import BumpError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable

# A commit's or a tag's object name, in either of git's hashes.
OBJECT_NAME = "[0-9a-f]{40}|[0-9a-f]{64}"

# Listed file names are paths, never patterns.
LITERAL = "--literal-pathspecs"

# Set by a git hook, an alias or a tool of the user's, they would point git at another repository,
# index or object store than the project's.
REPOSITORY_VARIABLES = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY")


class Git:
    """Runs git in the project folder, with the user's environment."""

    def __init__(self, project_dir: "str | os.PathLike[str]") -> None:
        self.cwd = os.path.realpath(project_dir)
        self.top = self.cwd
        env = dict(os.environ)
        # The repository is the one holding the project folder: the bump's files are there, and a
        # recovery after a kill, maybe from another shell, must find the same one again.
        self.ignored = [name for name in REPOSITORY_VARIABLES if env.pop(name, None)]
        self.env = env

    def __call__(
        self, *args: str, index: "str | None" = None, input: "bytes | None" = None, cwd: "str | None" = None
    ) -> "subprocess.CompletedProcess[bytes]":
        stdin = subprocess.DEVNULL if input is None else None
        argv = ("git", *args)
        start = time.monotonic()
        result = subprocess.run(
            argv,
            capture_output=True,
            cwd=cwd or self.cwd,
            env=self.environment(index),
            input=input,
            stdin=stdin,
        )
        progress.ran_git(argv, start)
        return result

    def environment(self, index: "str | None" = None) -> "dict[str, str]":
        """git's environment, for the index `index` where one is given."""
        return self.env if index is None else {**self.env, "GIT_INDEX_FILE": index}

    def run_at_top(self, *args: str, input: "bytes | None" = None) -> "subprocess.CompletedProcess[bytes]":
        """Run git in the repository's top folder, where its paths start."""
        return self(*args, input=input, cwd=self.top)

    def side_by_side(self, commands: "Iterable[tuple[str, ...]]") -> "list[subprocess.CompletedProcess[bytes]]":
        """Run commands that only read at the same time; their results in the same order."""
        started: list[tuple[tuple[str, ...], subprocess.Popen[bytes]]] = []
        start = time.monotonic()
        try:
            for args in commands:
                argv = ("git", *args)
                started.append(
                    (
                        argv,
                        subprocess.Popen(
                            argv,
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            cwd=self.cwd,
                            env=self.env,
                            stdin=subprocess.DEVNULL,
                        ),
                    )
                )
        finally:
            # Each started one is waited for, even when a later one could not start.
            results = []
            for argv, process in started:
                stdout, stderr = process.communicate()
                progress.ran_git(argv, start)
                results.append(subprocess.CompletedProcess(argv, process.returncode, stdout, stderr))
        return results

    def value(self, *args: str) -> "str | None":
        """The output of a query, or None when git answers no (as `rev-parse -q --verify` does)."""
        result = self(*args)
        return os.fsdecode(result.stdout.rstrip(b"\n")) if result.returncode == 0 else None


def reason(result: "subprocess.CompletedProcess[bytes]") -> "list[str]":
    """git's own words for a failure: its fatal and error lines first, then the last few others (a hook's)."""
    if result.returncode < 0:
        return [f"killed by {signal.Signals(-result.returncode).name}"]
    output = result.stderr or result.stdout
    # A git hook that runs quenlit speaks with our prefix, which the line relaying it has already.
    lines = [line.strip().removeprefix("quenlit:").lstrip() for line in output.decode("utf-8", "replace").splitlines()]
    lines = [line for line in lines if line]
    errors = [line.split(":", 1)[1].strip() for line in lines if line.startswith(("fatal:", "error:"))]
    others = [line for line in lines if not line.startswith(("fatal:", "error:", "hint:"))]
    return errors + others[-5:] or [f"exit status {result.returncode}"]


def status_query(untracked: bool) -> "tuple[str, ...]":
    # Without optional locks, status leaves the index alone instead of refreshing it.
    untracked_option = "--untracked-files=all" if untracked else "--untracked-files=no"
    return ("--no-optional-locks", "status", "--porcelain=v1", "-z", untracked_option)


def read_status(result: "subprocess.CompletedProcess[bytes]") -> "dict[str, str]":
    """Each path git's status lists, from the repository's top, with its two-letter code; our own
    temporary files, backups and record left out."""
    if result.returncode:
        raise BumpError(f"git status failed: {reason(result)[0]}")
    entries = iter(os.fsdecode(result.stdout).split("\0"))
    status = {}
    for entry in entries:
        if entry:
            code, path = entry[:2], entry[3:]  # XY, a space, the path
            name = os.path.basename(path)
            if not files.is_ours(name) and name != files.RECORD_NAME:
                status[path] = code
            if "R" in code or "C" in code:
                next(entries)  # a rename's or a copy's source
    return status


class GitCommand:
    """One git command of the step: its subcommand and arguments, the index it works on, what it
    reads, and what takes its answer. With `literal_paths`, the paths it names are never patterns."""

    __slots__ = ("subcommand", "args", "index", "input", "then")

    def __init__(
        self,
        subcommand: str,
        *args: str,
        literal_paths: bool = False,
        index: "str | None" = None,
        input: "bytes | Callable[[], bytes] | None" = None,
        then: "Callable[[subprocess.CompletedProcess[bytes]], None] | None" = None,
    ) -> None:
        self.subcommand = subcommand
        self.args = (LITERAL, subcommand, *args) if literal_paths else (subcommand, *args)
        self.index = index
        self.input = input
        self.then = then

    def command_line(self) -> "list[str]":
        prefix = [f"GIT_INDEX_FILE={self.index}"] if self.index else []
        return [*prefix, "git", *self.args]


def read_objects(git: Git, names: "list[str]") -> "dict[str, tuple[str, str, bytes] | None]":
    """Each named object's name, type and content, in one `cat-file --batch`; None for one there is not."""
    result = git("cat-file", "--batch", input="".join(f"{name}\n" for name in names).encode())
    if result.returncode:
        raise BumpError(f"git cat-file failed: {reason(result)[0]}")
    found: "dict[str, tuple[str, str, bytes] | None]" = {}
    output, at = result.stdout, 0
    for name in names:
        end = output.index(b"\n", at)
        fields = output[at:end].split(b" ")
        at = end + 1
        if len(fields) != 3:
            found[name] = None  # missing, or ambiguous
            continue
        size = int(fields[2])
        found[name] = (os.fsdecode(fields[0]), os.fsdecode(fields[1]), output[at : at + size])
        at += size + 1
    return found
