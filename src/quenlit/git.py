"""Committing and tagging a bump with the ``git`` executable.

`prepare` checks everything git needs before the bump writes a file, and returns a `GitStep`.
The transaction replaces the files, calls `GitStep.run`, and calls `GitStep.undo` when anything
fails or a signal arrives. The repository in each state of a step:

- prepared: unchanged; `undo` does nothing.
- running: `run` saved HEAD and the index before its first command; each command changes one
  thing (the index, the branch, a tag), and git makes each change atomically.
- run: the commit holds exactly the changed files, and the annotated tag points at it.

From running or run, `undo` deletes the tag this step made, moves the branch back (or removes it
again after a first commit), and writes the saved index back: the repository is as it began. A
SIGKILL leaves whatever the last git command finished, since nothing here is half-written.

A tag is made only with the bump's commit: on the commit before the bump it would give the new
version's name to files that still carry the old one.
"""

import os
import signal
import subprocess

from quenlit.errors import BumpError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable
    from pathlib import Path

DEFAULT_TAG_NAME = "v{new_version}"
DEFAULT_MESSAGE = "Bump version: {current_version} → {new_version}"

# Listed file names are paths, never patterns.
_LITERAL = "--literal-pathspecs"


class GitRequest:
    """What git should do after a bump; the templates take `current_version` and `new_version`."""

    __slots__ = ("commit", "tag", "tag_name", "message", "allow_dirty")

    def __init__(
        self,
        commit: bool = False,
        tag: bool = False,
        tag_name: str = DEFAULT_TAG_NAME,
        message: str = DEFAULT_MESSAGE,
        allow_dirty: bool = False,
    ) -> None:
        self.commit = commit
        self.tag = tag
        self.tag_name = tag_name
        self.message = message
        self.allow_dirty = allow_dirty


class _Git:
    """Runs git in the project folder, with the user's environment."""

    def __init__(self, project_dir: "Path") -> None:
        self.cwd = os.path.realpath(project_dir)
        # git reads these relative to the folder it starts in, which is the user's, not ours.
        self.env = dict(os.environ)
        for name in ("GIT_DIR", "GIT_WORK_TREE"):
            if self.env.get(name):
                self.env[name] = os.path.abspath(self.env[name])

    def __call__(self, *args: str) -> "subprocess.CompletedProcess[bytes]":
        return subprocess.run(
            ("git", *args),
            cwd=self.cwd,
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
        )

    def value(self, *args: str) -> "str | None":
        """The output of a query, or None when git answers no (as `rev-parse -q --verify` does)."""
        result = self(*args)
        return os.fsdecode(result.stdout.rstrip(b"\n")) if result.returncode == 0 else None


def _reason(result: "subprocess.CompletedProcess[bytes]") -> "list[str]":
    """git's own words for a failure: its fatal and error lines first, then the last few others (a hook's)."""
    if result.returncode < 0:
        return [f"killed by {signal.Signals(-result.returncode).name}"]
    output = result.stderr or result.stdout
    lines = [line.strip() for line in output.decode("utf-8", "replace").splitlines() if line.strip()]
    errors = [line.split(":", 1)[1].strip() for line in lines if line.startswith(("fatal:", "error:"))]
    others = [line for line in lines if not line.startswith(("fatal:", "error:", "hint:"))]
    return errors + others[-5:] or [f"exit status {result.returncode}"]


def _render(setting: str, template: str, values: "dict[str, str]", problems: "list[str]") -> "str | None":
    import string

    try:
        for _, field, _, _ in string.Formatter().parse(template):
            if field is not None and field not in values:
                raise KeyError(field)
        # Still raises KeyError for a field nested in a format spec.
        return template.format_map(values)
    except KeyError as error:
        problems.append(
            f"{setting} {template!r}: unknown field {{{error.args[0]}}}; the fields are {{current_version}} "
            "and {new_version}"
        )
    except ValueError as error:
        # A stray brace (a brace itself is written {{ or }}), or a bad format spec.
        problems.append(f"{setting} {template!r}: {error}")
    return None


