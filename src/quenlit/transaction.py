"""A bump as one transaction: plan it whole, then commit it whole or not at all, whatever kills it.

`bump` goes through these states, each named in the code where it begins. What a kill (SIGKILL,
a power cut) leaves in each, and what the next bump of the project, holding the same locks, does
with it:

- waiting: locking the project folder and the real folder of its pyproject.toml (`quenlit.folders`);
  once planned, but for a dry run, every folder a changed file lies in too. Where a lock taken
  only then finds a changed file other than the plan read it, the plan is made again under the
  locks; where it finds the folder another, the bump is refused. Nothing is written; a kill
  leaves nothing.
- recovering: a record of an interrupted bump lies beside pyproject.toml (`quenlit.record`, which
  states its format). One beside the pyproject.toml of a folder above, up to the repository's
  top, comes first: a workspace's release (`quenlit.workspace_bump`) may have written the
  project's files, and it is gone back through as a bump of that top project would, the same way.
  A record is acted on only if this user's bump of this project wrote it: owned by
  the effective user, mode 0600, one link, whole, not tracked by git, of this pyproject.toml, and
  naming folders inside the project, its repository or its uv.lock's folder (anywhere only with
  `allow_outside`), each reached without a symbolic link. Anything else is refused, with the
  record and every file kept as they are. A trusted record is gone back through (see rolled
  back); a kill here leaves a record that the next run acts on the same way, since each step
  checks the state it finds and can be done again.
- planned: every listed file read once through its folder, which stays open only if it is written
  in, and reached without a symbolic link; the class's own `bump_version`
  run against stand-ins that stage instead of writing (`quenlit.plan`); every problem of the
  configuration, the files, the templates and git found and reported together. Nothing is
  written, apart from temporary files of a killed run being removed. A dry run ends here.
- writing: each changed file written to a temporary file beside it, then all synced. A kill leaves
  temporary files, which the next bump removes by their name; so does a failure here.
- recorded: the record written to a temporary name, synced and renamed into place; then each
  original, still in the state the plan read, hard-linked to its backup (or copied where there
  are no hard links), and the folders synced. From here on, every failure goes back through the
  record, in this process as after a kill.
- replacing: just before each rename, the original must be the file the plan read, in the same
  state (device, inode, size, modification and change times, against a status taken after the
  backup link, which changes the change time); then the temporary file is renamed over it. A
  kill leaves some files new and some old, each whole.
- git: the record says the git step began, and how to take it back; then the project's hooks run,
  and git commits, tags and pushes (`quenlit.git`), adding to the record what it learns. A bump of
  a version read from git tags (`quenlit.vcs`) that changes no file only tags: its record names no
  file, and it comes here straight from planned, through the same record and locks.
- committed: the record says git's step is done (or there was none); the backups are removed,
  then the record. A kill leaves a record of a bump that wholly happened, and recovery finishes it.
- rolled back (or finished): the one way back, driven by the record. After a kill, a bump that
  replaced every file and ended its git step (or whose push reached the remote) is finished:
  its backups and git's leftovers go. Otherwise, and for every failure in this process but a
  pushed release, git's step is taken back, each file that is still exactly the new one the
  bump wrote gets its backup renamed back (while the backup is still the old file), and the
  other backups and the temporary files go. In this process, a replaced file that the bump's
  own hooks changed is first noted as the bump's in the record, and so taken back with the rest.
  What else changed since the bump touched it (a file edited or replaced, a backup removed or
  edited) is left as it is and named with where its old bytes are. The folders are synced, and the record removed; it stays only where a step failed
  and can be tried again, which the next bump then does.

SIGINT, SIGTERM and SIGHUP are deferred while the commit or a recovery runs (`quenlit.signals`),
and end it at the next step boundary, by a rollback.
"""

import logging
import os

from quenlit import files, record, seams, signals, versions
from quenlit import version_managment as native
from quenlit.configuration import check_configuration
from quenlit.errors import BumpError, Interrupted, display_path, unreadable
from quenlit.folders import Folders
from quenlit.plan import FileChange, Plan, Source, real_path_in_project
from quenlit.project import CONFIG_LIMIT, CONFIG_NAME, find_config, located, upwards_to_repository
from quenlit.signals import process_ends_with_the_bump

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from collections.abc import Callable, Mapping

    from quenlit.configuration import Settings
    from quenlit.git.step import GitStep
    from quenlit.release_config import GitRequest
    from quenlit.words import BumpType, SecondType

__all__ = ["BumpResult", "FileChange", "bump", "process_ends_with_the_bump"]

log = logging.getLogger("quenlit")


