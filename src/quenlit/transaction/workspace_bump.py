"""Releasing several members of a workspace in one transaction.

Each chosen member is planned as a bump of it alone plans it (`quenlit.transaction`), but for its
uv.lock; then the pins on the released members are moved in every member's pyproject.toml
(`quenlit.project.pins`), and the uv.lock they share is set once for them all; every problem of every
member is reported together. The merged changes go through the one commit of a bump, under one
record beside the top pyproject.toml, with every folder locked in one order: a failure or a kill
leaves every member as it was, or every member released. The next bump of the workspace, or of
any of its members, goes back through that record before anything else, by the same one way back.
"""

import logging
import os

from quenlit import files, seams
from quenlit.errors import BumpError, display_path, not_utf8, unreadable
from quenlit.git.settings import WORKSPACE_MESSAGE, WORKSPACE_TAG_NAME, Release
from quenlit.project.configuration import BUMPVERSION_KEYS, ENTRY_TABLES, check_configuration
from quenlit.transaction import project_bump, record
from quenlit.transaction.commit import commit_changes
from quenlit.transaction.folders import Folders
from quenlit.transaction.plan import FileChange, Plan
from quenlit.transaction.recovery import recover_first

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Unpack

    from quenlit.project.configuration import Settings
    from quenlit.project.workspace import Member, Workspace
    from quenlit.transaction.plan import Source
    from quenlit.transaction.project_bump import BumpOptions
    from quenlit.words import BumpType

__all__ = ["WorkspaceResult", "bump"]

log = logging.getLogger("quenlit")

# What the top's [tool.bumpversion] says of the release as a whole: git's steps and the uv.lock.
_RELEASE_KEYS = tuple(key for key in BUMPVERSION_KEYS if key not in (*ENTRY_TABLES, "current_version"))


class WorkspaceResult(project_bump.Outcome):
    """What a workspace's release did, or in a dry run would do."""

    __slots__ = ("releases",)

    def __init__(
        self,
        releases: "tuple[Release, ...]",
        changes: "tuple[FileChange, ...]",
        git_commands: "tuple[tuple[str, ...], ...]",
        *,
        dry_run: bool,
    ) -> None:
        super().__init__(changes, git_commands, dry_run=dry_run)
        self.releases = releases

    def __repr__(self) -> str:
        released = ", ".join(f"{release.name} {release.new_version}" for release in self.releases)
        return f"WorkspaceResult({released}, {len(self.changes)} files, dry_run={self.dry_run})"


def bump(
    workspace: "Workspace",
    members: "list[Member]",
    version_type: "BumpType | None" = None,
    **options: "Unpack[BumpOptions]",
) -> WorkspaceResult:
    """Release each of `members` of `workspace` as `quenlit.transaction.project_bump.bump` releases one, all in one
    transaction: one commit, a tag per member (`tag_name` "{name}-v{new_version}" unless the top
    pyproject.toml's table sets it), git's settings from that table, the arguments as for one
    member's bump. The pins on the released members move in every member's pyproject.toml, and the
    uv.lock of the workspace is set once for them all (unless `update_lock` is false, or the top's
    table says so).

    Raises BumpError, listing every problem of every member, with no file changed.
    """
    asked = project_bump.Options(options)
    top_label = display_path(workspace.top)
    if not members:
        raise BumpError(f"{top_label}: no member chosen to release")
    top_dir = os.path.dirname(workspace.top)
    with Folders(exclusive=not asked.dry_run, timeout=asked.lock_timeout) as folders:
        while True:
            # waiting
            opened = _open(folders, workspace, members, strict=asked.strict, allow_outside=asked.allow_outside)
            if opened is None:
                continue  # the locks were let go on the way: read everything again under them
            # recovering: the top's record first, which is the workspace's own
            if any(
                pending is not None
                and recover_first(
                    pending,
                    plan,
                    folders,
                    project_dir,
                    display_path(config_path),
                    allow_outside=asked.allow_outside,
                    dry_run=asked.dry_run,
                )
                for config_path, (project_dir, plan, pending) in opened.items()
            ):
                continue
            top = opened[workspace.top][1]
            # planned
            release = _WorkspacePlan(workspace, top, strict=asked.strict, allow_outside=asked.allow_outside)
            for member in members:
                release.plan_member(member, opened[member.config_path][1], folders, version_type, asked)
            release.merge()
            settings = _release_settings(workspace, top, release.problems)
            release.move_pins(folders)
            if settings.update_lock if asked.update_lock is None else asked.update_lock:
                release.set_uv_lock(folders)
            changes = release.changes()
            # A dry run, which writes nothing, holds no more than the members' and the top's folders.
            written = {os.path.dirname(top.config.path), *(os.path.dirname(change.path) for change in changes)}
            if asked.dry_run or project_bump.lock_written(folders, written, release.sources, changes):
                break

        if not asked.dry_run:
            project_bump.remove_temporaries(folders)
        problems = [*release.problems, *release.reader.problems]
        releases = tuple(
            Release(planned.member.name, planned.current_version, planned.new_version) for planned in release.planned
        )
        git_step = None
        request = project_bump.overridden(settings.git_request, asked)
        if request.wanted():
            from quenlit.git import checks as git

            walked = all(planned.settings.walkable for planned in release.planned)
            try:
                prepared = git.prepare(top_dir, request, "", "", release.files_for_git(changes), releases=releases)
                git_step = project_bump.step_with_copies(prepared, release.replay, bumpable=walked and not problems)
            except BumpError as error:
                problems.extend(error.problems)
        if problems:
            # Once each: the top's release keys are checked twice where the top is released too.
            raise BumpError(*dict.fromkeys(problems))
        git_commands = tuple(tuple(command) for command in git_step.commands()) if git_step else ()
        if not asked.dry_run and changes:
            commit_changes(changes, release.sources, top.config, git_step, folders, top_dir)
    for planned in release.planned:
        # A member's lines name its files from its own folder: each says whose it is.
        name = planned.member.name
        seams.report([(level, f"{name}: {message}") for level, message in planned.plan.notes], dry_run=asked.dry_run)
    seams.report(release.reader.notes, dry_run=asked.dry_run)
    return WorkspaceResult(releases, tuple(changes), git_commands, dry_run=asked.dry_run)


