"""The plan of a bump: every file read once through its held folder, then the class's own
`bump_version` run against stand-ins that stage its writes in memory instead of making them.

Of the bump: below its transaction, above the configuration's entries and the class's contract
(`quenlit.seams`), which it holds to.
"""

import errno
import logging
import os

from quenlit import files, seams, utils
from quenlit.errors import BumpError, display_path, not_utf8, quote, unreadable
from quenlit.project.configuration import MAX_DEPTH, Settings
from quenlit.project.entries import Entry, Literal, PlanEntry, apply_entry, named_files

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    from quenlit import version_managment as native
    from quenlit.project.sources import VersionSource
    from quenlit.project.uv_lock import LockedProject
    from quenlit.transaction.folders import Folders


class FileChange:
    """One file a bump rewrites: its real path, its name within the project, and both contents;
    also the search text replaced everywhere in it, when that is all that changed it."""

    # A plain class: a dataclass would cost a bump more start-up than its whole plan.
    __slots__ = ("path", "name", "before", "after", "replaced")

    def __init__(self, path: str, name: str, before: bytes, after: bytes, replaced: "str | None" = None) -> None:
        self.path = path
        self.name = name
        self.before = before
        self.after = after
        self.replaced = replaced

    def __repr__(self) -> str:
        return f"FileChange({self.name!r}, {len(self.before)} to {len(self.after)} bytes)"

    @property
    def diff(self) -> str:
        """The change as a unified diff, line endings as they are in the file."""
        from quenlit.transaction.diff import unified_diff

        return unified_diff(self.name, self.before, self.after, self.replaced)


class Source:
    """A file as the plan read it: where it is (its folder and its name there) and in what state."""

    __slots__ = ("path", "folder", "folder_key", "name", "status", "data")

    def __init__(
        self, path: str, folder: int, folder_key: "tuple[int, int]", name: str, status: os.stat_result, data: bytes
    ) -> None:
        self.path = path
        # The descriptor it was read through, open to the end only where the bump held the folder then
        # (the configuration's always): a file is written through the folder held for the write, never
        # through this. That folder's device and inode, which the one held for the write must have.
        self.folder = folder
        self.folder_key = folder_key
        self.name = name
        self.status = status  # the file's state when read: the commit replaces only that state
        self.data = data


def real_path_in_project(
    project_dir: str, root: str, name: str, *, allow_outside: bool, folders: "dict[str, str] | None" = None
) -> str:
    """The real path of `name` in the project; raises ValueError saying why it may not be used.

    `folders` keeps the real path of each folder resolved, for the many names of a pattern: each
    then costs one look at whether it is itself a link, not one at each folder above it.
    """
    path = os.path.join(project_dir, name)
    parent, base = os.path.split(path)
    if folders is None or base in ("", os.curdir, os.pardir):
        real = os.path.realpath(path)
    else:
        real_parent = folders.get(parent)
        if real_parent is None:
            real_parent = folders[parent] = os.path.realpath(parent)
        real = os.path.join(real_parent, base)
        if os.path.islink(real):
            real = os.path.realpath(real)
    if real.count("/") > MAX_DEPTH:
        raise ValueError(f"resolves to a path of more than {MAX_DEPTH} folders, deeper than any project's files lie")
    if not allow_outside and os.path.commonpath([real, root]) != root:
        raise ValueError(f"resolves to {real}, outside the project folder {root}; --allow-outside permits it")
    return real


class UvLock:
    """The uv.lock a bump keeps in step: the entry its problems are told under, its path, its real path."""

    __slots__ = ("entry", "path", "real")

    def __init__(self, entry: Entry, path: str, real: str) -> None:
        self.entry = entry
        self.path = path
        self.real = real