class BumpResult:
    """What a bump did, or in a dry run would do."""

    __slots__ = ("current_version", "new_version", "changes", "git_commands", "dry_run")

    def __init__(
        self,
        current_version: str,
        new_version: str,
        changes: "tuple[FileChange, ...]",
        git_commands: "tuple[tuple[str, ...], ...]",
        *,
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
    prerelease_type: "SecondType | None" = None,
    date: "datetime.date | None" = None,
    config: "str | os.PathLike[str] | None" = None,
    dry_run: bool = False,
    strict: bool = True,
    allow_outside: bool = False,
    allow_downgrade: bool = False,
    commit: "bool | None" = None,
    tag: "bool | None" = None,
    allow_dirty: bool = False,
    update_lock: "bool | None" = None,
    push: "bool | None" = None,
    sign: "bool | None" = None,
    lock_timeout: float = 30.0,
) -> BumpResult:
    """Bump a project's version where it keeps it (see `quenlit.sources`) and in the files it lists, all or nothing.

    The new version is `new_version` when given, else what `version_type` ("major", "minor",
    "patch", "alpha", "beta", "rc", "release", "dev", "post" or "calendar") gives after the current
    one, then `prerelease_type` on that ("minor" then "rc": 1.2.3 gives 1.3.0rc1); a calendar bump
    writes the day `date` (default: today's, in UTC). `config` is the
    pyproject.toml (default: the first one found from the working folder upwards); the files it
    lists are relative to its folder and must stay inside it unless `allow_outside`. A listed
    file that is missing, or lacks its search text, is an error unless `strict` is false, which
    warns and skips as `VersionManager` does. `commit`, `tag`, `push` and `sign` (default: the
    configuration's) commit the changed files, tag that commit, push both, and sign the tag.
    `update_lock` (default: the configuration's `update_lock`, true when unset) sets the project's
    version in the nearest uv.lock too. Where the build backend takes the version from git tags
    (`quenlit.vcs`), the current version is the highest tag's, pyproject.toml is not written, the bump
    must tag, and it commits only where a listed file changes (else the tag goes on HEAD).

    Raises BumpError, listing every problem found, with no file changed. Safe to call from several
    threads at once; bumps of the same project, or of projects that share a folder, in any process,
    take turns.
    """
    config_path = os.path.abspath(config) if config is not None else find_config(os.curdir)
    project_dir = os.path.dirname(config_path)
    config_label = display_path(config_path)
    with Folders(exclusive=not dry_run, timeout=lock_timeout) as folders:
        while True:
            # waiting
            plan, pending = open_project(
                folders, config_path, project_dir, config_label, strict=strict, allow_outside=allow_outside
            )
            # recovering: a workspace's bump, which may have written here, first; then this project's
            above = _record_above(project_dir)
            if above is not None and _recover_above(
                folders, above, strict=strict, allow_outside=allow_outside, dry_run=dry_run
            ):
                continue
            if pending is not None and recover_first(
                pending, plan, folders, project_dir, config_label, allow_outside=allow_outside, dry_run=dry_run
            ):
                continue
            planned = ProjectBump(plan, config_label)
            settings = planned.stage(
                folders,
                asked_new_version(version_type, new_version, prerelease_type, allow_downgrade, date),
                version_type=version_type,
                update_lock=update_lock,
            )
            manager = planned.manager
            current_version, bumped_version = planned.current_version, planned.new_version
            changes = plan.changes()
            # A dry run, which writes nothing, holds no more than the project's and the configuration's folders.
            if dry_run or lock_written(folders, plan.written_folders(changes), plan.sources, changes):
                break

        if not dry_run:
            remove_temporaries(folders)
        problems = [*settings.problems, *plan.problems]

        git_step = None
        request = overridden(
            settings.git_request, allow_dirty=allow_dirty, commit=commit, tag=tag, push=push, sign=sign
        )
        if request.tag and plan.version_from_tags is None and "tag_name" not in _own_table(manager.toml_config):
            request.tag_name = member_tag_name(config_path, project_dir)
        if plan.version_from_tags is not None:
            # The new tag is the release; a commit holds the listed files that change, where any do.
            if not request.tag:
                from quenlit.vcs import UNTAGGED

                problems.append(f"{config_label}: {UNTAGGED}")
            request.commit = bool(changes) and commit is not False
            request.tag_only = not changes
        if request.wanted():
            from quenlit.git import checks as git

            # Where the plan could not run, git checks the files it would have changed.
            changed = [change.path for change in changes] if settings.walkable else list(plan.sources)

            def bump_copies(copies: "dict[str, bytes]") -> "tuple[dict[str, bytes], dict[str, str]]":
                return plan.replay(manager, current_version, bumped_version, copies)

            try:
                git_step = git.prepare(
                    project_dir,
                    request,
                    current_version=current_version,
                    new_version=bumped_version,
                    changed_files=changed,
                    # Other copies are bumped only by a plan that ran and found nothing wrong.
                    bump_copies=bump_copies if settings.walkable and not problems else None,
                )
            except BumpError as error:
                problems.extend(error.problems)
        if problems:
            raise BumpError(*problems)
        git_commands = tuple(tuple(command) for command in git_step.commands()) if git_step else ()
        # A bump of a version from the tags that changes no file still makes its tag, under a record as any git step.
        if not dry_run and (changes or plan.version_from_tags is not None):
            commit_changes(changes, plan.sources, plan.config, git_step, folders, project_dir)
    seams.report(plan.notes, dry_run=dry_run)
    return BumpResult(current_version, bumped_version, tuple(changes), git_commands, dry_run=dry_run)