# --- waiting --------------------------------------------------------------------------------------


def _open(
    folders: Folders, workspace: "Workspace", members: "list[Member]", *, strict: bool, allow_outside: bool
) -> "dict[str, tuple[str, Plan, record.Pending | None]] | None":
    """Lock, in one order, the folders of the top pyproject.toml, of each chosen member and of each
    other member that has a record beside it, then read each configuration through them, with the
    record found there: the project's folder, its plan and its record by configuration, the top's
    first. None where its locks were let go on the way."""
    projects = {workspace.top: os.path.dirname(workspace.top)}
    projects.update((member.config_path, member.folder) for member in members)
    for member in workspace.members:
        # Another member's interrupted bump is gone back through too, before its pins are read.
        if os.path.lexists(os.path.join(os.path.dirname(os.path.realpath(member.config_path)), files.RECORD_NAME)):
            projects.setdefault(member.config_path, member.folder)
    wanted: set[str] = set()
    for config_path, project_dir in projects.items():
        root, real = project_bump.real_config(
            config_path, project_dir, display_path(config_path), allow_outside=allow_outside
        )
        wanted.update((root, os.path.dirname(real)))
    if not folders.lock(sorted(wanted)):
        return None
    opened = {}
    for config_path, project_dir in projects.items():
        plan, pending = project_bump.open_project(
            folders,
            config_path,
            project_dir,
            display_path(config_path),
            strict=strict,
            allow_outside=allow_outside,
            lock=False,
        )
        opened[config_path] = (project_dir, plan, pending)
    return opened


# --- planning -------------------------------------------------------------------------------------


class _PlannedMember(project_bump.ProjectBump):
    """One member's bump, planned as a bump of it alone is."""

    __slots__ = ("member",)

    def __init__(self, member: "Member", plan: Plan) -> None:
        super().__init__(plan, display_path(member.config_path))
        self.member = member


