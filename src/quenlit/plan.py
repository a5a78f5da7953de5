"""The plan of a bump: the class's own `bump_version` run against collaborators that stage instead of writing."""

import logging
import os
import stat

from quenlit import seams, utils
from quenlit.configuration import Entry
from quenlit.diff import unified_diff
from quenlit.errors import BumpError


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
        return unified_diff(self.name, self.before, self.after)


class Plan:
    """The staged outcome of one bump: new contents by real path, records, problems."""

    def __init__(self, config_path: str, project_dir: str, entries: list[Entry], *, strict: bool, allow_outside: bool):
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
        self._current: "Entry | None" = None

    def folders(self) -> set[str]:
        """The folders this bump may write in: the configuration's and those of the listed files."""
        listed = (self.resolve(entry, report=False) for entry in self.entries)
        return {os.path.dirname(self.config_path), *(os.path.dirname(path) for path in listed if path)}

    def run(self, manager, version_type: str, new_version: str) -> None:
        with seams.active(self):
            # The version type is not read when the new version is given.
            manager.bump_version(version_type, new_version)
        if self.problems:
            raise BumpError(*self.problems)

    def changes(self) -> list[FileChange]:
        return [
            FileChange(path, os.path.relpath(path, self.root), self.originals[path], data)
            for path, data in self.staged.items()
            if data != self.originals[path]
        ]

    # What the class's collaborators call while the plan runs.

    def open_entry(self, filename: object) -> "StagedFile":
        entry = next(self._walk, None)
        if entry is None or entry.filename != filename:
            raise RuntimeError(f"the class walked to {filename!r}, which the configuration check did not expect")
        self._current = entry
        return StagedFile(self, entry, self.resolve(entry, report=True))

    def stage_config(self, document, path: object) -> None:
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

    def problem(self, entry: Entry, reason: str) -> None:
        entry.failed = True
        self.problems.append(f"{entry.label}: {reason}")

    # The file system as the plan sees it: staged contents over the disk.

    def resolve(self, entry: Entry, *, report: bool) -> "str | None":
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

    def exists(self, entry: Entry, real: "str | None") -> bool:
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

    def read(self, entry: Entry, real: str) -> str:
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


class StagedFile:
    """What the class's `Path(filename)` gives during a plan: reads through the plan, writes into it.

    The class always asks for UTF-8, which is what the plan decodes and encodes.
    """

    def __init__(self, plan: Plan, entry: Entry, real: "str | None") -> None:
        self._plan = plan
        self._entry = entry
        self._real = real

    def exists(self) -> bool:
        return self._plan.exists(self._entry, self._real)

    def read_text(self, encoding: str = "utf-8") -> str:
        return self._plan.read(self._entry, self._real)

    def write_text(self, data: str, encoding: str = "utf-8") -> None:
        self._plan.stage(self._real, data)