# --- waiting and planning -------------------------------------------------------------------------


class ProjectBump:
    """One project's bump, planned: the sequence that a bump of it alone, a workspace's release of
    it and `quenlit check` all go through, from its configuration loaded to its files staged."""

    __slots__ = ("plan", "config_label", "manager", "settings", "current_version", "new_version")

    settings: "Settings"
    current_version: str
    new_version: str

    def __init__(self, plan: Plan, config_label: str) -> None:
        """Load the configuration; BumpError where it cannot be."""
        self.plan = plan
        self.config_label = config_label
        self.manager = load_manager(plan, config_label)

    def stage(
        self,
        folders: Folders,
        new_version_of: "Callable[[str, str], str]",
        *,
        version_type: "BumpType | None",
        update_lock: "bool | None",
        refused_from_tags: "str | None" = None,
    ) -> "Settings":
        """Read the current version, take the new one from `new_version_of` (given the version's label and
        the current version), check the configuration for
        them and stage every file the bump changes; its settings. `update_lock` overrides the
        configuration's; a version read from git tags is refused with `refused_from_tags`. BumpError
        where the versions cannot be had; the other problems are the settings' and the plan's."""
        plan, manager = self.plan, self.manager
        from_tags = plan.version_source is not None and plan.version_source.kind == "tags"
        if refused_from_tags is not None and from_tags:
            raise BumpError(refused_from_tags)
        self.current_version = plan.current_version(manager, folders)
        self.new_version = new_version_of(plan.version_label, self.current_version)
        settings = self.settings = check_configuration(
            manager.toml_config, self.config_label, self.current_version, self.new_version
        )
        plan.add_entries(settings.entries)
        plan.add_plan_entries(settings, update_lock=settings.update_lock if update_lock is None else update_lock)
        plan.read(folders)
        if settings.walkable:
            plan.run(manager, version_type or "", self.new_version)
        return settings


def overridden(
    request: "GitRequest",
    *,
    allow_dirty: bool,
    commit: "bool | None",
    tag: "bool | None",
    push: "bool | None",
    sign: "bool | None",
) -> "GitRequest":
    """A copy of the configuration's request, with what the arguments say over what it does not."""
    import copy

    request = copy.copy(request)
    request.allow_dirty = allow_dirty
    request.commit = request.commit if commit is None else commit
    request.tag = request.tag if tag is None else tag
    request.push = request.push if push is None else push
    request.sign = request.sign if sign is None else sign
    return request


def _own_table(document: "Mapping[str, object]") -> "Mapping[str, object]":
    tool = document.get("tool")
    table = tool.get("bumpversion") if isinstance(tool, dict) else None
    return table if isinstance(table, dict) else {}


def member_tag_name(config_path: str, project_dir: str) -> str:
    """The tag a bump of the project makes where its table sets no tag_name: a workspace member's
    is the one a release of several gives it, so that both ways of releasing it tag alike."""
    from quenlit import workspace
    from quenlit.release_config import DEFAULT_TAG_NAME, WORKSPACE_TAG_NAME

    try:
        found = workspace.find(project_dir)
    except BumpError:
        return DEFAULT_TAG_NAME  # a malformed top is no workspace's release either
    member = found.containing(project_dir) if found is not None else None
    if member is None or os.path.realpath(member.config_path) != os.path.realpath(config_path):
        return DEFAULT_TAG_NAME
    # A PEP 503 name holds no braces, so it stands in the template as it is.
    return WORKSPACE_TAG_NAME.replace("{name}", member.name)


def remove_temporaries(folders: Folders) -> None:
    """Remove the temporary files that an interrupted bump left in the held folders, saying so."""
    for folder in folders.locked_descriptors():
        for name in files.remove_temporaries(folder):
            log.info(
                "Removed %s, left by an interrupted bump", display_path(os.path.join(folders.path_of(folder), name))
            )


def real_config(config_path: str, project_dir: str, config_label: str, *, allow_outside: bool) -> "tuple[str, str]":
    """The real paths of the project folder and of its configuration, whose folders a bump of it locks."""
    root = os.path.realpath(project_dir)
    try:
        real = real_path_in_project(project_dir, root, os.path.basename(config_path), allow_outside=allow_outside)
    except ValueError as error:
        raise BumpError(f"{config_label}: a symbolic link that {error}") from None
    return root, real


def open_project(
    folders: Folders,
    config_path: str,
    project_dir: str,
    config_label: str,
    *,
    strict: bool,
    allow_outside: bool,
    lock: bool = True,
) -> "tuple[Plan, record.Pending | None]":
    """Lock the project folder and the configuration's real folder (unless not `lock`), and read the
    configuration through it; with the record of an interrupted bump there, if any."""
    root, real = real_config(config_path, project_dir, config_label, allow_outside=allow_outside)
    folder_path, name = os.path.split(real)
    try:
        if lock:
            folders.lock([root, folder_path])
        folder = folders.open(folder_path)
        status, data = files.read_regular(name, folder, CONFIG_LIMIT)
    except OSError as error:
        raise BumpError(f"{config_label}: {error.strerror or error}") from None
    except ValueError as error:
        raise BumpError(f"{config_label}: {error}") from None
    try:
        pending = record.read(folder)
    except (OSError, ValueError) as error:
        record_label = display_path(os.path.join(folder_path, record.NAME))
        raise BumpError(f"{record_label}: {getattr(error, 'strerror', None) or error}") from None
    config_source = Source(real, folder, folders.key(folder), name, status, data)
    plan = Plan(config_source, config_path, project_dir, root, strict=strict, allow_outside=allow_outside)
    return plan, pending