class _WorkspacePlan:
    """The staged outcome of a workspace's release: each member's plan, then what the release
    changes across them (pins, the uv.lock), merged by real path; and every problem."""

    def __init__(self, workspace: "Workspace", top: Plan, *, strict: bool, allow_outside: bool) -> None:
        self.workspace = workspace
        self.planned: list[_PlannedMember] = []
        self.problems: list[str] = []
        # Reads, as a plan reads its listed files, those that only the release as a whole changes.
        self.reader = Plan(
            top.config, top.config_path, top.project_dir, top.root, strict=strict, allow_outside=allow_outside
        )
        self.sources: dict[str, Source] = {}  # by real path: each file the release changes, as read
        self.after: dict[str, bytes] = {}  # by real path: its new bytes
        self._owners: dict[str, _PlannedMember] = {}  # by real path: the member whose plan changed the file
        self._replaced: dict[str, str | None] = {}  # as FileChange.replaced, for a file its plan alone changed
        self._pinned: dict[str, str] = {}  # by real path: the label of a pyproject.toml whose pins move
        self._uv_lock: "tuple[str, str] | None" = None  # the real path and the path of the uv.lock set

    def plan_member(
        self,
        member: "Member",
        plan: Plan,
        folders: Folders,
        version_type: "BumpType | None",
        asked: "project_bump.Options",
    ) -> None:
        """Plan the member's bump as `quenlit.transaction.project_bump.bump` plans it, the uv.lock left to the release."""
        try:
            planned = _PlannedMember(member, plan)
            settings = planned.stage(
                folders,
                project_bump.asked_new_version(version_type, asked),
                version_type=version_type,
                update_lock=False,
                refused_from_tags=f"{planned.config_label}: {member.name} takes its version from git tags, which a "
                "workspace's release does not make; release it on its own",
            )
        except BumpError as error:
            self.problems.extend(error.problems)
            return
        self.problems += [*settings.problems, *plan.problems]
        self.planned.append(planned)

    def merge(self) -> None:
        """Take each member's changes; a file that two members' plans change is a problem naming both."""
        for planned in self.planned:
            for change in planned.plan.changes():
                other = self._owners.get(change.path)
                if other is not None:
                    self.problems.append(
                        f"{display_path(change.path)}: changed by the bumps of both {other.member.name} and "
                        f"{planned.member.name}; list it in the entries of one of them only"
                    )
                    continue
                self._owners[change.path] = planned
                self.sources[change.path] = planned.plan.sources[change.path]
                self.after[change.path] = change.after
                self._replaced[change.path] = change.replaced

    def _text(self, folders: Folders, real: str, label: str) -> "str | None":
        """The file at `real` as the release leaves it so far: a member's plan's, else read (once) by
        the reader; None where it cannot be read, its problem noted."""
        if real in self.after:
            return self.after[real].decode("utf-8")
        plan = next((planned.plan for planned in self.planned if real in planned.plan.sources), self.reader)
        text = plan.read_more(folders, label, real)
        if text is not None:
            self.sources[real] = plan.sources[real]
        return text

    @property
    def _member_versions(self) -> "dict[str, tuple[str, str]]":
        return {planned.member.name: (planned.current_version, planned.new_version) for planned in self.planned}

    def move_pins(self, folders: Folders) -> None:
        """Move the pins on the released members in every member's pyproject.toml."""
        if not self.planned:
            return
        bumped = self._member_versions
        for member in self.workspace.members:
            config_label = display_path(member.config_path)
            try:
                _, real = project_bump.real_config(
                    member.config_path, member.folder, config_label, allow_outside=self.reader.allow_outside
                )
            except BumpError as error:
                self.problems.extend(error.problems)
                continue
            text = self._text(folders, real, config_label)
            if text is None:
                continue
            moved, problems = self._moved_pins(text, config_label, bumped)
            self.problems += problems
            if moved is not None:
                self.after[real] = moved.encode("utf-8")
                self._pinned[real] = config_label
                self.reader.note(logging.INFO, f"Updated {config_label}: the pins on the released members")

    def _moved_pins(
        self, text: str, label: str, bumped: "dict[str, tuple[str, str]]"
    ) -> "tuple[str | None, list[str]]":
        from quenlit.project import pins

        lower_bounds = self.workspace.update_pins == "lower-bounds"
        return pins.move(text, label, bumped, lower_bounds=lower_bounds)

    def set_uv_lock(self, folders: Folders) -> None:
        """Set every released member's version in the workspace's uv.lock, at once."""
        reader = self.reader
        reader.add_uv_lock(0)
        uv_lock_file = reader.uv_lock_file
        if uv_lock_file is None:
            return
        text = self._text(folders, uv_lock_file.real, uv_lock_file.entry.label)
        if text is None:
            return
        self._uv_lock = (uv_lock_file.real, uv_lock_file.path)
        new_text, notes = _with_uv_lock_versions(text, uv_lock_file.path, self.planned, uv_lock_file.entry.label)
        for note in notes:
            reader.note(logging.INFO, note)
        if new_text != text:
            self.after[uv_lock_file.real] = new_text.encode("utf-8")

    def changes(self) -> "list[FileChange]":
        """The files the release rewrites, named from the top folder."""
        root = self.reader.root
        return [
            FileChange(
                real,
                os.path.relpath(real, root),
                self.sources[real].data,
                data,
                None
                if real in self._pinned or (self._uv_lock and real == self._uv_lock[0])
                else self._replaced.get(real),
            )
            for real, data in self.after.items()
            if data != self.sources[real].data
        ]

    def files_for_git(self, changes: "list[FileChange]") -> "list[str]":
        """The files the commit holds; where a member's plan could not run, git checks those it would have changed."""
        changed = dict.fromkeys(change.path for change in changes)
        for planned in self.planned:
            if not planned.settings.walkable:
                changed.update(dict.fromkeys(planned.plan.sources))
        return list(changed)

    def replay(self, copies: "dict[str, bytes]") -> "tuple[dict[str, bytes], dict[str, str]]":
        """Other copies of the changed files (by real path) with the release applied by the same rules:
        each through the plan of the member that changed it, then the pins and the uv.lock's versions;
        also why each that cannot take the release cannot."""
        bumped: dict[str, bytes] = {}
        why: dict[str, str] = {}
        for planned in self.planned:
            owned = {real: data for real, data in copies.items() if self._owners.get(real) is planned}
            if owned:
                replayed, reasons = planned.plan.replay(
                    planned.manager, planned.current_version, planned.new_version, owned
                )
                bumped.update(replayed)
                why.update(reasons)
        unowned = {real: data for real, data in copies.items() if real not in self._owners}
        bumped.update(unowned)
        bumped_names = self._member_versions
        for real in list(bumped):
            try:
                text = bumped.pop(real).decode("utf-8")
            except UnicodeDecodeError as error:
                why[real] = not_utf8(error)
                continue
            label = self._pinned.get(real)
            if label is not None:
                moved, problems = self._moved_pins(text, label, bumped_names)
                if problems:
                    why[real] = problems[0]
                    continue
                text = text if moved is None else moved
            if self._uv_lock is not None and real == self._uv_lock[0]:
                text, _ = _with_uv_lock_versions(text, self._uv_lock[1], self.planned, "")
            data = text.encode("utf-8")
            if real in unowned and data == unowned[real]:
                why[real] = "the bump leaves it unchanged"
            else:
                bumped[real] = data
        return bumped, why