class Plan:
    """The staged outcome of one bump: new contents by real path, notes for the log, problems."""

    def __init__(
        self,
        config: Source,
        config_path: str,
        project_dir: str,
        root: str,
        *,
        strict: bool,
        allow_outside: bool,
    ) -> None:
        self.config = config
        self.config_path = config_path  # as the class was given it
        self.project_dir = project_dir
        self.root = root  # the project folder's real path
        self.entries: list[Entry] = []
        self.strict = strict
        self.allow_outside = allow_outside
        self.sources: dict[str, Source] = {config.path: config}
        self._by_identity = {(config.status.st_dev, config.status.st_ino): config.path}  # real path by (device, inode)
        self.staged: dict[str, bytes] = {}
        # By real path: the search text of the one entry that changed the file, None after a second.
        self._replaced: dict[str, str | None] = {}
        self._plan_entry_search: "str | None" = None  # that of the entry the plan applies now, if a plain one
        self.notes: list[tuple[int, str]] = []  # (level, message) for the log, passed on by seams.report
        self._problems: list[tuple[int, str]] = []  # by the entry's place, so that they come in its order
        self._texts: dict[str, str] = {}  # each listed file's text as read
        self._real_paths: dict[int, str] = {}  # by id of the entry: its real path, where it may be used
        self._entries_ahead = iter(self.entries)  # as the class walks them
        self._current: "Entry | None" = None
        # The work the class does not know: entries by pattern or expression, and the uv.lock.
        self.plan_entries: list[PlanEntry] = []
        self.config_entries: list[PlanEntry] = []  # those of them that name the configuration itself
        self._rendered_config: "bytes | None" = None  # the configuration as the class saved it
        self.class_tables: "list[object] | None" = None
        self.uv_lock_file: "UvLock | None" = None
        self.table_version = False  # whether [tool.bumpversion] current_version is set with the version
        # Where the version is kept when the class cannot keep it (outside [project] version): the
        # source, the real path of its file, and the version read there.
        self.version_source: "VersionSource | None" = None
        self._source_real: "str | None" = None
        self._source_version = ""
        # The current version where git tags give it (`quenlit.project.vcs`): no file then has one to set.
        self.version_from_tags: "str | None" = None

    def add_entries(self, entries: "list[Entry]") -> None:
        """The entries the class will apply, in its order, as the configuration check found them."""
        for entry in entries:
            self.entries.append(entry)
            try:
                self._real_paths[id(entry)] = real_path_in_project(
                    self.project_dir, self.root, entry.filename, allow_outside=self.allow_outside
                )
            except ValueError as error:  # outside, or a NUL in the name
                self.problem(entry, str(error))

    def add_plan_entries(self, settings: Settings, *, update_lock: bool) -> None:
        """The entries the class does not know, each with the files it names, and the uv.lock to keep in step."""
        if settings.has_plan_entries:
            self.class_tables = settings.class_tables
        self.table_version = settings.table_version
        for entry in settings.plan_entries:
            self.plan_entries.append(entry)
            # A file matched twice is changed once.
            taken = {real for _, real in entry.targets}
            folders: "dict[str, str] | None" = None if entry.pattern is None else {}
            for name in named_files(entry, self.project_dir):
                try:
                    real = real_path_in_project(
                        self.project_dir, self.root, name, allow_outside=self.allow_outside, folders=folders
                    )
                except ValueError as error:
                    self.problem(entry, str(error) if entry.pattern is None else f"{name} {error}")
                    continue
                if real == self.config.path:
                    # Named, it is changed after the class's own change; matched by a pattern, it is the class's alone.
                    if entry.pattern is None:
                        self.config_entries.append(entry)
                        entry.targets.append((name, real))
                elif real not in taken:
                    taken.add(real)
                    entry.targets.append((name, real))
        if update_lock:
            self.add_uv_lock(
                1 + max((entry.number for entry in [*settings.entries, *settings.plan_entries]), default=0)
            )

    def add_uv_lock(self, number: int) -> None:
        """The nearest uv.lock (`quenlit.project.uv_lock`), to read as the entry of place `number`, if there is one."""
        from quenlit.project import uv_lock

        path = uv_lock.find(self.project_dir)
        if path is None:
            return
        # Relative even when it lies above the working folder, as a workspace's uv.lock does.
        uv_lock_entry = Entry(os.path.relpath(path), path, "", number)
        real = os.path.realpath(path)
        if os.path.dirname(real) != os.path.realpath(os.path.dirname(path)):
            self.problem(uv_lock_entry, f"resolves to {real}, outside its folder; --no-lock leaves it alone")
        else:
            self.uv_lock_file = UvLock(uv_lock_entry, path, real)

    def _files_to_read(self) -> "list[tuple[Entry, str]]":
        listed = [(entry, self._real_paths[id(entry)]) for entry in self.entries if id(entry) in self._real_paths]
        listed += [(entry, real) for entry in self.plan_entries for _, real in entry.targets]
        if self.uv_lock_file is not None:
            listed.append((self.uv_lock_file.entry, self.uv_lock_file.real))
        return listed

    def written_folders(self, changes: "list[FileChange]") -> "set[str]":
        """The real paths of the folders the bump writes in: the configuration's, where its record goes, and the changed files'."""
        return {os.path.dirname(self.config.path), *(os.path.dirname(change.path) for change in changes)}

    def read(self, folders: "Folders") -> None:
        """Read every listed file once, through its folder's descriptor, which only a folder written in keeps open."""
        for entry, real in self._files_to_read():
            if real not in self.sources and not self._read_file(folders, entry, real):
                return

    def read_more(self, folders: "Folders", label: str, real: str) -> "str | None":
        """Read one more file as a listed one is read (once), where its problems are told under `label`;
        its text, or None where it cannot be read."""
        if real not in self.sources:
            entry = Entry(label, real, "")
            self._read_file(folders, entry, real)
            if entry.missing:
                self.problem(entry, entry.absence())
            if entry.failed:
                return None
        return self.read_text(real)

    def _read_file(self, folders: "Folders", entry: Entry, real: str) -> bool:
        """Read one file into the plan, or note its entry's problem; False where every later read would fail alike."""
        folder_path, name = os.path.split(real)
        try:
            folder = folders.open_to_read(folder_path)
            status, data = files.read_regular(name, folder)
        except (FileNotFoundError, NotADirectoryError):
            entry.missing = True
            # An entry the plan applies itself says so when it is applied.
            if self.strict and id(entry) in self._real_paths:
                self.problem(entry, entry.absence())
            return True
        except OSError as error:
            if error.errno in (errno.EMFILE, errno.ENFILE):
                # Every later read would fail alike: said once, with what it takes.
                self.problem(
                    entry,
                    f"{error.strerror} at {os.path.relpath(real, self.root)}: raise the limit of open files (ulimit -n)",
                )
                return False
            self.problem(entry, error.strerror or str(error))
            return True
        except ValueError as error:
            self.problem(entry, str(error))
            return True
        linked = self._by_identity.setdefault((status.st_dev, status.st_ino), real)
        if linked != real:
            # A commit renames a new file over each name, which would leave the other holding the old bytes.
            self.problem(
                entry,
                f"the same file as {os.path.relpath(linked, self.root)} (a hard link): a bump writes each name "
                "as a new file, which would part them; list only one, or make the other a symbolic link",
            )
            return True
        try:
            # Bytes decoded as they are: no newline translation, and a byte-order mark is kept.
            self._texts[real] = data.decode("utf-8")
        except UnicodeDecodeError as error:
            self.problem(entry, not_utf8(error))
            return True
        self.sources[real] = Source(real, folder, folders.key(folder), name, status, data)
        return True

    def current_version(self, manager: "native.VersionManager", folders: "Folders") -> str:
        """The version the bump starts from: the class's, or the one in the file where the project
        keeps it, which is read once, as the listed files are."""
        source = self.version_source
        if source is None:
            return manager.get_current_version()
        from quenlit.project.sources import TagsSource  # loaded by `located` already

        if isinstance(source, TagsSource):
            self._source_version = source.from_tags(manager.toml_config)
            self.version_from_tags = self._source_version
            return self._source_version
        if source.path == self.config_path:
            self._source_real = self.config.path
        else:
            entry = Entry(source.label, source.path, "")
            try:
                real = real_path_in_project(self.project_dir, self.root, source.path, allow_outside=self.allow_outside)
            except ValueError as error:
                raise source.unreachable(f"a path that {error}") from None
            self._read_file(folders, entry, real)
            if entry.missing:
                raise source.unreachable("file not found")
            if entry.failed:
                raise BumpError(*self.problems)
            self._source_real = real
        self._source_version = source.read(self.read_text(self._source_real))
        return self._source_version

    @property
    def version_label(self) -> str:
        """The file the version is read from, as a problem with the version names it."""

        return display_path(self.config_path if self.version_source is None else self.version_source.path)

    def run(self, manager: "native.VersionManager", version_type: str, new_version: str) -> None:
        document = manager.toml_config
        if self.class_tables is not None:
            # The class reads its document through get and item lookup alone, which a view offers.
            manager.toml_config = ClassView(document, self.class_tables)  # type: ignore[assignment]
        try:
            with seams.active(self):
                if self.version_source is None:
                    # The version type is not read when the new version is given.
                    manager.bump_version(version_type, new_version)
                else:
                    # The class keeps [project] version only: it walks its entries, and the plan sets the version.
                    manager.update_bumpversion_files(self._source_version, new_version)
                    if self.version_from_tags is not None:
                        self.note(
                            logging.INFO,
                            f"Version bumped from {self.version_from_tags} to {new_version}, which the new tag "
                            f"gives: {self.config.name} keeps it dynamic",
                        )
                self._apply_plan_entries(before=None)
        finally:
            manager.toml_config = document
        if self.table_version:
            self._set_table_version(new_version, document)
        failure = self._set_version(new_version)
        if failure is not None:
            self._problems.append((0, failure))
        self._check_rewritten_config(new_version)
        self._update_uv_lock(document, new_version)

    def _set_table_version(self, new_version: str, document: "Mapping[str, object] | None" = None) -> None:
        """Set [tool.bumpversion] current_version in the staged configuration, after the entries,
        which may have set it already; in `document`, where that is the configuration as staged."""
        from quenlit.project import table_version

        if document is not None and self.staged.get(self.config.path) == self._rendered_config:
            # As the class saved it, if at all (no entry rewrote it): its document spares a second parse.
            if table_version.set_in_document(document, new_version):
                self._rendered_config = utils.render_config(document)
                self.stage(self.config.path, self._rendered_config.decode("utf-8"))
            return
        text = table_version.set_in(self.read_text(self.config.path), new_version)
        if text is not None:
            self.stage(self.config.path, text)

    def _check_rewritten_config(self, new_version: str) -> None:
        """An entry that rewrites the configuration itself must leave it readable, at the new version."""
        data = self.staged.get(self.config.path)
        if data is None or data == self._rendered_config:
            return
        writers = [entry for entry in self.entries if self._real_paths.get(id(entry)) == self.config.path]
        last_writer = max([*writers, *self.config_entries], key=lambda entry: entry.number)
        import tomllib

        try:
            document = tomllib.loads(data.decode("utf-8"))
        except (ValueError, RecursionError) as error:
            self.problem(last_writer, f"would leave {self.config.name} {unreadable(error)}")
            return
        project = document.get("project")
        # A version kept elsewhere, or got from the tags, is no entry's to set here.
        if self.version_source is None and (not isinstance(project, dict) or project.get("version") != new_version):
            self.problem(last_writer, f"would leave {self.config.name} without project.version {new_version}")

    def _set_version(self, new_version: str) -> "str | None":
        """Set the version where its source keeps it, in the file as the entries left it (one of
        them may have set it already); the problem, if it cannot be."""
        source, real = self.version_source, self._source_real
        if source is None or real is None:
            return None
        text = self.read_text(real)
        try:
            found = source.read(text)
            if found == new_version:
                return None
            if found != self._source_version:
                return f"{source.label}: an entry left {found} where the version is kept, not {new_version}"
            self.stage(real, source.with_version(text, new_version))
        except BumpError as error:
            return error.problems[0]
        if real == self.config.path:
            self._rendered_config = self.staged[real]  # as the class's own save would have left it
        self.note(logging.INFO, f"Updated {source.description}: {self._source_version} → {new_version}")
        return None

    def _apply_plan_entries(self, before: "int | None") -> None:
        """Apply the entries the class does not know that come before entry number `before` (all: None)."""
        while self.plan_entries and (before is None or self.plan_entries[0].number < before):
            entry = self.plan_entries.pop(0)
            replacement = entry.replacement
            self._plan_entry_search = replacement.old if isinstance(replacement, Literal) else None
            try:
                apply_entry(entry, self, strict=self.strict)
            finally:
                self._plan_entry_search = None

    def project_in_uv_lock(self, document: "Mapping[str, object]") -> "LockedProject | None":
        """Where uv.lock, as read, records the project's version; None without a lock that holds it."""
        uv_lock_file = self.uv_lock_file
        if uv_lock_file is None or not self.exists(uv_lock_file.entry, uv_lock_file.real):
            return None
        from quenlit.project import uv_lock

        return uv_lock.project_in(self._texts[uv_lock_file.real], document, uv_lock_file.path, self.project_dir)

    def _update_uv_lock(self, document: "Mapping[str, object]", new_version: str) -> None:
        located = self.project_in_uv_lock(document)
        uv_lock_file = self.uv_lock_file
        if uv_lock_file is None or located is None or located.version == new_version:
            return
        from quenlit.project import uv_lock

        self.stage(uv_lock_file.real, uv_lock.with_version(self.read_text(uv_lock_file.real), located, new_version))
        self.note(logging.INFO, f"Updated {uv_lock_file.entry.label}: {located.name} {located.version} → {new_version}")

    def _read_copies(self, plan: "Plan", copies: "dict[str, bytes]", current_version: str) -> "dict[str, str]":
        """Take `plan`'s entries and version source, and its files as read but for `copies`, in
        place of reading: a plan of the same bump, for other copies of its files; why each copy
        that is no text cannot take it."""
        self.add_entries([Entry(entry.label, entry.filename, entry.old_text) for entry in plan.entries])
        self.version_source, self._source_real = plan.version_source, plan._source_real
        self._source_version = current_version
        why: dict[str, str] = {}
        for real, source in plan.sources.items():
            data = copies.get(real, source.data)
            self.sources[real] = Source(real, source.folder, source.folder_key, source.name, source.status, data)
            try:
                self._texts[real] = data.decode("utf-8")
            except UnicodeDecodeError as error:
                why[real] = not_utf8(error)
        return why

    def replay(
        self, manager: object, current_version: str, new_version: str, copies: "dict[str, bytes]"
    ) -> "tuple[dict[str, bytes], dict[str, str]]":
        """Other copies of the changed files (HEAD's, the staged one; by real path) with the bump
        applied by the same rules: tomlkit for pyproject.toml's version, the class's replacement for
        the listed files. Also why each that cannot take the bump cannot."""
        replay = Plan(self.config, self.config_path, self.project_dir, self.root, strict=True, allow_outside=True)
        why = replay._read_copies(self, copies, current_version)
        if self.config.path in copies and self.version_source is None:
            try:
                import tomlkit

                document = tomlkit.parse(copies[self.config.path].decode("utf-8"))
                document["project"]["version"] = new_version
                replay.staged[self.config.path] = utils.render_config(document)
            except (UnicodeDecodeError, ValueError, KeyError, TypeError) as error:
                why[self.config.path] = f"no project.version to set: {error}"
        if not why:
            with seams.active(replay):
                manager.update_bumpversion_files(current_version, new_version)  # type: ignore[attr-defined]
            # The entries for the configuration itself, after the class's, as in the plan.
            for plan_entry in self.config_entries if self.config.path in copies else ():
                try:
                    text, count = plan_entry.replacement.apply(replay.read_text(self.config.path))
                    reason = None if count else plan_entry.replacement.unmatched()
                except ValueError as error:  # an expression stopped in mid-match
                    reason = str(error)
                if reason is not None:
                    why[self.config.path] = reason
                    break
                replay.stage(self.config.path, text)
            if self.table_version and self.config.path in copies and self.config.path not in why:
                replay._set_table_version(new_version)
            if self._source_real in copies:
                failure = replay._set_version(new_version)
                if failure is not None:
                    why[self._source_real] = failure
        for entry in replay.entries:
            entry_path = replay._real_paths.get(id(entry))
            if entry.failed and entry_path in copies:
                why.setdefault(entry_path, entry.absence())
        bumped = {real: replay.staged.get(real, data) for real, data in copies.items() if real not in why}
        for real, data in bumped.items():
            if data == copies[real]:
                why[real] = "the bump leaves it unchanged"
        return {real: data for real, data in bumped.items() if real not in why}, why

    def changes(self) -> "list[FileChange]":
        return [
            FileChange(path, os.path.relpath(path, self.root), self.sources[path].data, data, self._replaced.get(path))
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
        if isinstance(document, ClassView):
            document = document.document
        if path != self.config_path:
            raise seams.Refused(f"the class saved to {quote(path)}, not the configuration it was given")
        self._rendered_config = self.staged[self.config.path] = utils.render_config(document)  # type: ignore[arg-type]

    def open_entry(self, filename: object) -> "StagedFile":
        entry = next(self._entries_ahead, None)
        if entry is None or entry.filename != filename:
            raise seams.Refused(f"the class walked to {quote(filename)}, which the configuration check did not expect")
        self._current = entry
        self._apply_plan_entries(before=entry.number)
        return StagedFile(self, entry, self._real_paths.get(id(entry)))

    def note_from_class(self, level: int, message: str) -> None:
        """A line the class logged; its warning of the entry it walks is that entry's problem when strict,
        and dropped where the entry's problem says it already."""
        entry = self._current
        if level == logging.WARNING and entry is not None:
            if entry.failed:
                return  # its problem is reported already
            if self.strict:
                self.problem(entry, entry.absence())
                return
        self.notes.append((level, message))

    def note(self, level: int, message: str) -> None:
        """A note of the plan's own work, reported as the class's are."""
        self.notes.append((level, message))

    def problem(self, entry: Entry, reason: str) -> None:
        entry.failed = True
        self._problems.append((entry.number, f"{entry.label}: {reason}"))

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

    def stage(self, real: str, text: str, replaced: "str | None" = None) -> None:
        """Stage `text` as the new content of `real`; `replaced`, the search text replaced everywhere
        to make it, when the caller is not an entry the plan applies (whose it knows)."""
        replaced = replaced or self._plan_entry_search
        self._replaced[real] = replaced if real not in self.staged else None
        self.staged[real] = text.encode("utf-8")


class ClassView:
    """The configuration as the class is shown it when some entries are not its own: the document
    itself, but for [tool.bumpversion] file, which lists only the class's entries."""

    __slots__ = ("document", "_tool")

    def __init__(self, document: "Mapping[str, object]", tables: "list[object]") -> None:
        self.document = document
        self._tool = {"bumpversion": {"file": tables}}

    def __getitem__(self, key: str) -> object:
        return self.document[key]

    def get(self, key: str, default: object = None) -> object:
        return self._tool if key == "tool" else self.document.get(key, default)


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
        self._plan.stage(self._real, data, self._entry.old_text)


def _utf8(encoding: str) -> None:
    if encoding != "utf-8":
        raise seams.Refused(f"the class asked for {quote(encoding)}; the plan reads and writes UTF-8 only")