def lock_written(
    folders: Folders, written: "set[str]", sources: "Mapping[str, Source]", changes: "list[FileChange]"
) -> bool:
    """Lock the folders the bump writes in (`written`, by real path) besides those held; whether the
    plan stands: not where its locks were let go on the way, nor where a folder locked only now
    holds a changed file other than the plan read it (`sources`: as read, by real path; another
    bump's, which held that lock meanwhile), which is then read again under the locks. Each pass
    that plans again holds more locks, so the passes end."""
    fresh = [folder for folder in written if not folders.locked(folder)]
    if not folders.lock(sorted(written)):
        return False
    if not fresh:
        return True
    held: dict[str, "int | None"] = {}
    for folder_path in fresh:
        try:
            held[folder_path] = folders.open(folder_path)
        except OSError:
            held[folder_path] = None
    for change in changes:
        folder_path = os.path.dirname(change.path)
        if folder_path not in held:
            continue  # read through the folder held since
        source = sources[change.path]
        folder = held[folder_path]
        if folder is None or folders.key(folder) != source.folder_key:
            # A write through the folder held now would land elsewhere than the read came from.
            raise BumpError(
                f"{change.name}: its folder was moved or replaced by another process during the bump; "
                "no file was changed"
            )
        try:
            status = os.stat(source.name, dir_fd=folder, follow_symlinks=False)
        except OSError:
            return False
        if files.state(status) != files.state(source.status):
            return False
    return True


def load_manager(plan: Plan, config_label: str) -> "native.VersionManager":
    """The class's manager of the plan's configuration, which it loads through the plan; and where
    the project keeps its version, found for the plan."""
    try:
        with seams.active(plan):
            manager = native.VersionManager(plan.config_path)
    except (ValueError, RecursionError) as error:
        raise BumpError(f"{config_label}: {unreadable(error, plan.config.data)}") from None
    plan.version_source = located(manager.toml_config, plan.config_path, config_label)
    return manager


def asked_new_version(
    version_type: "BumpType | None",
    new_version: "str | None",
    second_type: "SecondType | None",
    allow_downgrade: bool,
    date: "datetime.date | None",
) -> "Callable[[str, str], str]":
    """What gives a project's new version from its label and its current version, as the arguments ask."""
    return lambda config_label, current_version: new_version_for(
        config_label, current_version, version_type, new_version, second_type, allow_downgrade, date
    )


def new_version_for(
    config_label: str,
    current_version: str,
    version_type: "BumpType | None",
    new_version: "str | None",
    second_type: "SecondType | None",
    allow_downgrade: bool,
    date: "datetime.date | None",
) -> str:
    """The project's new version: `new_version` where given, else the bump of `version_type`."""
    if new_version is not None:
        try:
            normalised = versions.normalise(new_version)
        except ValueError as error:
            raise BumpError(f"new version: {error}") from None
        if not allow_downgrade:
            versions.check_upgrade(config_label, current_version, normalised)
        return normalised
    if version_type is None:
        raise BumpError("no bump type and no new version given")
    result = versions.resolve if allow_downgrade else versions.bump_result
    return result(config_label, current_version, version_type, second_type, today=date)


# --- going back: one way, driven by the record ----------------------------------------------------


def recover_first(
    pending: record.Pending,
    plan: Plan,
    folders: Folders,
    project_dir: str,
    config_label: str,
    *,
    allow_outside: bool,
    dry_run: bool,
) -> bool:
    """Go back through the record beside the plan's configuration, if this project's bump wrote it,
    under the locks of every folder it names; a dry run only tells what the next bump will do.
    Whether everything must be read again: the record was gone back through, or its locks let go."""
    _check_trusted(pending, plan, project_dir, config_label, allow_outside=allow_outside)
    if not folders.lock(pending.folders()):
        return True
    if dry_run:
        log.warning("%s: %s", config_label, pending.notice())
        return False
    _recover(pending, folders, plan.config.folder, project_dir, config_label)
    return True


def _record_above(project_dir: str) -> "str | None":
    """The pyproject.toml of the nearest folder above the project, up to its repository's top, that
    has a record beside it: a workspace's, whose bump may have written the project's files. A
    look at a few names, with nothing read, on the way of every bump."""
    for folder in upwards_to_repository(project_dir)[0][1:]:
        if os.path.lexists(os.path.join(folder, record.NAME)):
            config_path = os.path.join(folder, CONFIG_NAME)
            if os.path.isfile(config_path):
                return config_path
    return None