def _with_uv_lock_versions(
    text: str, uv_lock_path: str, planned: "list[_PlannedMember]", label: str
) -> "tuple[str, list[str]]":
    """The uv.lock's `text` with each member's new version where it records the member, set in one
    pass; and a line for each version moved."""
    from quenlit.project import uv_lock

    moved = []
    for member in planned:
        located = uv_lock.locate(text, member.member.name, uv_lock.member_path(uv_lock_path, member.member.folder))
        if located is not None and located.version != member.new_version:
            moved.append((located, member.new_version))
    notes = [f"Updated {label}: {located.name} {located.version} → {new_version}" for located, new_version in moved]
    return uv_lock.with_versions(text, moved), notes


def _release_settings(workspace: "Workspace", top: Plan, problems: "list[str]") -> "Settings":
    """What the top pyproject.toml's [tool.bumpversion] says of the release as a whole (git's steps
    and the uv.lock), with a workspace's own tag name and message where it gives none; its faults
    are added to `problems`. Read from the top as the release read it under its locks: the document
    `workspace` was found with serves only while the bytes are the same."""
    top_label = display_path(workspace.top)
    document = workspace.document
    if top.config.data != workspace.data:
        import tomllib

        try:
            document = tomllib.loads(top.config.data.decode("utf-8"))
        except (ValueError, RecursionError) as error:
            problems.append(f"{top_label}: {unreadable(error)}")
            document = {}
    tool = document.get("tool")
    table = tool.get("bumpversion") if isinstance(tool, dict) else None
    if isinstance(table, dict):
        # Only the keys of the release: the top's entries are its own bump's, checked where it is released.
        table = {key: value for key, value in table.items() if key in _RELEASE_KEYS}
        document = {"tool": {"bumpversion": table}}
    settings = check_configuration(document, top_label, "", "")
    problems += settings.problems
    given = table if isinstance(table, dict) else {}
    if "tag_name" not in given:
        settings.git_request.tag_name = WORKSPACE_TAG_NAME
    if "message" not in given:
        settings.git_request.message = WORKSPACE_MESSAGE
    return settings
