"""Committing and tagging a bump with the ``git`` executable.

`prepare` checks everything git needs before the bump writes a file, and returns a `GitStep`.
The transaction replaces the files, calls `GitStep.run`, and calls `GitStep.undo` when anything
fails or a signal arrives. The repository in each state of a step:

- prepared: unchanged; `undo` does nothing. `prepare` has read where HEAD is.
- running: `run` saved the index before its first command; each command changes one thing (the
  index, the branch, a tag), and git makes each change atomically.
- run: the commit holds exactly the changed files, and the annotated tag points at it.

`begin`, just before `run`, keeps the index's bytes in a file beside it and hands the transaction
what it records, so that after a kill `GitStep.resume` rebuilds the step in a later run, for `undo`
to take it back there; `finish` removes that file once the step is done or undone.

From running or run, `undo` deletes the tag this step made, moves the branch back (or removes it
again after a first commit), and writes the saved index back: the repository is as it began. A
SIGKILL leaves whatever the last git command finished, since nothing here is half-written.

Each git process costs milliseconds, so `prepare` asks its questions in as few queries as git
allows and runs them side by side, and `run` adds to the index only the files git
does not track yet (`commit --only` takes tracked files from the work tree as they are).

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

    def __init__(self, project_dir: "str | os.PathLike[str]") -> None:
        self.cwd = os.path.realpath(project_dir)
        # git reads these relative to the folder it starts in, which is the user's, not ours.
        self.env = dict(os.environ)
        for name in ("GIT_DIR", "GIT_WORK_TREE"):
            if self.env.get(name):
                self.env[name] = os.path.abspath(self.env[name])

    def __call__(self, *args: str) -> "subprocess.CompletedProcess[bytes]":
        return subprocess.run(("git", *args), capture_output=True, cwd=self.cwd, env=self.env, stdin=subprocess.DEVNULL)

    def side_by_side(self, commands: "Iterable[tuple[str, ...]]") -> "list[subprocess.CompletedProcess[bytes]]":
        """Run commands that only read at the same time; their results in the same order."""
        started: list[subprocess.Popen[bytes]] = []
        try:
            for args in commands:
                started.append(
                    subprocess.Popen(
                        ("git", *args),
                        stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE,
                        cwd=self.cwd,
                        env=self.env,
                        stdin=subprocess.DEVNULL,
                    )
                )
        finally:
            # Each started one is waited for, even when a later one could not start.
            results = []
            for process in started:
                stdout, stderr = process.communicate()
                results.append(subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr))
        return results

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
    from quenlit.configuration import TemplateError, render_template
    from quenlit.errors import quote

    try:
        return render_template(template, values)
    except TemplateError as error:
        hint = "; the fields are {current_version} and {new_version}" if error.unknown else ""
        # A stray brace (a brace itself is written {{ or }}), or a bad format spec, in git's own words.
        problems.append(f"{setting} {quote(template)}: {error}{hint}")
    return None


def check_request(
    request: GitRequest, current_version: str, new_version: str, problems: "list[str]"
) -> "tuple[str | None, str | None]":
    """The commit message and tag name a request gives (None where there is none), its problems added.

    What the settings alone decide; the repository is not asked.
    """
    if request.tag and not request.commit:
        problems.append("tag without commit: the tag must point at the bump's commit, so tagging needs committing too")
    values = {"current_version": current_version, "new_version": new_version}
    message = _render("message", request.message, values, problems)
    if message is not None and not message.strip():
        problems.append(f"message {request.message!r}: gives an empty commit message")
    tag_name = _render("tag_name", request.tag_name, values, problems) if request.tag else None
    if tag_name is not None and tag_name.startswith("-"):
        problems.append(f"tag_name: git refuses {tag_name!r} as a tag name")
        tag_name = None
    return message, tag_name


def prepare(
    project_dir: "str | os.PathLike[str]",
    request: GitRequest,
    current_version: str,
    new_version: str,
    changed_files: "Iterable[str | os.PathLike[str]]",
) -> "GitStep":
    """Check everything the commit and the tag need, before any file is written.

    Raises `BumpError` listing every problem found. `changed_files` are the files the bump will
    replace; the commit holds exactly them.
    """
    git = _Git(project_dir)
    if not (request.commit or request.tag):
        return GitStep(git)
    problems: list[str] = []
    message, tag_name = check_request(request, current_version, new_version, problems)
    changed_files = list(changed_files)
    if not changed_files:
        # git commit --only with no path would commit whatever is staged.
        problems.append("no changed file to commit")
    step = GitStep(git)
    try:
        step = _inspect(git, request, message, tag_name, changed_files, problems)
    except OSError as error:
        problems.append(f"git: cannot run the git executable: {error.strerror or error}")
    if problems:
        raise BumpError(*problems)
    return step


def _inspect(
    git: _Git,
    request: GitRequest,
    message: "str | None",
    tag_name: "str | None",
    changed_files: "list[str | os.PathLike[str]]",
    problems: "list[str]",
) -> "GitStep":
    """Check the repository, with every question asked at once."""
    resolved = [os.path.realpath(file) for file in changed_files]
    paths = [os.path.relpath(file, git.cwd) for file in resolved]
    # --revs-only leaves out HEAD when it is unborn, where git would stop at it otherwise.
    locate: tuple[str, ...] = ("rev-parse", "--show-toplevel", "--git-path", "index", "--revs-only", "HEAD")
    if tag_name is not None:
        # A bad name can make the lookup answer nonsense; check-ref-format tells, and then it is not read.
        locate += ("--verify", "-q", "--symbolic-full-name", f"refs/tags/{tag_name}")
    # The slowest start first: status reads every tracked file's metadata, ls-files the ignore rules.
    queries: dict[str, tuple[str, ...]] = {}
    if not request.allow_dirty:
        # Without optional locks, status leaves the index alone instead of refreshing it.
        queries["status"] = ("--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=no")
    if paths:
        queries["listed"] = _listing(paths)
    queries["located"] = locate
    # git var answers for one identity at a time, and only that way checks it as commit and tag do.
    queries["author"] = ("var", "GIT_AUTHOR_IDENT")
    queries["committer"] = ("var", "GIT_COMMITTER_IDENT")
    if tag_name is not None:
        queries["tag name"] = ("check-ref-format", f"refs/tags/{tag_name}")
    answers = dict(zip(queries, git.side_by_side(queries.values()), strict=True))

    if tag_name is not None and answers["tag name"].returncode:
        problems.append(f"tag_name: git refuses {tag_name!r} as a tag name")
        tag_name = None
    located = answers["located"]
    # A line for each answer; HEAD's commit and the tag's name are left out where there is none.
    top, *lines = os.fsdecode(located.stdout).split("\n")[:-1] or [""]
    if not lines:
        problems.append(f"{git.cwd}: no git repository to commit to ({_reason(located)[0]})")
        return GitStep(git)
    index, *found = lines
    tag_found = tag_name is not None and found[-1:] == [f"refs/tags/{tag_name}"]
    head = found[0] if len(found) > tag_found else None

    names, inside = {}, []
    for file, path, real in zip(changed_files, paths, resolved, strict=True):
        if os.path.commonpath([real, top]) != top:
            problems.append(f"{file}: outside the repository at {top}, so the commit cannot hold it")
        else:
            names[path] = os.path.relpath(real, top).replace(os.sep, "/")
            inside.append(path)
    untracked = []
    if inside:
        listed = answers["listed"]
        if len(inside) < len(paths):
            # git lists nothing when a path is outside the repository.
            [listed] = git.side_by_side([_listing(inside)])
        if listed.returncode:
            problems.append(f"git ls-files failed: {_reason(listed)[0]}")
        marks = dict(entry.split(" ", 1)[::-1] for entry in os.fsdecode(listed.stdout).split("\0") if entry)
        for path in inside:
            if names[path] not in marks:
                problems.append(
                    f"{names[path]}: ignored by git and not tracked, so the commit cannot hold it; track it "
                    "(git add -f) or stop listing it"
                )
            elif marks[names[path]] == "?":
                untracked.append(path)

    for identity in ("author", "committer"):
        if answers[identity].returncode:
            problems.append(
                f"git does not know who commits: {_reason(answers[identity])[0]}; set user.name and user.email"
            )
            break

    dirty = _tracked_changes(answers["status"].stdout) if "status" in answers else []
    if dirty:
        shown = ", ".join(dirty[:10]) + (f" and {len(dirty) - 10} more" if len(dirty) > 10 else "")
        problems.append(f"uncommitted changes in {shown}: commit or stash them first, or pass --allow-dirty")

    if tag_found:
        problems.append(f"tag_name: the tag {tag_name} exists already")
    return GitStep(git, message, tag_name, tuple(inside), tuple(untracked), head, os.path.join(git.cwd, index))


def _listing(paths: "list[str]") -> "tuple[str, ...]":
    """ls-files marking each path git knows: H (and the like) when tracked, ? when not yet."""
    return (_LITERAL, "ls-files", "-z", "-t", "--full-name", "--cached", "--others", "--exclude-standard", "--", *paths)


def _tracked_changes(status: bytes) -> "list[str]":
    """Tracked files changed in the index or the work tree, from the repository's top."""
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

    def __init__(
        self,
        git: _Git,
        message: "str | None" = None,
        tag_name: "str | None" = None,
        paths: "tuple[str, ...]" = (),
        untracked: "tuple[str, ...]" = (),
        head: "str | None" = None,
        index: str = "",
    ) -> None:
        self._git = git
        self.message = message
        self.tag_name = tag_name
        self._paths = paths
        self._untracked = untracked
        self._head = head  # HEAD's commit as prepare found it, None when unborn
        self._index = index
        # Set when run() starts: the index's bytes (None when there was none) and mode.
        self._saved: "tuple[bytes | None, int] | None" = None
        self._committing = False
        self._commit: "str | None" = None
        self._index_backup: "str | None" = None
        # Resumed after a kill: HEAD is taken back only from a commit that carries the bump's message.
        self._resumed = False

    def commands(self) -> "list[list[str]]":
        """The git argument lists `run` runs, in order."""
        if self.message is None:
            return []
        commands = [
            # --only leaves out whatever else is staged, and keeps it staged.
            ["git", _LITERAL, "commit", "--only", "--quiet", "--message", self.message, "--", *self._paths],
        ]
        if self._untracked:
            commands.insert(0, ["git", _LITERAL, "add", "--", *self._untracked])
        if self.tag_name is not None:
            commands.append(["git", "tag", "--annotate", "--message", self.message, "--", self.tag_name, "HEAD"])
        return commands

    def run(self, checkpoint: "Callable[[], object]") -> None:
        """Stage the untracked changed files, commit them all and tag the commit, calling `checkpoint` between
        commands.

        Raises `BumpError` with git's reason when a command fails; `undo` then takes back what ran.
        """
        commands = self.commands()
        if not commands:
            return
        if self._saved is None:
            self._saved = _read_index(self._index)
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

    def begin(self, announce: "Callable[[dict[str, object]], object]") -> None:
        """Keep the index's bytes on disk beside it, so that a later run can take the step back after a kill
        (`resume`); `announce` is given what that run needs before anything is written. Call before `run`."""
        self._saved = _read_index(self._index)
        folder, name = os.path.split(self._index)
        self._index_backup = os.path.join(folder, f"{name}.quenlit-{os.urandom(6).hex()}.bak")
        announce(
            {
                "project": self._git.cwd,
                "message": self.message,
                "tag_name": self.tag_name,
                "paths": list(self._paths),
                "head": self._head,
                "index": self._index,
                "index_backup": self._index_backup,
                "index_mode": self._saved[1],
                "had_index": self._saved[0] is not None,
            }
        )
        if self._saved[0] is not None:
            try:
                # git replaces its index by a rename, so a second link keeps the old bytes.
                os.link(self._index, self._index_backup)
            except OSError:
                with open(self._index_backup, "xb") as file:
                    file.write(self._saved[0])
                    os.fsync(file.fileno())

    @classmethod
    def resume(cls, project_dir: str, state: "dict[str, object]") -> "GitStep":
        """The step that a killed bump of `project_dir` had begun, as `begin` described it, ready to `undo`
        and `finish`. Raises BumpError for a description that no step of this project's began."""
        import re

        git = _Git(project_dir)
        index = git.value("rev-parse", "--git-path", "index")
        index = os.path.join(git.cwd, index) if index is not None else None
        backup = state.get("index_backup")
        texts = [state.get(key) for key in ("message", "tag_name", "head")]
        paths = state.get("paths")
        if not (
            state.get("project") == git.cwd
            and index is not None
            and state.get("index") == index
            and isinstance(backup, str)
            and re.fullmatch(rf"{re.escape(index)}\.quenlit-[0-9a-f]{{12}}\.bak", backup)
            and all(text is None or isinstance(text, str) for text in texts)
            and isinstance(paths, list)
            and all(isinstance(path, str) for path in paths)
            and type(state.get("index_mode")) is int
        ):
            raise BumpError(
                "the interrupted bump's record describes a git step that no bump of this repository began; "
                "check the record, then remove it if no bump was interrupted"
            )
        message, tag_name, head = texts
        step = cls(git, message, tag_name, tuple(paths), (), head, index)  # type: ignore[arg-type]
        step._index_backup = backup
        try:
            with open(backup, "rb") as file:
                data: "bytes | None" = file.read()
        except FileNotFoundError:
            data = None  # never made, or already written back before it went
        if data is not None or not state.get("had_index"):
            step._saved = (data, int(state["index_mode"]) & 0o7777)  # type: ignore[call-overload]
        step._committing = True
        step._resumed = True
        return step

    def finish(self) -> None:
        """Remove the index's copy that `begin` kept, once the step is done or undone."""
        if self._index_backup is not None:
            try:
                os.unlink(self._index_backup)
            except FileNotFoundError:
                pass

    def undo(self) -> None:
        """Take back what `run` did, however far it got; doing it again changes nothing.

        Raises `BumpError` naming what could not be taken back.
        """
        if self._saved is None and not self._resumed:
            return
        problems: list[str] = []
        if self._committing:
            # Where HEAD moved on to, once the commit command started, is the bump's commit.
            current = self._git.value("rev-parse", "-q", "--verify", "HEAD")
            if self._commit is None and current != self._head:
                self._commit = current
            if self._commit is not None:
                if self.tag_name is not None:
                    self._delete_tag(self._commit, problems)
                if current == self._commit:
                    self._move_back(current, problems)
        if self._saved is not None:
            _restore(self._index, *self._saved, problems)
        if problems:
            raise BumpError(*problems)

    def _move_back(self, commit: str, problems: "list[str]") -> None:
        # HEAD was read before the files were written: a commit someone made since then sits
        # between it and ours, and moving back would drop it too.
        shown = self._git.value("show", "--no-patch", "--format=%P%n%B", commit) or ""
        parents, _, message = shown.partition("\n")
        if self._resumed and message.rstrip("\n") != (self.message or "").rstrip("\n"):
            return  # not the bump's commit: the killed bump never made one
        if (parents or None) != self._head:
            problems.append(f"HEAD: another commit came before the bump's {commit[:12]}, which was left in place")
            return
        # Through HEAD, so that the branch it names moves (or goes again after a first commit).
        back = ["-d", "HEAD", commit] if self._head is None else ["HEAD", self._head, commit]
        moved = self._git("update-ref", "-m", "quenlit: undo the bump", *back)
        if moved.returncode:
            problems.append(f"HEAD: could not be put back: {_reason(moved)[0]}")

    def _delete_tag(self, commit: str, problems: "list[str]") -> None:
        ref = f"refs/tags/{self.tag_name}"
        # The -- keeps a file of the same name from making git ask which was meant; it is echoed last.
        found = self._git.value("rev-parse", ref, f"{ref}^{{commit}}", "--")
        if found is None:
            return
        tag, tagged, _ = found.split("\n")
        # A tag on any other commit is someone else's, such as one that made our tag fail.
        if tagged != commit:
            return
        deleted = self._git("update-ref", "-d", ref, tag)
        if deleted.returncode:
            problems.append(f"tag {self.tag_name}: could not be deleted: {_reason(deleted)[0]}")


def _read_index(index: str) -> "tuple[bytes | None, int]":
    try:
        with open(index, "rb") as file:
            return file.read(), os.fstat(file.fileno()).st_mode & 0o7777
    except FileNotFoundError:
        return None, 0o666
    except OSError as error:
        raise BumpError(f"{index}: cannot read git's index: {error.strerror}") from error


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