def _recover_above(folders: Folders, config_path: str, *, strict: bool, allow_outside: bool, dry_run: bool) -> bool:
    """Go back through the record beside `config_path`, a workspace's top, as its own bump would, with
    its folders locked besides those held. Whether everything must be read again."""
    top_dir = os.path.dirname(config_path)
    config_label = display_path(config_path)
    root, real = real_config(config_path, top_dir, config_label, allow_outside=allow_outside)
    if not folders.lock([root, os.path.dirname(real)]):
        return True
    plan, pending = open_project(
        folders, config_path, top_dir, config_label, strict=strict, allow_outside=allow_outside, lock=False
    )
    return pending is not None and recover_first(
        pending, plan, folders, top_dir, config_label, allow_outside=allow_outside, dry_run=dry_run
    )


def _check_trusted(
    pending: record.Pending, plan: Plan, project_dir: str, config_label: str, *, allow_outside: bool
) -> None:
    """Refuse a record that this project's bump did not write, before anything is locked or touched:
    one of another project, one that git tracks (as a repository might hold one), or one that names
    folders this project's bump never writes in."""
    record_label = display_path(os.path.join(os.path.dirname(plan.config.path), record.NAME))
    if pending.project != plan.config.path:
        raise BumpError(
            f"{record_label}: the record of an interrupted bump of {display_path(pending.project)}, another project "
            "(is this folder a copy of it?); nothing was done with it here: check the files here, then remove it"
        )
    from quenlit.git.runner import LITERAL, Git

    try:
        answers = Git(project_dir).side_by_side(
            [
                (LITERAL, "ls-files", "-z", "--", os.path.join(os.path.dirname(plan.config.path), record.NAME)),
                ("rev-parse", "--show-toplevel"),
            ]
        )
    except OSError:  # no git: no repository either
        answers = []
    tracked, located = answers or (None, None)
    if tracked is not None and tracked.returncode == 0 and tracked.stdout:
        raise BumpError(
            f"{record_label}: tracked or staged in git, as no bump's record is; nothing was done with it: "
            "check where it came from, then remove it from git and from the folder"
        )
    roots = [plan.root]
    if located is not None and located.returncode == 0:
        roots.append(os.path.realpath(os.fsdecode(located.stdout.strip())))
    uv_lock_folder = _uv_lock_folder(project_dir)
    for folder in pending.folders():
        inside = any(os.path.commonpath([folder, root]) == root for root in roots)
        if not (inside or folder == uv_lock_folder or allow_outside):
            raise BumpError(
                f"{record_label}: names {folder}, outside the project folder {plan.root} and its repository, "
                "where a bump writes only when told it may; nothing was done with it: check the record"
            )


def _uv_lock_folder(project_dir: str) -> "str | None":
    """The real folder of the project's uv.lock, which may lie above it, at a workspace's root."""
    from quenlit import uv_lock

    path = uv_lock.find(project_dir)
    return None if path is None else os.path.realpath(os.path.dirname(path))


def _recover(
    pending: record.Pending, folders: Folders, record_folder: int, project_dir: str, config_label: str
) -> None:
    """Finish or roll back the interrupted bump that `pending` records; raise BumpError where it cannot,
    or where it left something for the user."""
    record_label = display_path(os.path.join(folders.path_of(record_folder), record.NAME))
    with signals.deferred() as received:
        try:
            bump_record = record.Record.reopen(record_folder, pending)
        except OSError as error:
            raise BumpError(f"{record_label}: cannot be opened: {error.strerror}") from None
        except ValueError as error:
            raise BumpError(f"{record_label}: {error}") from None
        try:
            finished, left, failed = _go_back(pending, folders, bump_record, project_dir, record_label)
        finally:
            bump_record.close()
        if failed:
            raise BumpError(*left, *failed, unfinished=True)
        outcome = "it had wholly happened, and is now finished" if finished else "it is now rolled back"
        if left:
            raise BumpError(
                f"{config_label}: found the record of an interrupted bump; {outcome}, but for:", *left, left=True
            )
        log.warning("%s: found the record of an interrupted bump; %s", config_label, outcome)
        if received:
            raise Interrupted(received[0])


def _go_back(
    pending: record.Pending,
    folders: Folders,
    bump_record: record.Record,
    project_dir: str,
    record_label: str,
    *,
    finish: "bool | None" = None,
) -> "tuple[bool, list[str], list[str]]":
    """Finish or roll back the bump `pending` records, whether it failed in this process or was killed
    before: the one way back. It finishes where `finish` says, or where it is None (after a kill)
    where the record shows that the bump wholly happened. Whatever moved since the bump touched it
    is left as it is. Returns whether the bump was finished, what was left for the user, and what
    failed, which the next bump tries again (the record then stays; otherwise it is removed)."""
    held = []
    for folder_path in [entry.folder for entry in pending.entries]:
        try:
            held.append(folders.open(folder_path))
        except OSError as error:
            raise BumpError(
                f"{record_label}: names {folder_path}, which cannot be reached as a folder without symbolic links "
                f"({error.strerror}); nothing was done with it: check that folder and the record"
            ) from None
    steps = _resumed_git_steps(pending, project_dir, bump_record)
    left: list[str] = []
    failed: list[str] = []
    if finish is None:
        finish = pending.everything_happened(held) or _release_reached_remote(pending, held, steps)
    # A commit git keeps (one made or built on since) holds the new files: they stay with it.
    kept = [_end_git(step, left, failed, undo=not finish) for step in steps]
    for entry, folder in zip(pending.entries, held, strict=True):
        if finish:
            _remove_backup(entry, folder, left, failed)
        else:
            _put_back(entry, folder, left, failed, keep_new=any(kept))
        files.remove_quietly(folder, entry.temporary)
    for folder in set(held):
        try:
            files.durable_sync(folder)
        except OSError as error:
            failed.append(f"{display_path(folders.path_of(folder))}: cannot be synced: {error.strerror}")
    if not failed:
        try:
            bump_record.remove()
        except OSError as error:
            failed.append(f"{record_label}: cannot be removed: {error.strerror}")
    return finish, left, failed