def prepare(
    project_dir: "Path",
    request: GitRequest,
    current_version: str,
    new_version: str,
    changed_files: "Iterable[Path]",
) -> "GitStep":
    """Check everything the commit and the tag need, before any file is written.

    Raises `BumpError` listing every problem found. `changed_files` are the files the bump will
    replace; the commit holds exactly them.
    """
    git = _Git(project_dir)
    if not (request.commit or request.tag):
        return GitStep(git, None, None, [])
    problems: list[str] = []
    if request.tag and not request.commit:
        problems.append("tag without commit: the tag must point at the bump's commit, so tagging needs committing too")
    changed_files = list(changed_files)
    if not changed_files:
        # git commit --only with no path would commit whatever is staged.
        problems.append("no changed file to commit")
    values = {"current_version": current_version, "new_version": new_version}
    message = _render("message", request.message, values, problems)
    if message is not None and not message.strip():
        problems.append(f"message {request.message!r}: gives an empty commit message")
    tag_name = _render("tag_name", request.tag_name, values, problems) if request.tag else None
    paths: list[str] = []
    try:
        paths = _inspect(git, request, tag_name, changed_files, problems)
    except OSError as error:
        problems.append(f"git: cannot run the git executable: {error.strerror or error}")
    if problems:
        raise BumpError(*problems)
    return GitStep(git, message, tag_name, paths)


def _inspect(
    git: _Git, request: GitRequest, tag_name: "str | None", changed_files: "list[Path]", problems: "list[str]"
) -> "list[str]":
    """Check the repository; returns the changed files as paths from the project folder."""
    if tag_name is not None:
        refused = tag_name.startswith("-") or git("check-ref-format", f"refs/tags/{tag_name}").returncode
        if refused:
            problems.append(f"tag_name: git refuses {tag_name!r} as a tag name")
            tag_name = None
    found = git("rev-parse", "--show-toplevel")
    if found.returncode:
        problems.append(f"{git.cwd}: no git repository to commit to ({_reason(found)[0]})")
        return []
    top = os.fsdecode(found.stdout.rstrip(b"\n"))

    paths, names = [], []
    for file in changed_files:
        resolved = os.path.realpath(file)
        if os.path.commonpath([resolved, top]) != top:
            problems.append(f"{file}: outside the repository at {top}, so the commit cannot hold it")
            continue
        paths.append(os.path.relpath(resolved, git.cwd))
        names.append(os.path.relpath(resolved, top).replace(os.sep, "/"))
    if paths:
        listed = git(
            _LITERAL, "ls-files", "-z", "--full-name", "--cached", "--others", "--exclude-standard", "--", *paths
        )
        known = set(os.fsdecode(listed.stdout).split("\0"))
        problems.extend(
            f"{name}: ignored by git and not tracked, so the commit cannot hold it; track it (git add -f) "
            "or stop listing it"
            for name in names
            if name not in known
        )

    for identity in ("GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"):
        asked = git("var", identity)
        if asked.returncode:
            problems.append(f"git does not know who commits: {_reason(asked)[0]}; set user.name and user.email")
            break

    if not request.allow_dirty:
        dirty = _tracked_changes(git)
        if dirty:
            shown = ", ".join(dirty[:10]) + (f" and {len(dirty) - 10} more" if len(dirty) > 10 else "")
            problems.append(
                f"uncommitted changes in {shown}: commit or stash them first, or pass --allow-dirty"
            )

    if tag_name is not None and git("rev-parse", "-q", "--verify", f"refs/tags/{tag_name}").returncode == 0:
        problems.append(f"tag_name: the tag {tag_name} exists already")
    return paths


def _tracked_changes(git: _Git) -> "list[str]":
    """Tracked files changed in the index or the work tree, from the repository's top."""
    # Without optional locks, status leaves the index alone instead of refreshing it.
    status = git("--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=no").stdout
    entries = iter(os.fsdecode(status).split("\0"))
    changed = []
    for entry in entries:
        if entry:
            changed.append(entry[3:])
            if "R" in entry[:2] or "C" in entry[:2]:
                next(entries)  # a rename's or a copy's source
    return changed


