"""The record of a bump in progress, kept beside its pyproject.toml until the bump has ended.

The record is one JSON object a line. The first names every file the bump replaces: its folder,
its name, its temporary file and backup, and the identity (device and inode) of the old and the
new file, so that recovery can tell which files were replaced. Each later line says that a step
began (with what is needed to take it back) or was done. A line is written and synced before
the step it announces starts; a line cut short by a kill is therefore one whose step never
began, and a record whose first line is cut short is one of a bump that replaced nothing.
"""

import os

from quenlit import files

NAME = ".quenlit-bump.record"


class FileEntry:
    """One replaced file as the record names it."""

    __slots__ = ("folder", "name", "temporary", "backup", "old", "new")

    def __init__(self, folder: str, name: str, temporary: str, backup: str, old: "list[int]", new: "list[int]") -> None:
        self.folder = folder  # real path
        self.name = name
        self.temporary = temporary
        self.backup = backup
        self.old = old  # device and inode
        self.new = new

    def as_json(self) -> "dict[str, object]":
        return {name: getattr(self, name) for name in self.__slots__}


class Pending:
    """A record found on disk: the files of an interrupted bump, the steps it planned after them, and
    which of those began and ended."""

    def __init__(
        self,
        entries: "list[FileEntry]",
        planned: "list[str]",
        begun: "dict[str, dict[str, object]]",
        done: "set[str]",
    ) -> None:
        self.entries = entries
        self.planned = planned
        self.begun = begun
        self.done = done

    def replaced(self, entry: FileEntry, folder: "int | None" = None) -> bool:
        """Whether the file of `entry` is the new one the bump made."""
        try:
            if folder is None:
                status = os.stat(os.path.join(entry.folder, entry.name), follow_symlinks=False)
            else:
                status = os.stat(entry.name, dir_fd=folder, follow_symlinks=False)
        except OSError:
            return False
        return [status.st_dev, status.st_ino] == entry.new

    def everything_happened(self, folders: "list[int | None]") -> bool:
        """Every file replaced and every planned step done: the bump is to be finished, not undone."""
        return all(self.replaced(entry, folder) for entry, folder in zip(self.entries, folders, strict=True)) and all(
            step in self.done for step in self.planned
        )

    def notice(self) -> str:
        """What `show` and a dry run say of this record before anything else."""
        return f"a bump was interrupted here; before anything else, the next bump will {self.outcome()}"

    def outcome(self) -> str:
        """What recovery will do, in a few words, read by path alone (for a dry run or `show`)."""
        if self.torn:
            return "remove its record, as it had replaced no file yet"
        if self.everything_happened([None] * len(self.entries)):
            return "finish it, as every file had been replaced"
        return (
            f"roll it back, putting {len(self.entries)} file{'s' if len(self.entries) != 1 else ''} back as they were"
        )

    @property
    def torn(self) -> bool:
        """Cut short while the record was written: at that point no original was replaced."""
        return not self.entries and not self.begun

    def folders(self) -> "list[str]":
        return sorted({entry.folder for entry in self.entries})


class NotOurs(ValueError):
    """A record that is not one this package wrote, as a hostile repository might hold: never acted on."""

    def __init__(self) -> None:
        super().__init__("names files as no bump of quenlit does; check it, then remove it if no bump was interrupted")


def read(folder: int) -> "Pending | None":
    """The record in `folder`, or None when there is none. Raises OSError, or ValueError (NotOurs among
    them) when it cannot be read."""
    try:
        _, data = files.read_regular(NAME, folder)
    except FileNotFoundError:
        return None
    import json

    lines = data.split(b"\n")
    complete = lines[:-1]  # what follows the last newline was cut short
    entries: list[FileEntry] = []
    planned: list[str] = []
    begun: dict[str, dict[str, object]] = {}
    done: set[str] = set()
    for number, line in enumerate(complete):
        try:
            item = json.loads(line)
        except ValueError:
            # A line that a kill or a power cut left half written: what it announced never began.
            break
        try:
            if number == 0:
                entries = [_checked(FileEntry(**entry)) for entry in item["files"]]
                planned = [str(step) for step in item["then"]]
            elif "begun" in item:
                begun[str(item["begun"])] = dict(item["state"])
            else:
                done.add(str(item["done"]))
        except (KeyError, TypeError, ValueError):
            raise NotOurs() from None
    return Pending(entries, planned, begun, done)


def _checked(entry: FileEntry) -> FileEntry:
    """`entry`, where it names what a bump makes: a file by its name alone in a folder by its real path,
    beside temporary files and backups named as ours, and identities of two numbers."""
    import re

    name = entry.name
    if not (
        isinstance(entry.folder, str)
        and os.path.isabs(entry.folder)
        and os.path.normpath(entry.folder) == entry.folder
        and isinstance(name, str)
        and "/" not in name
        and name not in ("", ".", "..")
        and all(
            isinstance(sibling, str)
            and re.match(files.sibling_pattern(re.escape(name), kind), sibling, re.DOTALL) is not None
            for sibling, kind in ((entry.temporary, "tmp"), (entry.backup, "bak"))
        )
        and all(
            isinstance(pair, list) and len(pair) == 2 and all(type(number) is int for number in pair)
            for pair in (entry.old, entry.new)
        )
    ):
        raise NotOurs()
    return entry


class Record:
    """Owns the record file of one bump: `write` makes it, `note_*` add to it, `remove` ends it."""

    def __init__(self, folder: int) -> None:
        self._folder = folder
        self._descriptor: "int | None" = None

    def write(self, entries: "list[FileEntry]", then: "list[str]") -> None:
        """Name every file and the steps planned after them; synced with its folder before it returns."""
        self._descriptor = os.open(
            NAME,
            os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC,
            0o600,
            dir_fd=self._folder,
        )
        self._append({"files": [entry.as_json() for entry in entries], "then": then})
        files.durable_sync(self._folder)

    def note_begun(self, step: str, state: "dict[str, object]") -> None:
        self._append({"begun": step, "state": state})

    def note_done(self, step: str) -> None:
        self._append({"done": step})

    def _append(self, item: "dict[str, object]") -> None:
        import json

        assert self._descriptor is not None
        data = json.dumps(item, separators=(",", ":")).encode() + b"\n"
        view = memoryview(data)
        while view:
            view = view[os.write(self._descriptor, view) :]
        files.durable_sync(self._descriptor)

    def close(self) -> None:
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None

    def remove(self) -> None:
        """The end of the bump: committed, or wholly rolled back. Raises OSError when the record stays."""
        made = self._descriptor is not None
        self.close()
        if made:
            os.unlink(NAME, dir_fd=self._folder)


def remove(folder: int) -> None:
    """Remove a record found on disk, once recovery has acted on all of it."""
    os.unlink(NAME, dir_fd=folder)
