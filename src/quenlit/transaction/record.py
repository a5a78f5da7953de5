"""The record of a bump in progress, kept beside its pyproject.toml until the bump has ended.

The record is one JSON object a line. Every line is written and synced before what it announces
starts, so that after a kill or a power cut the record says at least as much as happened. A line
of a fact only a kill needs (the git step's commit, which is also known without it, and the
processes it started, which no power cut leaves running) is written without a sync of its own:
the page cache keeps it through a kill, and the next synced line makes it durable.

The first line is written to a temporary name, synced and renamed into place: no bump of ours
leaves a record cut inside it. It is

    {"project": the real path of the pyproject.toml,
     "files": [{"folder": the real path of its folder, "name": its name there,
                "temporary": the new file's name until it is renamed, "backup": the old file's name once linked,
                "old": STATE, "new": STATE}, ...],
     "then": ["git"], or [] for a bump without a git step}

("files" is empty for a bump that changes no file and only tags, its version read from the tags.)

where STATE is a file's full state: {"device", "inode", "size", "mtime_ns", "ctime_ns", "owner", "crc32"}
(the CRC-32 of its bytes): for "old" the file the plan read, which its backup is a second link to
(or a copy of, where the file system has no hard links); for "new" the temporary file as written.
A file is put back only while it is still exactly the new one, and a backup acted on only while it
is the old file.

Each later line is `{"begun": "git", "state": {...}}`, where the state is the git step's own
(`quenlit.git.step.GitStep`: what it made, the hooks' snapshot, the processes it started), stored and
handed back whole, never read here; the last such line holds its latest state. Or `{"done": "git"}`,
once the step has ended. Or, from a bump whose git step failed, `{"renewed": {"N": STATE}}`: the
new state of the Nth file once the bump's hooks changed it, which is then the one to take back.
Only the last line can be cut short (by a kill, or a power cut that left NUL bytes), and what it
announced never began. Anything else in a record (a first line
that does not read, another user's file, another mode) is of no bump of ours, and is refused.
"""

import os
import stat

from quenlit import files

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

MODE = 0o600

_STATE_KEYS = ("device", "inode", "size", "mtime_ns", "ctime_ns", "owner", "crc32")


def file_state(status: os.stat_result, data: bytes) -> "dict[str, int]":
    """The full state of a file whose status is `status` and bytes `data`, as the record keeps it."""
    import zlib

    return {
        "device": status.st_dev,
        "inode": status.st_ino,
        "size": status.st_size,
        "mtime_ns": status.st_mtime_ns,
        "ctime_ns": status.st_ctime_ns,
        "owner": status.st_uid,
        "crc32": zlib.crc32(data),
    }


def same_file(state: "dict[str, int]", status: os.stat_result) -> bool:
    """Whether `status` is of the file `state` was taken of, whatever it holds now."""
    return (status.st_dev, status.st_ino) == (state["device"], state["inode"])


def matches(state: "dict[str, int]", status: os.stat_result, data: bytes) -> bool:
    """Whether a file of `status` and `data` is still exactly as `state` says, in the same file."""
    import zlib

    return (
        same_file(state, status)
        and (status.st_size, status.st_mtime_ns) == (state["size"], state["mtime_ns"])
        and zlib.crc32(data) == state["crc32"]
    )


class FileEntry:
    """One replaced file as the record names it."""

    __slots__ = ("folder", "name", "temporary", "backup", "old", "new")

    def __init__(
        self,
        folder: str,
        name: str,
        temporary: str,
        backup: str,
        old: "dict[str, int]",
        new: "dict[str, int]",
    ) -> None:
        self.folder = folder  # real path
        self.name = name
        self.temporary = temporary
        self.backup = backup
        self.old = old
        self.new = new

    def as_json(self) -> "dict[str, object]":
        return {name: getattr(self, name) for name in self.__slots__}

    def is_backup(self, status: os.stat_result, data: bytes) -> bool:
        """Whether a file of `status` and `data` is the backup the bump made: the old file, linked,
        or a copy of its bytes that this user (or the old file's owner) wrote."""
        old = self.old
        if status.st_size != old["size"] or not stat.S_ISREG(status.st_mode):
            return False
        if same_file(old, status):
            return matches(old, status, data)
        import zlib

        return (
            status.st_nlink == 1 and status.st_uid in (os.geteuid(), old["owner"]) and zlib.crc32(data) == old["crc32"]
        )


