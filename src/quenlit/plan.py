"""The plan of a bump: every file read once through its held folder, then the class's own
`bump_version` run against stand-ins that stage its writes in memory instead of making them."""

import logging
import os

from quenlit import files, seams, utils
from quenlit.configuration import Entry
from quenlit.errors import quote

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.folders import Folders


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
        from quenlit.diff import unified_diff

        return unified_diff(self.name, self.before, self.after)


class Source:
    """A file as the plan read it: where it is (its held folder and its name there) and in what state."""

    __slots__ = ("path", "folder", "name", "status", "data")

    def __init__(self, path: str, folder: int, name: str, status: os.stat_result, data: bytes) -> None:
        self.path = path
        self.folder = folder
        self.name = name
        self.status = status  # the file's state when read: the commit replaces only that state
        self.data = data


def resolve(project_dir: str, root: str, name: str, allow_outside: bool) -> str:
    """The real path of `name` in the project; raises ValueError saying why it may not be used."""
    real = os.path.realpath(os.path.join(project_dir, name))
    if not allow_outside and os.path.commonpath([real, root]) != root:
        raise ValueError(f"resolves to {real}, outside the project folder {root}; --allow-outside permits it")
    return real


class Plan:
    """The staged outcome of one bump: new contents by real path, records, problems."""

    def __init__(
        self,
        config: Source,
        config_path: str,
        project_dir: str,
        *,
        strict: bool,
        allow_outside: bool,
    ) -> None:
        self.config = config
        self.config_path = config_path  # as the class was given it
        self.project_dir = project_dir
        self.root = os.path.realpath(project_dir)
        self.entries: list[Entry] = []
        self.strict = strict
        self.allow_outside = allow_outside
        self.sources: dict[str, Source] = {config.path: config}
        self.staged: dict[str, bytes] = {}
        self.records: list[tuple[int, str]] = []
        self._problems: list[tuple[int, str]] = []  # by the entry's place, so that they come in its order
        self._texts: dict[str, str] = {}  # each listed file's text as read
        self._real: dict[int, str] = {}  # by id of the entry: its real path, where it may be used
        self._walk = iter(self.entries)
        self._current: "Entry | None" = None

    def add_entries(self, entries: "list[Entry]") -> None:
        """The entries the class will apply, in its order, as the configuration check found them."""
        for entry in entries:
            self.entries.append(entry)
            try:
                self._real[id(entry)] = resolve(self.project_dir, self.root, entry.filename, self.allow_outside)
            except ValueError as error:  # outside, or a NUL in the name
                self.problem(entry, str(error))

    def folders(self) -> "set[str]":
        """The real paths of the folders this bump reads and may write in."""
        return {os.path.dirname(self.config.path), *(os.path.dirname(real) for real in self._real.values())}

    def read(self, folders: "Folders") -> None:
        """Read every listed file once, through its folder's descriptor."""
        for entry in self.entries:
            real = self._real.get(id(entry))
            if real is None or real in self.sources:
                continue
            folder_path, name = os.path.split(real)
            try:
                folder = folders.open(folder_path)
                status, data = files.read_regular(name, folder)
            except (FileNotFoundError, NotADirectoryError):
                entry.missing = True
                if self.strict:
                    self.problem(entry, entry.absence())
                continue
            except OSError as error:
                self.problem(entry, error.strerror or str(error))
                continue
            except ValueError as error:
                self.problem(entry, str(error))
                continue
            try:
                # Bytes decoded as they are: no newline translation, and a byte-order mark is kept.
                self._texts[real] = data.decode("utf-8")
            except UnicodeDecodeError as error:
                self.problem(entry, f"not valid UTF-8 ({error.reason} at byte {error.start})")
                continue
            self.sources[real] = Source(real, folder, name, status, data)

    def run(self, manager: object, version_type: str, new_version: str) -> None:
        with seams.active(self):
            # The version type is not read when the new version is given.
            manager.bump_version(version_type, new_version)  # type: ignore[attr-defined]

    def changes(self) -> "list[FileChange]":
        return [
            FileChange(path, os.path.relpath(path, self.root), self.sources[path].data, data)
            for path, data in self.staged.items()
            if data != self.sources[path].data
        ]

    # What the class's collaborators call while the plan runs.

    def load_config(self, path: object) -> object:
        if path != self.config_path:
            raise seams.Refused(f"the class loaded {quote(path)}, not the configuration it was given")
        import tomlkit

        return tomlkit.parse(self.config.data.decode("utf-8"))

    def stage_config(self, document: object, path: object) -> None:
        if path != self.config_path:
            raise seams.Refused(f"the class saved to {quote(path)}, not the configuration it was given")
        self.staged[self.config.path] = utils.render_config(document)  # type: ignore[arg-type]

    def open_entry(self, filename: object) -> "StagedFile":
        entry = next(self._walk, None)
        if entry is None or entry.filename != filename:
            raise seams.Refused(f"the class walked to {quote(filename)}, which the configuration check did not expect")
        self._current = entry
        return StagedFile(self, entry, self._real.get(id(entry)))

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
        self._problems.append((self.entries.index(entry), f"{entry.label}: {reason}"))

    @property
    def problems(self) -> "list[str]":
        return [problem for _, problem in sorted(self._problems, key=lambda item: item[0])]

    # The file system as the plan sees it: staged contents over what was read.

    def exists(self, entry: Entry, real: "str | None") -> bool:
        return real is not None and not entry.failed and real in self.sources

    def read_text(self, real: str) -> str:
        # What the class wrote, else what was read: ./pyproject.toml is read as staged by save_config.
        data = self.staged.get(real)
        if data is None and real in self._texts:
            return self._texts[real]
        return (self.sources[real].data if data is None else data).decode("utf-8")

    def stage(self, real: str, text: str) -> None:
        self.staged[real] = text.encode("utf-8")


class StagedFile:
    """What the class's `Path(filename)` gives during a plan: reads through the plan, writes into it.

    It offers only what the class calls, with UTF-8 only, which is what the plan decodes and encodes.
    """

    __slots__ = ("_plan", "_entry", "_real")

    def __init__(self, plan: Plan, entry: Entry, real: "str | None") -> None:
        self._plan = plan
        self._entry = entry
        self._real = real

    def exists(self) -> bool:
        return self._plan.exists(self._entry, self._real)

    def read_text(self, *, encoding: str) -> str:
        _utf8(encoding)
        assert self._real is not None  # the class reads only what exists
        return self._plan.read_text(self._real)

    def write_text(self, data: str, *, encoding: str) -> None:
        _utf8(encoding)
        assert self._real is not None
        self._plan.stage(self._real, data)


def _utf8(encoding: str) -> None:
    if encoding != "utf-8":
        raise seams.Refused(f"the class asked for {quote(encoding)}; the plan reads and writes UTF-8 only")