def _state_of(name: str, folder: int) -> "tuple[os.stat_result, bytes] | str | None":
    """The status and bytes of the regular file `name`, None where there is none, "other" for anything else."""
    try:
        return files.read_regular(name, folder)
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        return "other"


def _put_back(entry: record.FileEntry, folder: int, left: "list[str]", failed: "list[str]", *, keep_new: bool) -> None:
    """Rename the backup back over the file while the file is exactly the new one the bump made, and the
    backup the old one, unless `keep_new`; otherwise leave both as they are, and say so."""
    file_label = display_path(os.path.join(entry.folder, entry.name))
    backup_label = display_path(os.path.join(entry.folder, entry.backup))
    current = _state_of(entry.name, folder)
    backup = _state_of(entry.backup, folder)
    ours = isinstance(backup, tuple) and entry.is_backup(*backup)
    if isinstance(current, tuple) and record.matches(entry.new, *current):
        if ours and keep_new:
            left.append(
                f"{file_label}: left at the new version, with the commit git kept; its bytes from before the bump "
                f"are in {backup_label}: remove that once you no longer need them"
            )
        elif ours:
            try:
                os.replace(entry.backup, entry.name, src_dir_fd=folder, dst_dir_fd=folder)
            except OSError as error:
                failed.append(f"{file_label}: not restored ({error.strerror}); its old bytes are in {backup_label}")
        elif backup is None:
            left.append(f"{file_label}: left at the new version, as its backup {backup_label} is gone")
        else:
            left.append(
                f"{file_label}: left at the new version, as {backup_label} is not the backup the bump made; "
                f"check both, then remove {backup_label}"
            )
        return
    replaced = isinstance(current, tuple) and record.same_file(entry.new, current[0])
    never_replaced = isinstance(current, tuple) and record.same_file(entry.old, current[0])
    if not replaced and (never_replaced or _exists(entry.temporary, folder)):
        # Whatever the file holds is not the bump's: the backup is only a copy of what it was.
        if isinstance(backup, tuple) and (
            ours or (isinstance(current, tuple) and os.path.samestat(current[0], backup[0]))
        ):
            _unlink(entry.backup, folder, backup_label, failed)
        elif backup is not None:
            left.append(_not_the_backup(backup_label))
        return
    what = "changed" if current is not None else "removed"
    if ours:
        kept = f"its bytes from before the bump are in {backup_label}: remove that once you no longer need them"
    elif backup is None:
        kept = "its bytes from before the bump went with its backup"
    else:
        kept = f"{backup_label} is not the backup the bump made, and was left as it is"
    left.append(f"{file_label}: {what} since the bump replaced it, and left as it is; {kept}")


def _remove_backup(entry: record.FileEntry, folder: int, left: "list[str]", failed: "list[str]") -> None:
    """Remove the backup of a file the bump replaced, once it is the old file and no longer needed."""
    backup_label = display_path(os.path.join(entry.folder, entry.backup))
    backup = _state_of(entry.backup, folder)
    if isinstance(backup, tuple) and entry.is_backup(*backup):
        _unlink(entry.backup, folder, backup_label, failed)
    elif backup is not None:
        left.append(_not_the_backup(backup_label))


def _not_the_backup(backup_label: str) -> str:
    return f"{backup_label}: not the backup the bump made, and left as it is; remove it once you have checked it"