class Pending:
    """A record: the files of a bump, the steps it planned after them, and which of those began and
    ended. Read from disk after a kill, or from what this process wrote, for the rollback."""

    def __init__(
        self,
        project: str,
        entries: "list[FileEntry]",
        planned: "list[str]",
        begun: "dict[str, dict[str, object]]",
        done: "set[str]",
    ) -> None:
        self.project = project
        self.entries = entries
        self.planned = planned
        self.begun = begun
        self.done = done
        self.status: "os.stat_result | None" = None  # of the record file found on disk

    def replaced(self, entry: FileEntry, folder: "int | None" = None) -> bool:
        """Whether the file of `entry` is the new one the bump made."""
        try:
            if folder is None:
                status = os.stat(os.path.join(entry.folder, entry.name), follow_symlinks=False)
            else:
                status = os.stat(entry.name, dir_fd=folder, follow_symlinks=False)
        except OSError:
            return False
        return same_file(entry.new, status)

    def everything_happened(self, folders: "Sequence[int | None]") -> bool:
        """Every file replaced and every planned step done: the bump is to be finished, not undone."""
        return all(self.replaced(entry, folder) for entry, folder in zip(self.entries, folders, strict=True)) and all(
            step in self.done for step in self.planned
        )

    def notice(self) -> str:
        """What `show` and a dry run say of this record before anything else."""
        return f"a bump was interrupted here; before anything else, the next bump will {self.outcome()}"

    def outcome(self) -> str:
        """What recovery will do, in a few words, read by path alone (for a dry run or `show`)."""
        count = len(self.entries)
        if self.everything_happened([None] * count):
            return "finish it, as every file had been replaced" if count else "finish it, as its git step had ended"
        if not count:
            return "roll it back, taking back its tag if it made one (it changed no file)"
        return (
            f"roll it back, putting back those of its {count} file{'s' if count != 1 else ''} that are as it left them"
        )

    def folders(self) -> "list[str]":
        return sorted({entry.folder for entry in self.entries})


class NotOurs(ValueError):
    """A record that no bump of ours wrote, as a hostile repository or another user might leave:
    never acted on, and kept."""


_CHECK = "nothing was done with it; check the files it names, then remove it if no bump of yours was interrupted"


def read(folder: int) -> "Pending | None":
    """The record in `folder`, or None when there is none. Raises OSError, or NotOurs (a ValueError)
    for a file that is not a whole record this user's bump wrote."""
    try:
        status, data = files.read_regular(files.RECORD_NAME, folder)
    except FileNotFoundError:
        return None
    except files.NotRegular:
        raise NotOurs(f"not a regular file, as no bump's record is; {_CHECK}") from None
    if status.st_uid != os.geteuid():
        raise NotOurs(
            f"owned by user {status.st_uid}, not by you ({os.geteuid()}), so no bump of yours wrote it; {_CHECK}"
        )
    if status.st_mode & 0o7777 != MODE or status.st_nlink != 1:
        raise NotOurs(
            f"has mode {status.st_mode & 0o7777:04o} and {status.st_nlink} links, where a bump gives its record {MODE:04o} and one; {_CHECK}"
        )
    pending = parse(data.split(b"\n")[:-1])  # what follows the last newline was cut short
    pending.status = status
    return pending


def parse(lines: "list[bytes]") -> Pending:
    """The record of these whole lines; raises NotOurs where they are not one."""
    import json

    try:
        first = json.loads(lines[0])  # IndexError for none
        project = first["project"]
        entries = [_checked(FileEntry(**entry)) for entry in first["files"]]
        planned = [str(step) for step in first["then"]]
        if not isinstance(project, str) or not os.path.isabs(project):
            raise TypeError
        begun: dict[str, dict[str, object]] = {}
        done: set[str] = set()
        for line in lines[1:]:
            item = json.loads(line)
            if "begun" in item:
                begun[str(item["begun"])] = dict(item["state"])
            elif "renewed" in item:
                for number, state in item["renewed"].items():
                    index = int(number)
                    if not 0 <= index < len(entries):
                        raise IndexError
                    entries[index].new = state
                    _checked(entries[index])
            else:
                done.add(str(item["done"]))
    except (IndexError, KeyError, TypeError, ValueError):
        # Our first line is renamed into place whole, and a later one synced before the next.
        raise NotOurs(f"cannot be read as the record of a bump, which is never left cut or damaged; {_CHECK}") from None
    return Pending(project, entries, planned, begun, done)