class GitStep:
    """The commit and tag of one bump: `commands` to show, `run` to make them, `undo` to take them back."""

    def __init__(self, git: _Git, message: "str | None", tag_name: "str | None", paths: "list[str]") -> None:
        self._git = git
        self.message = message
        self.tag_name = tag_name
        self._paths = paths
        # Set when run() starts: (HEAD's ref, its commit or None when unborn, index path, index bytes
        # or None when there was none, index mode).
        self._saved: "tuple[str, str | None, str, bytes | None, int] | None" = None
        self._committing = False
        self._commit: "str | None" = None

    def commands(self) -> "list[list[str]]":
        """The git argument lists `run` runs, in order."""
        if self.message is None:
            return []
        commands = [
            ["git", _LITERAL, "add", "--", *self._paths],
            # --only leaves out whatever else is staged, and keeps it staged.
            ["git", _LITERAL, "commit", "--only", "--quiet", "--message", self.message, "--", *self._paths],
        ]
        if self.tag_name is not None:
            commands.append(["git", "tag", "--annotate", "--message", self.message, "--", self.tag_name, "HEAD"])
        return commands

    def run(self, checkpoint: "Callable[[], object]") -> None:
        """Stage the changed files, commit them and tag the commit, calling `checkpoint` between commands.

        Raises `BumpError` with git's reason when a command fails; `undo` then takes back what ran.
        """
        commands = self.commands()
        if not commands:
            return
        self._saved = self._save()
        for command in commands:
            subcommand = next(arg for arg in command[1:] if not arg.startswith("-"))
            checkpoint()
            self._committing = self._committing or subcommand == "commit"
            result = self._git(*command[1:])
            if result.returncode:
                # A signal that reached git as well is reported as the interruption it was.
                checkpoint()
                first, *rest = _reason(result)
                raise BumpError(f"git {subcommand} failed: {first}", *rest)
        checkpoint()

    def _save(self) -> "tuple[str, str | None, str, bytes | None, int]":
        ref = self._git.value("symbolic-ref", "-q", "HEAD") or "HEAD"
        head = self._git.value("rev-parse", "-q", "--verify", "HEAD^{commit}")
        located = self._git("rev-parse", "--git-path", "index")
        if located.returncode:
            raise BumpError(f"git rev-parse failed: {_reason(located)[0]}")
        index = os.path.join(self._git.cwd, os.fsdecode(located.stdout.rstrip(b"\n")))
        try:
            with open(index, "rb") as file:
                return ref, head, index, file.read(), os.fstat(file.fileno()).st_mode & 0o7777
        except FileNotFoundError:
            return ref, head, index, None, 0o666
        except OSError as error:
            raise BumpError(f"{index}: cannot read git's index: {error.strerror}") from error

    def undo(self) -> None:
        """Take back what `run` did, however far it got; doing it again changes nothing.

        Raises `BumpError` naming what could not be taken back.
        """
        if self._saved is None:
            return
        ref, head, index, data, mode = self._saved
        problems: list[str] = []
        if self._committing and self._commit is None:
            # Where the ref moved on to, once the commit command started, is the bump's commit.
            current = self._git.value("rev-parse", "-q", "--verify", ref)
            self._commit = None if current == head else current
        if self._commit is not None:
            if self.tag_name is not None:
                self._delete_tag(self._commit, problems)
            if self._git.value("rev-parse", "-q", "--verify", ref) == self._commit:
                back = ["-d", ref, self._commit] if head is None else [ref, head, self._commit]
                moved = self._git("update-ref", "--no-deref", "-m", "quenlit: undo the bump", *back)
                if moved.returncode:
                    problems.append(f"{ref}: could not be put back: {_reason(moved)[0]}")
        _restore(index, data, mode, problems)
        if problems:
            raise BumpError(*problems)

    def _delete_tag(self, commit: str, problems: "list[str]") -> None:
        ref = f"refs/tags/{self.tag_name}"
        tag = self._git.value("rev-parse", "-q", "--verify", ref)
        # A tag on any other commit is someone else's, such as one that made our tag fail.
        if tag is None or self._git.value("rev-parse", "-q", "--verify", f"{tag}^{{commit}}") != commit:
            return
        deleted = self._git("update-ref", "-d", ref, tag)
        if deleted.returncode:
            problems.append(f"tag {self.tag_name}: could not be deleted: {_reason(deleted)[0]}")


def _restore(index: str, data: "bytes | None", mode: int, problems: "list[str]") -> None:
    """Put the index back as `data` (None: no index), under git's own lock on it."""
    try:
        with open(index, "rb") as file:
            if file.read() == data:
                return
    except FileNotFoundError:
        if data is None:
            return
    except OSError:
        pass  # writing it back reports what is wrong
    lock = f"{index}.lock"
    try:
        descriptor = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except FileExistsError:
        problems.append(f"{index}: not restored, since {lock} exists (is another git command running?)")
        return
    except OSError as error:
        problems.append(f"{index}: not restored: {error.strerror}")
        return
    try:
        with open(descriptor, "wb") as file:
            if data is not None:
                os.fchmod(file.fileno(), mode)
                file.write(data)
        if data is None:
            os.unlink(index)
            os.unlink(lock)
        else:
            os.replace(lock, index)
    except OSError as error:
        try:
            os.unlink(lock)
        except OSError:
            pass  # the error that got us here matters more
        problems.append(f"{index}: not restored: {error.strerror}")
