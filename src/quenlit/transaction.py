"""A bump as one transaction: plan it whole, then commit it whole or not at all.

`bump` holds the project's lock throughout, and goes through these states. What a kill leaves on
disk in each:

- waiting: blocked on the lock, an flock on the project folder (a rename cannot take it away, and
  closing the descriptor, as any death of the process does, releases it). Nothing is written.
- planned: the class's own `bump_version` has run against collaborators that stage instead of
  writing: every listed file read, every template formatted, every new content computed, all in
  memory. Nothing is written. A dry run ends here, and so does a plan that found any problem.
- committing: each changed file is written to a temporary file beside it and synced, each original
  is hard-linked to a backup, the temporary files are renamed over the originals, then git commits
  and tags. A kill, SIGKILL included, leaves every file wholly old or wholly new, beside temporary
  files and backups that the next run removes once it holds the lock. SIGINT and SIGTERM are held
  back until the next step boundary, and then roll back.
- rolled back: a failed write or rename, a refused git step or a signal: git is undone, every
  replaced file is renamed back from its backup, and the temporary files are removed. The project
  is as it began.
- committed: the backups are removed, the lock released, and the class's records reach the user.
"""

import contextlib
import contextvars
import logging
import os
import stat
import threading
import time

from quenlit import files, utils, versions
from quenlit import version_managment as native
from quenlit.errors import BumpError, Interrupted
from quenlit.project import display_path, find_config, version_of

TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal
    from collections.abc import Callable, Iterator, Mapping
    from types import FrameType

    from quenlit.git import GitStep
    from quenlit.words import BumpType, PrereleaseType

log = logging.getLogger("quenlit")

BUMPVERSION_KEYS = ("file", "commit", "tag", "tag_name", "message")
ENTRY_KEYS = ("filename", "search", "replace")
# What other tools keep under [tool.bumpversion], with what we read in its place.
FOREIGN_KEYS = {"files": "[[tool.bumpversion.file]]", "current_version": "project.version"}


class FileChange:
    """One file a bump rewrites: its real path, its name within the project, and both contents."""

    # A plain class: a dataclass would cost a bump more start-up than its whole plan.
    __slots__ = ("path", "name", "before", "after")

    def __init__(self, path: str, name: str, before: bytes, after: bytes) -> None:
        self.path = path
        self.name = name
        self.before = before
        self.after = after

    def __repr__(self) -> str:
        return f"FileChange({self.name!r}, {len(self.before)} to {len(self.after)} bytes)"

    @property
    def diff(self) -> str:
        """The change as a unified diff, line endings as they are in the file."""
        import difflib

        before = self.before.decode("utf-8").splitlines(keepends=True)
        after = self.after.decode("utf-8").splitlines(keepends=True)
        # difflib's matching grows faster than the file: hand it only the changed region and a
        # margin around it, and number its hunks from where that region starts. A hunk that reaches
        # the edge of the region may lack context the whole file has: widen the margin and retry.
        same_head = len(os.path.commonprefix([before, after]))
        same_tail = len(os.path.commonprefix([before[same_head:][::-1], after[same_head:][::-1]]))
        margin = DIFF_CONTEXT
        while True:
            start = max(same_head - margin, 0)
            cut = max(same_tail - margin, 0)
            old, new = before[start : len(before) - cut], after[start : len(after) - cut]
            lines = list(difflib.unified_diff(old, new, f"a/{self.name}", f"b/{self.name}", n=DIFF_CONTEXT))
            hunks = [_hunk_range(line) for line in lines if line.startswith("@@ -")]
            at_edge = hunks and ((start and hunks[0][0] <= 1) or (cut and sum(hunks[-1]) > len(old)))
            if not at_edge:
                return "".join(_shift_hunk(line, start) for line in lines)
            margin *= 4


DIFF_CONTEXT = 3


def _hunk_range(header: str) -> "tuple[int, int]":
    """(first line, line count) of a hunk's old side, as its header gives them."""
    first, _, count = header[4:].split(" ", 1)[0].partition(",")
    return int(first), int(count or 1)


def _shift_hunk(line: str, offset: int) -> str:
    if not offset or not line.startswith("@@ -"):
        return line
    old, new = line[4:].split(" @@", 1)[0].split(" +")
    return f"@@ -{_shift_range(old, offset)} +{_shift_range(new, offset)} @@\n"


def _shift_range(text: str, offset: int) -> str:
    first, comma, length = text.partition(",")
    return f"{int(first) + offset}{comma}{length}"