def _checked(entry: FileEntry) -> FileEntry:
    """`entry`, where it names what a bump makes: a file by its name alone in a folder by its real path,
    beside temporary files and backups named as ours, and full states of whole numbers."""
    name = entry.name
    if not (
        isinstance(entry.folder, str)
        and os.path.isabs(entry.folder)
        and os.path.normpath(entry.folder) == entry.folder
        and isinstance(name, str)
        and "/" not in name
        and "\0" not in name + entry.folder
        and name not in ("", ".", "..")
        and all(
            isinstance(sibling, str) and files.is_sibling(sibling, name, kind)
            for sibling, kind in ((entry.temporary, "tmp"), (entry.backup, "bak"))
        )
        and all(
            isinstance(state, dict)
            and sorted(state) == sorted(_STATE_KEYS)
            and all(type(number) is int for number in state.values())
            for state in (entry.old, entry.new)
        )
    ):
        raise TypeError
    return entry


class Record:
    """Owns the record file of one bump: `write` makes it (or `reopen` takes over one found on disk),
    `note_*` add to it, `remove` ends it, `close` leaves it for the next bump."""

    def __init__(self, folder: int, project: str) -> None:
        self._folder = folder
        self._project = project
        self._descriptor: "int | None" = None
        self._lines: list[bytes] = []  # as written and synced

    @property
    def written(self) -> bool:
        return self._descriptor is not None

    def write(self, entries: "list[FileEntry]", then: "list[str]") -> None:
        """Name every file and the steps planned after them; synced with its folder before it returns.
        Once it is in place (`written`), raising OSError leaves it there."""
        temporary = files.sibling_name(files.RECORD_NAME, "tmp")
        descriptor = os.open(
            temporary,
            os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC,
            MODE,
            dir_fd=self._folder,
        )
        try:
            os.fchmod(descriptor, MODE)  # whatever the umask
            line = self._line({"project": self._project, "files": [entry.as_json() for entry in entries], "then": then})
            _write_all(descriptor, line)
            files.durable_sync(descriptor)
            os.rename(temporary, files.RECORD_NAME, src_dir_fd=self._folder, dst_dir_fd=self._folder)
        except BaseException:
            os.close(descriptor)
            files.remove_quietly(self._folder, temporary)
            raise
        self._descriptor = descriptor
        self._lines.append(line)
        files.durable_sync(self._folder)

    @classmethod
    def reopen(cls, folder: int, pending: Pending) -> "Record":
        """The record `pending` was read from, for its recovery to add to and remove; raises OSError,
        or NotOurs when another file has taken its place since it was read."""
        assert pending.status is not None
        descriptor = os.open(files.RECORD_NAME, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
        status = os.fstat(descriptor)
        if (status.st_dev, status.st_ino) != (pending.status.st_dev, pending.status.st_ino):
            os.close(descriptor)
            raise NotOurs(f"replaced by another file while it was read; {_CHECK}")
        reopened = cls(folder, pending.project)
        reopened._descriptor = descriptor
        return reopened

    def note_begun(self, step: str, state: "dict[str, object]", *, durable: bool = True) -> None:
        """A step's state from now on; not `durable` for a fact that only a kill of this process needs
        kept (a power cut keeps no process running, and the step can be known without it), so that it
        costs no sync: the page cache keeps it through a kill, and the next synced line makes it durable."""
        self._append({"begun": step, "state": state}, durable=durable)

    def note_done(self, step: str) -> None:
        self._append({"done": step})

    def note_renewed(self, states: "dict[int, dict[str, int]]") -> None:
        """The files (by their place in the first line) that the bump's own hooks changed after it
        replaced them, with their full states now: what the bump is to take back."""
        self._append({"renewed": {str(number): state for number, state in states.items()}})

    def pending(self) -> Pending:
        """What this record says, as recovery after a kill would read it."""
        return parse(self._lines)

    @staticmethod
    def _line(item: "dict[str, object]") -> bytes:
        import json

        return json.dumps(item, separators=(",", ":")).encode() + b"\n"

    def _append(self, item: "dict[str, object]", *, durable: bool = True) -> None:
        assert self._descriptor is not None
        line = self._line(item)
        size = os.fstat(self._descriptor).st_size
        try:
            _write_all(self._descriptor, line)
            if durable:
                files.durable_sync(self._descriptor)
        except BaseException:
            # Only a last line may be cut short: a later one must not follow it.
            try:
                os.ftruncate(self._descriptor, size)
            except OSError:
                pass  # the cut line stays, and the record is then refused: nothing is acted on wrongly
            raise
        self._lines.append(line)

    def close(self) -> None:
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None

    def remove(self) -> None:
        """The end of the bump: committed, or wholly gone back. Raises OSError when the record stays."""
        made = self._descriptor is not None
        self.close()
        if made:
            os.unlink(files.RECORD_NAME, dir_fd=self._folder)


def _write_all(descriptor: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(descriptor, view) :]