def _exists(name: str, folder: int) -> bool:
    try:
        os.stat(name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return False
    except OSError:
        pass
    return True


def _unlink(name: str, folder: int, label: str, failed: "list[str]") -> None:
    try:
        os.unlink(name, dir_fd=folder)
    except FileNotFoundError:
        pass
    except OSError as error:
        failed.append(f"{label}: cannot be removed: {error.strerror}")


def _resumed_git_steps(pending: record.Pending, project_dir: str, bump_record: record.Record) -> "list[GitStep]":
    """The git step the record says began, as it last described itself; BumpError for one no bump began."""
    if "git" not in pending.begun:
        return []
    from quenlit.git import step as git

    return [
        git.GitStep.resume(
            project_dir,
            pending.begun["git"],
            lambda state, durable=True: bump_record.note_begun("git", state, durable=durable),
        )
    ]


def _release_reached_remote(pending: record.Pending, held: "list[int]", steps: "list[GitStep]") -> bool:
    """Whether the bump replaced every file and its push reached the remote: then the release exists
    there, and is finished here rather than undone."""
    if not all(pending.replaced(entry, folder) for entry, folder in zip(pending.entries, held, strict=True)):
        return False
    return any(step.reached_remote() for step in steps)


def _end_git(step: "GitStep", left: "list[str]", failed: "list[str]", *, undo: bool) -> bool:
    """Take git's step back (unless `undo` is false), then remove its own leftovers. What it could not
    undo is tried again by the next bump, or, where it says it moved since, left for the user; the
    index's copy then stays. Whether git's state was left as it is."""
    try:
        if undo:
            step.undo()
        step.finish()
    except BumpError as error:
        (left if error.left else failed).extend(error.problems)
        return error.left
    except OSError as error:
        failed.append(f"git: {error.filename or 'the repository'}: {error.strerror}")
    return False


# --- committing -----------------------------------------------------------------------------------


class _Failed(Exception):
    """A step of the commit failed for one file (or the record): its name and why."""

    def __init__(self, name: str, reason: str) -> None:
        super().__init__(f"{name}: {reason}")
        self.name = name
        self.reason = reason


class _Replacement:
    """One changed file on its way through the commit."""

    def __init__(self, change: FileChange, source: Source, folders: Folders) -> None:
        self.change = change
        self.source = source
        self.folder_path = os.path.dirname(change.path)
        self.folder = folders.open(self.folder_path)  # held since the plan stood, and the one it read through
        self.backup = files.sibling_name(source.name, "bak")
        self.temporary: "str | None" = None
        self.new: "dict[str, int]" = {}  # the temporary file's full state, once written
        self.backed_up: "os.stat_result | None" = None  # the original's status once its backup exists

    def failure(self, error: OSError) -> _Failed:
        return _Failed(self.change.name, error.strerror or str(error))

    def write(self) -> None:
        source = self.source
        try:
            self.temporary, status = files.write_beside(
                self.folder, source.name, self.change.after, source.status, self.change.name, sync=False
            )
        except OSError as error:
            raise self.failure(error) from None
        self.new = record.file_state(status, self.change.after)

    def entry(self) -> record.FileEntry:
        assert self.temporary is not None
        old = record.file_state(self.source.status, self.source.data)
        return record.FileEntry(self.folder_path, self.source.name, self.temporary, self.backup, old, self.new)

    def back_up(self) -> None:
        """Keep the old bytes under the backup's name: a second link where the file system has them."""
        source = self.source
        # Only before the link can the change time tell an edit that kept the size and the modification time.
        if files.state(self._status()) != files.state(source.status):
            raise self._changed_meanwhile()
        try:
            os.link(source.name, self.backup, src_dir_fd=self.folder, dst_dir_fd=self.folder, follow_symlinks=False)
            linked = True
        except FileNotFoundError:
            raise _Failed(self.change.name, "removed by another process during the bump") from None
        except OSError:
            linked = False
        if not linked:
            try:
                files.write_new(self.folder, self.backup, self.change.before, source.status, display_name=None)
            except OSError as error:
                raise self.failure(error) from None
        self.backed_up = self._status()
        # A link changes the change time, and only that.
        compared = 4 if linked else 5
        if files.state(self.backed_up)[:compared] != files.state(source.status)[:compared]:
            raise self._changed_meanwhile()

    def replace(self) -> None:
        assert self.backed_up is not None and self.temporary is not None
        if files.state(self._status()) != files.state(self.backed_up):
            raise self._changed_meanwhile()
        folder = self.folder
        try:
            os.replace(self.temporary, self.source.name, src_dir_fd=folder, dst_dir_fd=folder)
        except OSError as error:
            raise self.failure(error) from None

    def _status(self) -> os.stat_result:
        try:
            return os.stat(self.source.name, dir_fd=self.folder, follow_symlinks=False)
        except FileNotFoundError:
            raise _Failed(self.change.name, "removed by another process during the bump") from None
        except OSError as error:
            raise self.failure(error) from None

    def _changed_meanwhile(self) -> _Failed:
        return _Failed(self.change.name, "changed by another process during the bump; that change is kept")

    def remove_backup(self) -> bool:
        """Remove the backup, which is no longer the only copy of anything; False when it stays."""
        try:
            os.unlink(self.backup, dir_fd=self.folder)
        except FileNotFoundError:
            pass
        except OSError:
            return False
        return True


def commit_changes(
    changes: "list[FileChange]",
    sources: "Mapping[str, Source]",
    config: Source,
    git_step: "GitStep | None",
    folders: Folders,
    project_dir: str,
) -> None:
    """Replace each changed file (`sources`: each as the plan read it, by real path), then run git's
    step from `project_dir`, all or nothing, under a record beside `config`, the pyproject.toml
    whose bump this is."""
    replacements = [_Replacement(change, sources[change.path], folders) for change in changes]
    written = {replacement.folder for replacement in replacements}
    bump_record = record.Record(config.folder, config.path)
    record_label = display_path(os.path.join(os.path.dirname(config.path), record.NAME))
    with signals.deferred() as received:

        def checkpoint() -> None:
            if received:
                raise Interrupted(received.pop(0))

        try:
            # writing
            for replacement in replacements:
                checkpoint()
                replacement.write()
            try:
                files.sync_together(
                    [(r.folder, r.temporary, [r.new["device"], r.new["inode"]]) for r in replacements if r.temporary]
                )
            except OSError as error:
                raise next(r for r in replacements if r.temporary == error.filename).failure(error) from None
            checkpoint()
            try:
                bump_record.write([replacement.entry() for replacement in replacements], ["git"] if git_step else [])
            except OSError as error:
                raise _Failed(record_label, error.strerror or str(error)) from None
            log.debug("Wrote the record %s", record_label)
            # recorded
            for replacement in replacements:
                replacement.back_up()
            _sync(written)
            # replacing
            for replacement in replacements:
                checkpoint()
                replacement.replace()
            _sync(written)
            checkpoint()
            # git
            if git_step is not None:
                git_step.begin(lambda state, durable=True: bump_record.note_begun("git", state, durable=durable))
                git_step.run(checkpoint)
                # Its last checkpoint was its own: once pushed, nothing may be undone.
                bump_record.note_done("git")
        except BaseException as error:  # noqa: BLE001 - any end of the commit but its own goes back
            pushed = git_step is not None and git_step.state.pushed
            failure = _rolled_back(error, replacements, bump_record, folders, project_dir, record_label, pushed=pushed)
            if failure is not None:
                raise failure from None
            log.warning(
                "The push had reached the remote when the bump failed (%s), so the release stands",
                getattr(error, "strerror", None) or error,
            )
            return
        # committed
        _committed(replacements, git_step, bump_record)


def _sync(folders: "set[int]") -> None:
    for folder in folders:
        try:
            files.durable_sync(folder)
        except OSError as error:
            raise _Failed("the project folder", error.strerror or str(error)) from None


def _committed(replacements: "list[_Replacement]", git_step: "GitStep | None", bump_record: record.Record) -> None:
    """Everything happened: the backups go, then the record. What stays is finished by the next bump."""
    removed = [replacement.remove_backup() for replacement in replacements]
    if git_step is not None:
        try:
            git_step.finish()
        except OSError:
            removed.append(False)
    if not all(removed):
        bump_record.close()
        log.warning("Some backups of the old files could not be removed; the next bump removes them")
        return
    try:
        bump_record.remove()
    except OSError as error:
        log.warning("The bump's record could not be removed (%s); the next bump removes it", error.strerror)


def _note_hooks_changes(replacements: "list[_Replacement]", bump_record: record.Record) -> None:
    """Once git's step began, the project's hooks may have changed the files the bump replaced (a
    formatter, say): as the bump's own changes, they are taken back too."""
    if "git" not in bump_record.pending().begun:
        return
    renewed = {}
    for number, replacement in enumerate(replacements):
        try:
            status, data = files.read_regular(replacement.source.name, replacement.folder)
        except (OSError, ValueError):
            continue  # not a file the bump can put back: left, and named, as after a kill
        if not record.matches(replacement.new, status, data):
            renewed[number] = record.file_state(status, data)
    if renewed:
        try:
            bump_record.note_renewed(renewed)
        except OSError:
            pass  # the record cannot say so: those files are left as they are, and named


def _rolled_back(
    error: BaseException,
    replacements: "list[_Replacement]",
    bump_record: record.Record,
    folders: Folders,
    project_dir: str,
    record_label: str,
    *,
    pushed: bool,
) -> "BaseException | None":
    """Go back from a failure of the commit, never stopping at a failure: before the record exists only
    the temporary files go, after it the record is the way back, as after a kill. The exception
    that tells what happened; None where the bump turned out to have happened (pushed) after all."""
    left: list[str] = []
    failed: list[str] = []
    if not bump_record.written:
        for replacement in replacements:
            if replacement.temporary is not None:
                files.remove_quietly(replacement.folder, replacement.temporary)
    else:
        try:
            _note_hooks_changes(replacements, bump_record)
            finished, left, failed = _go_back(
                bump_record.pending(), folders, bump_record, project_dir, record_label, finish=pushed
            )
        except BumpError as refused:
            finished, failed = False, list(refused.problems)
        finally:
            bump_record.close()
        if finished:
            return None
    restored = not left and not failed
    if isinstance(error, _Failed):
        error = BumpError(f"{error.name}: {error.reason}" + ("; every file was restored" if restored else ""))
    elif isinstance(error, OSError):
        error = BumpError(
            f"the project folder: {error.strerror or error}" + ("; every file was restored" if restored else "")
        )
    if restored:
        return error
    if isinstance(error, Interrupted):
        problems: "tuple[str, ...]" = ("interrupted by a signal",)
    elif isinstance(error, BumpError):
        problems = error.problems
    else:
        problems = (repr(error),)
    return BumpError(*problems, *left, *failed, unfinished=bool(failed), left=not failed)