class BumpResult:
    """What a bump did, or in a dry run would do."""

    __slots__ = ("current_version", "new_version", "changes", "git_commands", "dry_run")

    def __init__(
        self,
        current_version: str,
        new_version: str,
        changes: "tuple[FileChange, ...]",
        git_commands: "tuple[tuple[str, ...], ...]",
        dry_run: bool,
    ) -> None:
        self.current_version = current_version
        self.new_version = new_version
        self.changes = changes
        self.git_commands = git_commands
        self.dry_run = dry_run

    def __repr__(self) -> str:
        return f"BumpResult({self.current_version!r} to {self.new_version!r}, {len(self.changes)} files, dry_run={self.dry_run})"


def bump(
    version_type: "BumpType | None" = None,
    *,
    new_version: "str | None" = None,
    prerelease_type: "PrereleaseType | None" = None,
    config: "str | os.PathLike[str] | None" = None,
    dry_run: bool = False,
    strict: bool = True,
    allow_outside: bool = False,
    allow_downgrade: bool = False,
    commit: "bool | None" = None,
    tag: "bool | None" = None,
    allow_dirty: bool = False,
    lock_timeout: float = 30.0,
) -> BumpResult:
    """Bump a project's version in pyproject.toml and in the files it lists, all or nothing.

    The new version is `new_version` when given, else what `version_type` ("major", "minor",
    "patch", "alpha", "beta", "rc" or "release") gives after the current one, then
    `prerelease_type` on that ("minor" then "rc": 1.2.3 gives 1.3.0rc1). `config` is the
    pyproject.toml (default: the first one found from the working folder upwards); the files it
    lists are relative to its folder and must stay inside it unless `allow_outside`. A listed
    file that is missing, or lacks its search text, is an error unless `strict` is false, which
    warns and skips as `VersionManager` does. `commit` and `tag` (default: the configuration's)
    commit the changed files and tag that commit.

    Raises BumpError, listing every problem found, with no file changed. Safe to call from several
    threads at once; bumps of the same project, in any process, take turns.
    """
    config_path = os.path.abspath(config) if config is not None else find_config(os.curdir)
    project_dir = os.path.dirname(config_path)
    with _project_lock(project_dir, exclusive=not dry_run, timeout=lock_timeout):
        shown = display_path(config_path)
        manager, current_version = _load(config_path, shown)
        if new_version is not None:
            try:
                target = versions.normalise(new_version)
            except ValueError as error:
                raise BumpError(f"new version: {error}") from None
        elif version_type is not None:
            target = versions.resolve(shown, current_version, version_type, prerelease_type)
        else:
            raise BumpError("no bump type and no new version given")
        if not allow_downgrade:
            versions.check_upgrade(current_version, target)

        settings = _check_configuration(manager.toml_config, shown, current_version, target)
        plan = _Plan(config_path, project_dir, settings.entries, strict=strict, allow_outside=allow_outside)
        if not dry_run:
            _remove_leftovers(plan)
        plan.run(manager, version_type or "", target)
        changes = plan.changes()

        git_step = None
        commit = settings.commit if commit is None else commit
        tag = settings.tag if tag is None else tag
        if commit or tag:
            from quenlit import git

            request = git.GitRequest(commit=commit, tag=tag, allow_dirty=allow_dirty, **settings.templates)
            git_step = git.prepare(
                project_dir,
                request,
                current_version=current_version,
                new_version=target,
                changed_files=[change.path for change in changes],
            )
        git_commands = tuple(tuple(command) for command in git_step.commands()) if git_step else ()
        if not dry_run:
            _commit(changes, git_step)
    _report(plan.records, dry_run)
    return BumpResult(current_version, target, tuple(changes), git_commands, dry_run)


# --- lock -----------------------------------------------------------------------------------------


@contextlib.contextmanager
def _project_lock(folder: str, *, exclusive: bool, timeout: float) -> "Iterator[None]":
    """Hold the project's lock: exclusive for a bump, shared for a dry run that only reads."""
    import fcntl

    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise BumpError(f"{display_path(folder)}: {error.strerror}") from None
    try:
        operation = (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(descriptor, operation)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise BumpError(
                        f"{display_path(folder)}: another bump of this project has been running for over "
                        f"{timeout:g} s; try again once it has ended"
                    ) from None
                time.sleep(0.01)
        yield
    finally:
        os.close(descriptor)


def _remove_leftovers(plan: "_Plan") -> None:
    for folder in plan.folders():
        for path in files.remove_leftovers(folder):
            log.info("Removed %s, left by an interrupted bump", display_path(path))


# --- plan -----------------------------------------------------------------------------------------


def _load(config_path: str, shown: str) -> "tuple[native.VersionManager, str]":
    try:
        manager = native.VersionManager(config_path)
    except OSError as error:
        raise BumpError(f"{shown}: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise BumpError(f"{shown}: not valid UTF-8 ({error.reason} at byte {error.start})") from None
    except ValueError as error:
        from tomlkit.exceptions import ParseError  # loaded by now: the load that failed imported it

        if not isinstance(error, ParseError):
            raise
        raise BumpError(f"{shown}: not valid TOML: {error}") from None
    version_of(manager.toml_config, shown)
    return manager, manager.get_current_version()


class _Entry:
    """A [[tool.bumpversion.file]] entry as the plan sees it: where it is, and what became of it."""

    def __init__(self, label: str, filename: str, old_text: str) -> None:
        self.label = label
        self.filename = filename
        self.old_text = old_text
        self.missing = False
        self.failed = False

    def absence(self) -> str:
        """Why the class skipped this entry with a warning."""
        if self.missing:
            return "file not found"
        if not self.old_text:
            return "the search text is empty, so the entry would change nothing"
        return f"search text {self.old_text!r} not found"


class _Settings:
    def __init__(self) -> None:
        self.entries: list[_Entry] = []
        self.commit = False
        self.tag = False
        self.templates: dict[str, str] = {}  # tag_name and message, where the configuration sets them


def _check_configuration(
    document: "Mapping[str, object]", shown: str, current_version: str, new_version: str
) -> _Settings:
    """Check the [tool.bumpversion] table's shape and templates; raise BumpError naming every fault."""
    settings = _Settings()
    problems = []
    tool = document.get("tool", {})
    bumpversion = tool.get("bumpversion", {}) if isinstance(tool, dict) else None
    if not isinstance(bumpversion, dict):
        raise BumpError(f"{shown}: [tool.bumpversion] must be a table")
    for key in bumpversion:
        if key not in BUMPVERSION_KEYS:
            instead = FOREIGN_KEYS.get(key)
            log.warning(
                "%s: [tool.bumpversion] %s is not read by quenlit%s",
                shown,
                key,
                f"; it reads {instead} instead" if instead else "",
            )
    for key in ("commit", "tag"):
        value = bumpversion.get(key, False)
        if not isinstance(value, bool):
            problems.append(f"{shown}: [tool.bumpversion] {key} must be true or false")
        setattr(settings, key, value is True)
    for key in ("tag_name", "message"):
        value = bumpversion.get(key)
        if isinstance(value, str):
            settings.templates[key] = value
        elif value is not None:
            problems.append(f"{shown}: [tool.bumpversion] {key} must be a string")

    entries = bumpversion.get("file", [])
    if isinstance(entries, dict):
        entries = [entries]
    if not isinstance(entries, list):
        problems.append(
            f"{shown}: [tool.bumpversion] file must be a table or an array of tables ([[tool.bumpversion.file]])"
        )
        entries = []
    for number, entry in enumerate(entries, 1):
        label = f"{shown}: [[tool.bumpversion.file]] entry {number}"
        if not isinstance(entry, dict):
            problems.append(f"{label} must be a table")
            continue
        filename = entry.get("filename")
        if isinstance(filename, str) and filename:
            # A control character in a name must not rewrite the user's terminal line.
            label += f" ({filename})" if filename.isprintable() else f" ({filename!r})"
        else:
            problems.append(f"{label}: filename must be a non-empty string")
        problems.extend(
            f"{label}: unknown key {key!r}; an entry has filename, search and replace"
            for key in entry
            if key not in ENTRY_KEYS
        )
        old_text = _check_template(entry, "search", "current_version", current_version, label, problems)
        _check_template(entry, "replace", "new_version", new_version, label, problems)
        # pyproject.toml itself is the class's to pass over; only ./pyproject.toml and the like are read.
        if isinstance(filename, str) and filename and filename != "pyproject.toml":
            settings.entries.append(_Entry(label, filename, old_text or ""))
    if problems:
        raise BumpError(*problems)
    return settings


def _check_template(
    entry: "Mapping[str, object]", key: str, field: str, value: str, label: str, problems: list[str]
) -> "str | None":
    template = entry.get(key, "{" + field + "}")
    if not isinstance(template, str):
        problems.append(f"{label}: {key} must be a string")
        return None
    try:
        return template.format(**{field: value})
    except KeyError as error:
        reason = f"unknown field {{{error.args[0]}}}"
    except (IndexError, ValueError, AttributeError) as error:
        reason = str(error)
    problems.append(
        f"{label}: {key} template {template!r} is invalid ({reason}); it may use {{{field}}}, and {{{{ for a brace"
    )
    return None


class _Plan:
    """The staged outcome of one bump: new contents by real path, records, problems."""

    def __init__(self, config_path: str, project_dir: str, entries: list[_Entry], *, strict: bool, allow_outside: bool):
        self.config_path = os.path.realpath(config_path)
        self.project_dir = project_dir
        self.root = os.path.realpath(project_dir)
        self.entries = entries
        self.strict = strict
        self.allow_outside = allow_outside
        self.originals: dict[str, bytes] = {}  # what each diff starts from and each rollback returns to
        self.staged: dict[str, bytes] = {}
        self.records: list[tuple[int, str]] = []
        self.problems: list[str] = []
        self._walk = iter(entries)
        self._current: "_Entry | None" = None

    def folders(self) -> set[str]:
        """The folders this bump may write in: the configuration's and those of the listed files."""
        listed = (self.resolve(entry, report=False) for entry in self.entries)
        return {os.path.dirname(self.config_path), *(os.path.dirname(path) for path in listed if path)}

    def run(self, manager: "native.VersionManager", version_type: str, new_version: str) -> None:
        _install_seams()
        token = _active_plan.set(self)
        try:
            # The version type is not read when the new version is given.
            manager.bump_version(version_type, new_version)
        finally:
            _active_plan.reset(token)
        if self.problems:
            raise BumpError(*self.problems)

    def changes(self) -> list[FileChange]:
        return [
            FileChange(path, os.path.relpath(path, self.root), self.originals[path], data)
            for path, data in self.staged.items()
            if data != self.originals[path]
        ]

    # What the class's collaborators call while the plan runs.

    def open_entry(self, filename: object) -> "_StagedFile":
        entry = next(self._walk, None)
        if entry is None or entry.filename != filename:
            raise RuntimeError(f"the class walked to {filename!r}, which the configuration check did not expect")
        self._current = entry
        return _StagedFile(self, entry, self.resolve(entry, report=True))

    def stage_config(self, document: "Mapping[str, object]", path: "str | os.PathLike[str]") -> None:
        real = os.path.realpath(path)
        if real not in self.originals:
            self.originals[real] = self._read_regular(real)
        self.staged[real] = utils.render_config(document)

    def record(self, level: int, message: str) -> None:
        entry = self._current
        if level == logging.WARNING and entry is not None:
            if entry.failed:
                return  # its problem is reported already
            if self.strict:
                self.problem(entry, entry.absence())
                return
        self.records.append((level, message))

    def problem(self, entry: _Entry, reason: str) -> None:
        entry.failed = True
        self.problems.append(f"{entry.label}: {reason}")

    # The file system as the plan sees it: staged contents over the disk.

    def resolve(self, entry: _Entry, *, report: bool) -> "str | None":
        try:
            real = os.path.realpath(os.path.join(self.project_dir, entry.filename))
        except ValueError as error:  # a NUL in the name
            if report:
                self.problem(entry, str(error))
            return None
        if not self.allow_outside and os.path.commonpath([real, self.root]) != self.root:
            if report:
                self.problem(
                    entry, f"resolves to {real}, outside the project folder {self.root}; --allow-outside permits it"
                )
            return None
        return real

    def exists(self, entry: _Entry, real: "str | None") -> bool:
        if real is None or entry.failed:
            return False
        if real in self.staged or real in self.originals:
            return True
        try:
            status = os.stat(real)
        except (FileNotFoundError, NotADirectoryError):
            entry.missing = True
            return False
        except OSError as error:
            self.problem(entry, error.strerror or str(error))
            return False
        if not stat.S_ISREG(status.st_mode):
            self.problem(entry, "not a regular file; only regular files are rewritten")
            return False
        return True

    def read(self, entry: _Entry, real: str) -> str:
        if real in self.staged:
            data = self.staged[real]
        else:
            try:
                data = self.originals[real] if real in self.originals else self._read_regular(real)
            except (OSError, ValueError) as error:
                self.problem(entry, getattr(error, "strerror", None) or str(error))
                return ""
            self.originals[real] = data
        try:
            # Bytes decoded as they are: no newline translation, and a byte-order mark is kept.
            return data.decode("utf-8")
        except UnicodeDecodeError as error:
            self.problem(entry, f"not valid UTF-8 ({error.reason} at byte {error.start})")
            return ""

    def stage(self, real: str, text: str) -> None:
        self.staged[real] = text.encode("utf-8")

    @staticmethod
    def _read_regular(real: str) -> bytes:
        # Non-blocking, so that a FIFO swapped in after the check cannot hang the read.
        descriptor = os.open(real, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        with open(descriptor, "rb") as file:
            if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                raise ValueError("not a regular file; only regular files are rewritten")
            return file.read()


class _StagedFile:
    """What the class's `Path(filename)` gives during a plan: reads through the plan, writes into it.

    The class always asks for UTF-8, which is what the plan decodes and encodes.
    """

    def __init__(self, plan: _Plan, entry: _Entry, real: "str | None") -> None:
        self._plan = plan
        self._entry = entry
        self._real = real

    def exists(self) -> bool:
        return self._plan.exists(self._entry, self._real)

    def read_text(self, encoding: str = "utf-8") -> str:
        return self._plan.read(self._entry, self._found())

    def write_text(self, data: str, encoding: str = "utf-8") -> None:
        self._plan.stage(self._found(), data)

    def _found(self) -> str:
        # The class reads and writes only a file that exists, which one that did not resolve never does.
        if self._real is None:
            raise RuntimeError(f"the class used {self._entry.filename!r}, which does not exist for the plan")
        return self._real


# The module looks Path, save_config and logger up in its namespace at every use. These stand in
# for them for good, once, and find the plan of the calling thread or task through a context
# variable; with no plan active they pass every call to what was bound before.

_active_plan: "contextvars.ContextVar[_Plan | None]" = contextvars.ContextVar("quenlit_active_plan", default=None)
_seams_installed = threading.Lock()


class _PathSeam:
    def __init__(self, fallback: "Callable[[str], object]") -> None:
        self.fallback = fallback

    def __call__(self, filename: str) -> object:
        plan = _active_plan.get()
        return self.fallback(filename) if plan is None else plan.open_entry(filename)


class _SaveConfigSeam:
    def __init__(self, fallback: "Callable[[Mapping[str, object], str | os.PathLike[str]], None]") -> None:
        self.fallback = fallback

    def __call__(self, config: "Mapping[str, object]", path: "str | os.PathLike[str]") -> None:
        plan = _active_plan.get()
        if plan is None:
            self.fallback(config, path)
        else:
            plan.stage_config(config, path)


class _LoggerSeam:
    def __init__(self, fallback: logging.Logger) -> None:
        self.fallback = fallback

    def __getattr__(self, name: str) -> object:
        return getattr(self.fallback, name)

    def _log(self, level: int, message: str) -> None:
        plan = _active_plan.get()
        if plan is None:
            self.fallback.log(level, message)
        else:
            plan.record(level, message)

    def debug(self, message: str) -> None:
        self._log(logging.DEBUG, message)

    def info(self, message: str) -> None:
        self._log(logging.INFO, message)

    def warning(self, message: str) -> None:
        self._log(logging.WARNING, message)


_SEAMS = {"Path": _PathSeam, "save_config": _SaveConfigSeam, "logger": _LoggerSeam}


def _install_seams() -> None:
    namespace = vars(native)
    with _seams_installed:
        for name, seam in _SEAMS.items():
            current = namespace.get(name)
            if type(current) is not seam:
                namespace[name] = seam(current)


def _report(records: list[tuple[int, str]], dry_run: bool) -> None:
    """Pass the class's records on, now that they are true (or marked as what a dry run would do)."""
    logger = vars(native)["logger"]
    target = logger.fallback if isinstance(logger, _LoggerSeam) else logger
    for level, message in records:
        target.log(level, f"(dry run) {message}" if dry_run else message)


# --- commit ---------------------------------------------------------------------------------------


class _Replacement:
    """One changed file on its way through the commit."""

    def __init__(self, change: FileChange, original: os.stat_result) -> None:
        self.change = change
        self.original = original
        self.temporary: "str | None" = None
        self.backup: "str | None" = None
        self.replaced = False


_ends_with_the_bump: "contextvars.ContextVar[bool]" = contextvars.ContextVar(
    "quenlit_ends_with_the_bump", default=False
)


@contextlib.contextmanager
def process_ends_with_the_bump() -> "Iterator[None]":
    """For a process that exits once the bump is over, as the command does: from the moment the
    files are replaced, SIGINT and SIGTERM are ignored instead of raised again, so that the process
    ends as the bump did rather than as if it had been stopped before it."""
    token = _ends_with_the_bump.set(True)
    try:
        yield
    finally:
        _ends_with_the_bump.reset(token)


@contextlib.contextmanager
def _signals_held() -> "Iterator[list[int]]":
    """Hold SIGINT and SIGTERM back, so that they end the commit at a step boundary, by a rollback."""
    received: list[int] = []
    if threading.current_thread() is not threading.main_thread():
        yield received  # signals reach the main thread only
        return
    import signal

    handled = (signal.SIGINT, signal.SIGTERM)
    previous = {number: signal.getsignal(number) for number in handled}
    for number in handled:
        signal.signal(number, lambda number, frame: received.append(number))
    try:
        yield received
    except BaseException:
        _restore(previous)
        raise
    if _ends_with_the_bump.get():
        for number in handled:
            signal.signal(number, signal.SIG_IGN)
        return
    _restore(previous)
    if received:
        # Arrived once nothing could be undone any more: the process gets it now.
        signal.raise_signal(received[0])


def _restore(handlers: "Mapping[signal.Signals, Callable[[int, FrameType | None], object] | int | None]") -> None:
    import signal

    for number, handler in handlers.items():
        signal.signal(number, signal.SIG_DFL if handler is None else handler)


def _commit(changes: list[FileChange], git_step: "GitStep | None") -> None:
    replacements = [_Replacement(change, os.stat(change.path)) for change in changes]
    with _signals_held() as received:

        def checkpoint() -> None:
            if received:
                raise Interrupted(received.pop(0))

        try:
            for replacement in replacements:
                checkpoint()
                replacement.temporary = _write_temporary(replacement)
            for replacement in replacements:
                replacement.backup = _link_backup(replacement.change.path)
            for replacement in replacements:
                checkpoint()
                assert replacement.temporary is not None  # each was written by the loop above
                try:
                    os.replace(replacement.temporary, replacement.change.path)
                except OSError as error:
                    raise _restored_after(replacement.change.name, error) from None
                replacement.temporary = None
                replacement.replaced = True
            for folder in {os.path.dirname(replacement.change.path) for replacement in replacements}:
                files.sync_folder(folder)
            checkpoint()
            if git_step is not None:
                git_step.run(checkpoint)
                checkpoint()
        except BaseException as error:
            unrestored = _roll_back(replacements, git_step)
            if isinstance(error, OSError):
                error = _restored_after(display_path(error.filename) if error.filename else "the project folder", error)
            if unrestored:
                problems = error.problems if isinstance(error, BumpError) else (repr(error),)
                raise BumpError(*problems, *unrestored) from error
            if isinstance(error, BumpError):
                raise error from None
            raise
        finally:
            for replacement in replacements:
                for leftover in (replacement.temporary, replacement.backup):
                    if leftover is not None:
                        files.remove_quietly(leftover)


def _write_temporary(replacement: _Replacement) -> str:
    change = replacement.change
    try:
        return files.write_beside(change.path, change.after, replacement.original)
    except OSError as error:
        raise _restored_after(change.name, error) from None


def _restored_after(name: str, error: OSError) -> BumpError:
    """The problem a failed write, rename or sync of `name` leaves, once the rollback is done."""
    return BumpError(f"{name}: {error.strerror or error}; every file was restored")


def _link_backup(path: str) -> "str | None":
    backup = files.sibling_name(path, "bak")
    try:
        os.link(path, backup)
    except OSError:
        return None  # no hard links here: a rollback rewrites the original from memory
    return backup


def _roll_back(replacements: list[_Replacement], git_step: "GitStep | None") -> "tuple[str, ...]":
    """Put every file back; return what git could not take back, for the user to see."""
    unrestored: tuple[str, ...] = ()
    if git_step is not None:
        try:
            git_step.undo()
        except BumpError as error:
            unrestored = error.problems
    for replacement in reversed(replacements):
        if not replacement.replaced:
            continue
        change = replacement.change
        if replacement.backup is not None:
            os.replace(replacement.backup, change.path)
            replacement.backup = None
        else:
            restored = files.write_beside(change.path, change.before, replacement.original)
            os.replace(restored, change.path)
        replacement.replaced = False
    return unrestored
