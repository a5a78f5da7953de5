"""A bump as one transaction: plan it whole, then commit it whole or not at all, whatever kills it.

`bump` goes through these states. What a kill (SIGKILL, a power cut) leaves in each, and what the
next bump of the project, holding the same locks, does with it:

- waiting: locking the project folder, the real folder of its pyproject.toml and every folder a
  listed file lies in (`quenlit.folders`). Nothing is written; a kill leaves nothing.
- recovering: a record of an interrupted bump lies beside pyproject.toml (`quenlit.record`). If
  every file it names was replaced and every step after them done, recovery finishes it: the
  backups and the record go. Otherwise it rolls the bump back: git's step taken back (the bump's
  commit and tag, the index as it was), each replaced file renamed back from its backup, the
  other backups and the temporary files removed, the record last. One record line says which.
  A kill here leaves a record that the next run acts on the same way, since each of these steps
  can be done again. A record cut short while it was written is of a bump that replaced nothing.
- planned: every listed file read once through its held folder; the class's own `bump_version`
  run against stand-ins that stage instead of writing (`quenlit.plan`); every problem of the
  configuration, the files, the templates and git found and reported together. Nothing is
  written, apart from temporary files of a killed run being removed. A dry run ends here.
- writing: each changed file written to a temporary file beside it, then all synced. A kill leaves
  temporary files, which the next bump removes by their name.
- recorded: the record written and synced; then each original, still in the state the plan read,
  hard-linked to its backup (or copied where there are no hard links), and the folders synced. A kill leaves a record, and recovery
  rolls back: no original was replaced yet.
- replacing: just before each rename, the original must be the file the plan read, in the same
  state (device, inode, size, modification and change times, against a status taken after the
  backup link, which changes the change time); then the temporary file is renamed over it. A
  kill leaves some files new and some old, each whole, and recovery rolls back.
- git: the record says the git step began, and how to take it back; then the project's hooks run,
  and git commits, tags and pushes (`quenlit.git`). A kill leaves some of git's steps done;
  recovery takes them back, and what the hooks changed (their snapshot is a later line of the
  step's), and rolls the files back; unless every file was replaced and the push reached the
  remote (it asks), when the release stands and is finished instead.
- committed: the record says git's step is done (or there was none); the backups are removed,
  then the record. A kill leaves a record of a bump that wholly happened, and recovery finishes it.
- rolled back: a failed write or rename, a file changed by someone else, a refused git step or a
  signal: git is undone, every replaced file is renamed back, the temporary files and backups are
  removed, then the record. A rollback never stops at a failure: it carries on, keeps the
  backup and the record of each file it could not restore, and names where its old bytes are.

SIGINT, SIGTERM and SIGHUP are held back while the commit or a recovery runs (`quenlit.signals`),
and end it at the next step boundary, by a rollback.
"""

import logging
import os

from quenlit import files, record, seams, signals, versions
from quenlit import version_managment as native
from quenlit.configuration import check_configuration
from quenlit.errors import BumpError, Interrupted
from quenlit.folders import Folders
from quenlit.plan import FileChange, Plan, Source, real_path_in_project
from quenlit.project import CONFIG_LIMIT, display_path, find_config, unreadable, version_of
from quenlit.signals import process_ends_with_the_bump

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.git import GitStep
    from quenlit.words import BumpType, PrereleaseType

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
    prerelease_type: "PrereleaseType | None" = None,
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
    """Bump a project's version in pyproject.toml and in the files it lists, all or nothing.

    The new version is `new_version` when given, else what `version_type` ("major", "minor",
    "patch", "alpha", "beta", "rc" or "release") gives after the current one, then
    `prerelease_type` on that ("minor" then "rc": 1.2.3 gives 1.3.0rc1). `config` is the
    pyproject.toml (default: the first one found from the working folder upwards); the files it
    lists are relative to its folder and must stay inside it unless `allow_outside`. A listed
    file that is missing, or lacks its search text, is an error unless `strict` is false, which
    warns and skips as `VersionManager` does. `commit`, `tag`, `push` and `sign` (default: the
    configuration's) commit the changed files, tag that commit, push both, and sign the tag.
    `update_lock` (default: the configuration's `update_lock`, true when unset) sets the project's
    version in the nearest uv.lock too.

    Raises BumpError, listing every problem found, with no file changed. Safe to call from several
    threads at once; bumps of the same project, or of projects that share a folder, in any process,
    take turns.
    """
    config_path = os.path.abspath(config) if config is not None else find_config(os.curdir)
    project_dir = os.path.dirname(config_path)
    config_label = display_path(config_path)
    with Folders(exclusive=not dry_run, timeout=lock_timeout) as folders:
        while True:
            plan, pending = open_project(
                folders, config_path, project_dir, config_label, strict=strict, allow_outside=allow_outside
            )
            if pending is not None:
                # Before anything else, the interrupted bump: under the locks of its folders too.
                _check_confined(
                    pending, plan.root, config_label, allow_outside=allow_outside, lock_folder=_lock_folder(project_dir)
                )
                if not folders.lock(pending.folders()):
                    continue  # the locks were let go on the way: read everything again under them
                if not dry_run:
                    _recover(pending, folders, plan.config.folder, project_dir, config_label)
                    continue
                log.warning("%s: %s", config_label, pending.notice())
            manager = load_manager(plan, config_label)
            current_version = manager.get_current_version()
            target = _target(config_label, current_version, version_type, new_version, prerelease_type, allow_downgrade)
            settings = check_configuration(manager.toml_config, config_label, current_version, target)
            plan.add_entries(settings.entries)
            plan.add_own_work(settings, update_lock=settings.update_lock if update_lock is None else update_lock)
            if folders.lock(sorted(plan.folders())):
                break

        if not dry_run:
            for folder in folders.held():
                for name in files.remove_temporaries(folder):
                    log.info(
                        "Removed %s, left by an interrupted bump",
                        display_path(os.path.join(folders.path_of(folder), name)),
                    )
        plan.read(folders)
        if settings.walkable:
            plan.run(manager, version_type or "", target)
        changes = plan.changes()
        problems = [*settings.problems, *plan.problems]

        git_step = None
        request = settings.git_request
        request.allow_dirty = allow_dirty
        # The arguments say what the configuration does not.
        request.commit = request.commit if commit is None else commit
        request.tag = request.tag if tag is None else tag
        request.push = request.push if push is None else push
        request.sign = request.sign if sign is None else sign
        if request.wanted():
            from quenlit import git

            # Where the plan could not run, git checks the files it would have changed.
            changed = [change.path for change in changes] if settings.walkable else list(plan.sources)

            def bump_copies(copies: "dict[str, bytes]") -> "tuple[dict[str, bytes], dict[str, str]]":
                return plan.replay(manager, current_version, target, copies)

            try:
                git_step = git.prepare(
                    project_dir,
                    request,
                    current_version=current_version,
                    new_version=target,
                    changed_files=changed,
                    # Other copies are bumped only by a plan that ran and found nothing wrong.
                    bump_copies=bump_copies if settings.walkable and not problems else None,
                )
            except BumpError as error:
                problems.extend(error.problems)
        if problems:
            raise BumpError(*problems)
        git_commands = tuple(tuple(command) for command in git_step.commands()) if git_step else ()
        if not dry_run and changes:
            _commit(plan, changes, git_step, folders)
    seams.report(plan.records, dry_run=dry_run)
    return BumpResult(current_version, target, tuple(changes), git_commands, dry_run=dry_run)


# --- waiting and planning -------------------------------------------------------------------------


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
    root = os.path.realpath(project_dir)
    try:
        real = real_path_in_project(project_dir, root, os.path.basename(config_path), allow_outside=allow_outside)
    except ValueError as error:
        raise BumpError(f"{config_label}: a symbolic link that {error}") from None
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
    config_source = Source(real, folder, name, status, data)
    plan = Plan(config_source, config_path, project_dir, root, strict=strict, allow_outside=allow_outside)
    return plan, pending


def _check_confined(
    pending: record.Pending, root: str, config_label: str, *, allow_outside: bool, lock_folder: "str | None"
) -> None:
    """A record names folders by their real paths: outside the project, only `allow_outside` lets it
    act, or the folder of the uv.lock that the bump keeps in step."""
    outside = [
        folder for folder in pending.folders() if os.path.commonpath([folder, root]) != root and folder != lock_folder
    ]
    if outside and not allow_outside:
        raise BumpError(
            f"{config_label}: the record of an interrupted bump names {outside[0]}, outside the project folder {root}; "
            "--allow-outside lets the next bump act on it"
        )


def _lock_folder(project_dir: str) -> "str | None":
    """The real folder of the project's uv.lock, which may lie above it, at a workspace's root."""
    from quenlit import uv_lock

    lock = uv_lock.find(project_dir)
    return None if lock is None else os.path.realpath(os.path.dirname(lock))


def load_manager(plan: Plan, config_label: str) -> "native.VersionManager":
    """The class's manager of the plan's configuration, which it loads through the plan."""
    try:
        with seams.active(plan):
            manager = native.VersionManager(plan.config_path)
    except (ValueError, RecursionError) as error:
        raise BumpError(f"{config_label}: {unreadable(error)}") from None
    version_of(manager.toml_config, config_label)
    return manager


def _target(
    config_label: str,
    current_version: str,
    version_type: "BumpType | None",
    new_version: "str | None",
    prerelease_type: "PrereleaseType | None",
    allow_downgrade: bool,
) -> str:
    if new_version is not None:
        try:
            target = versions.normalise(new_version)
        except ValueError as error:
            raise BumpError(f"new version: {error}") from None
    elif version_type is not None:
        target = versions.resolve(config_label, current_version, version_type, prerelease_type)
    else:
        raise BumpError("no bump type and no new version given")
    if not allow_downgrade:
        versions.check_upgrade(config_label, current_version, target)
    return target


# --- recovering -----------------------------------------------------------------------------------


def _recover(
    pending: record.Pending, folders: Folders, record_folder: int, project_dir: str, config_label: str
) -> None:
    """Finish or roll back the interrupted bump that `pending` records; raise BumpError where it cannot."""
    problems: list[str] = []
    with signals.held() as received:
        held: list[int | None] = []
        for entry in pending.entries:
            try:
                held.append(folders.open(entry.folder))
            except OSError as error:
                problems.append(
                    f"{entry.folder}: {error.strerror}; the interrupted bump's files there cannot be reached"
                )
                held.append(None)
        unresumed: list[str] = []  # told with the outcome's problems, once it is known
        steps = _resumed_git_steps(pending, project_dir, unresumed)
        if pending.torn:
            outcome = "it had replaced no file yet"
        elif not problems and (pending.everything_happened(held) or _release_reached_remote(pending, held, steps)):
            outcome = "it had wholly happened, and is now finished"
            for entry, folder in zip(pending.entries, held, strict=True):
                _remove_backup(folder, entry.backup, problems)
            problems.extend(unresumed)
            _finish_steps(steps, problems)
        else:
            outcome = "it is now rolled back"
            problems.extend(unresumed)
            for step in steps:
                _undo_git(step, problems)
            for entry, folder in zip(pending.entries, held, strict=True):
                if folder is not None:
                    _restore_recorded(pending, entry, folder, problems)
        for entry, folder in zip(pending.entries, held, strict=True):
            if folder is not None:
                files.remove_quietly(folder, entry.temporary)
        if not problems:
            try:
                record.remove(record_folder)
            except OSError as error:
                problems.append(f"{config_label}: the interrupted bump's record cannot be removed: {error.strerror}")
        if problems:
            raise BumpError(*problems, unfinished=True)
        log.warning("%s: found the record of an interrupted bump; %s", config_label, outcome)
        if received:
            raise Interrupted(received[0])


def _restore_recorded(pending: record.Pending, entry: record.FileEntry, folder: int, problems: "list[str]") -> None:
    backup = display_path(os.path.join(entry.folder, entry.backup))
    file_label = display_path(os.path.join(entry.folder, entry.name))
    try:
        backup_status = os.stat(entry.backup, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        if pending.replaced(entry, folder):
            problems.append(f"{file_label}: replaced by the interrupted bump, and its backup {backup} is gone")
        return
    try:
        status = os.stat(entry.name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        status = None
    current = None if status is None else [status.st_dev, status.st_ino]
    if current == entry.new or status is None:
        try:
            os.replace(entry.backup, entry.name, src_dir_fd=folder, dst_dir_fd=folder)
        except OSError as error:
            problems.append(f"{file_label}: not restored ({error.strerror}); its old bytes are in {backup}")
    elif current == entry.old or os.path.samestat(status, backup_status):
        # Both names are links to the old file, where a rename would do nothing.
        _remove_backup(folder, entry.backup, problems)
    else:
        problems.append(
            f"{file_label}: changed since the interrupted bump; its old bytes are in {backup}, to be removed once you have checked it"
        )


def _remove_backup(folder: "int | None", name: str, problems: "list[str]") -> None:
    if folder is None:
        return
    try:
        os.unlink(name, dir_fd=folder)
    except FileNotFoundError:
        pass
    except OSError as error:
        problems.append(f"{name}: cannot be removed: {error.strerror}")


def _resumed_git_steps(pending: record.Pending, project_dir: str, problems: "list[str]") -> "list[GitStep]":
    if "git" not in pending.begun:
        return []
    from quenlit import git

    try:
        return [git.GitStep.resume(project_dir, pending.begun["git"])]
    except BumpError as error:
        problems.extend(error.problems)
        return []


def _release_reached_remote(pending: record.Pending, held: "list[int | None]", steps: "list[GitStep]") -> bool:
    """Whether the interrupted bump replaced every file and its push reached the remote: then the
    release exists there, and is finished here rather than undone."""
    if not all(pending.replaced(entry, folder) for entry, folder in zip(pending.entries, held, strict=True)):
        return False
    return any(step.reached_remote() for step in steps)


def _undo_git(step: "GitStep", problems: "list[str]") -> None:
    """Take git's step back; what cannot be is added to `problems`, and the index's copy then stays."""
    try:
        step.undo()
        step.finish()
    except BumpError as error:
        problems.extend(error.problems)
    except OSError as error:
        problems.append(f"git: the bump's commit cannot be taken back: {error.strerror}")


def _finish_steps(steps: "list[GitStep]", problems: "list[str]") -> None:
    for step in steps:
        try:
            step.finish()
        except OSError as error:
            problems.append(f"git: {error.filename}: cannot be removed: {error.strerror}")


# --- committing -----------------------------------------------------------------------------------


class _Failed(Exception):
    """A step of the commit failed for one file (or the record): its name and why."""

    def __init__(self, name: str, reason: str) -> None:
        super().__init__(f"{name}: {reason}")
        self.name = name
        self.reason = reason


class _Replacement:
    """One changed file on its way through the commit."""

    def __init__(self, change: FileChange, source: Source, folder_path: str) -> None:
        self.change = change
        self.source = source
        self.folder_path = folder_path
        self.backup = files.sibling_name(source.name, "bak")
        self.temporary: "str | None" = None
        self.new: "list[int]" = []
        self.backed_up: "os.stat_result | None" = None  # the original's status once its backup exists
        self.replaced = False

    def failure(self, error: OSError) -> _Failed:
        return _Failed(self.change.name, error.strerror or str(error))

    def write(self) -> None:
        source = self.source
        try:
            self.temporary, status = files.write_beside(
                source.folder, source.name, self.change.after, source.status, self.change.name, sync=False
            )
        except OSError as error:
            raise self.failure(error) from None
        self.new = [status.st_dev, status.st_ino]

    def entry(self) -> record.FileEntry:
        assert self.temporary is not None
        old = [self.source.status.st_dev, self.source.status.st_ino]
        return record.FileEntry(self.folder_path, self.source.name, self.temporary, self.backup, old, self.new)

    def back_up(self) -> None:
        """Keep the old bytes under the backup's name: a second link where the file system has them."""
        source = self.source
        # Only before the link can the change time tell an edit that kept the size and the modification time.
        if files.identity(self._status()) != files.identity(source.status):
            raise self._changed_meanwhile()
        try:
            os.link(source.name, self.backup, src_dir_fd=source.folder, dst_dir_fd=source.folder, follow_symlinks=False)
            linked = True
        except FileNotFoundError:
            raise _Failed(self.change.name, "removed by another process during the bump") from None
        except OSError:
            linked = False
        if not linked:
            try:
                files.write_new(source.folder, self.backup, self.change.before, source.status, display_name=None)
            except OSError as error:
                raise self.failure(error) from None
        self.backed_up = self._status()
        # A link changes the change time, and only that.
        compared = 4 if linked else 5
        if files.identity(self.backed_up)[:compared] != files.identity(source.status)[:compared]:
            raise self._changed_meanwhile()

    def replace(self) -> None:
        assert self.backed_up is not None and self.temporary is not None
        if files.identity(self._status()) != files.identity(self.backed_up):
            raise self._changed_meanwhile()
        folder = self.source.folder
        try:
            os.replace(self.temporary, self.source.name, src_dir_fd=folder, dst_dir_fd=folder)
        except OSError as error:
            raise self.failure(error) from None
        self.temporary = None
        self.replaced = True

    def _status(self) -> os.stat_result:
        try:
            return os.stat(self.source.name, dir_fd=self.source.folder, follow_symlinks=False)
        except FileNotFoundError:
            raise _Failed(self.change.name, "removed by another process during the bump") from None
        except OSError as error:
            raise self.failure(error) from None

    def _changed_meanwhile(self) -> _Failed:
        return _Failed(self.change.name, "changed by another process during the bump; that change is kept")

    def restore(self, unrestored: "list[str]") -> None:
        """Put the old file back, or name where its old bytes are; remove what the commit made beside it."""
        folder = self.source.folder
        if self.replaced:
            try:
                os.replace(self.backup, self.source.name, src_dir_fd=folder, dst_dir_fd=folder)
            except OSError as error:
                unrestored.append(
                    f"{self.change.name}: not restored ({error.strerror}); its old bytes are in "
                    f"{display_path(os.path.join(self.folder_path, self.backup))}"
                )
                return
            self.replaced = False
            self.backed_up = None
        if self.temporary is not None:
            files.remove_quietly(folder, self.temporary)
            self.temporary = None

    def remove_backup(self) -> bool:
        """Remove the backup, which is no longer the only copy of anything; False when it stays."""
        if self.backed_up is None:
            return True
        try:
            os.unlink(self.backup, dir_fd=self.source.folder)
        except FileNotFoundError:
            pass
        except OSError:
            return False
        self.backed_up = None
        return True


def _commit(plan: Plan, changes: "list[FileChange]", git_step: "GitStep | None", folders: Folders) -> None:
    replacements = [_Replacement(change, plan.sources[change.path], os.path.dirname(change.path)) for change in changes]
    written = {replacement.source.folder for replacement in replacements}
    bump_record = record.Record(plan.config.folder)
    with signals.held() as received:

        def checkpoint() -> None:
            if received:
                raise Interrupted(received.pop(0))

        try:
            for replacement in replacements:
                checkpoint()
                replacement.write()
            try:
                files.sync_together([(r.source.folder, r.temporary, r.new) for r in replacements if r.temporary])
            except OSError as error:
                raise next(r for r in replacements if r.temporary == error.filename).failure(error) from None
            checkpoint()
            try:
                bump_record.write([replacement.entry() for replacement in replacements], ["git"] if git_step else [])
            except OSError as error:
                raise _Failed(
                    display_path(os.path.join(os.path.dirname(plan.config.path), record.NAME)),
                    error.strerror or str(error),
                ) from None
            for replacement in replacements:
                replacement.back_up()
            _sync(written)
            for replacement in replacements:
                checkpoint()
                replacement.replace()
            _sync(written)
            checkpoint()
            if git_step is not None:
                git_step.begin(lambda state: bump_record.note_begun("git", state))
                git_step.run(checkpoint)
                # Its last checkpoint was its own: once pushed, nothing may be undone.
                bump_record.note_done("git")
        except BaseException as error:  # noqa: BLE001 - any end of the commit but its own is rolled back
            raise _rolled_back(error, replacements, git_step, bump_record, written) from None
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


def _rolled_back(
    error: BaseException,
    replacements: "list[_Replacement]",
    git_step: "GitStep | None",
    bump_record: record.Record,
    written: "set[int]",
) -> BaseException:
    """Undo the commit, never stopping at a failure; the exception that tells what happened."""
    unrestored: list[str] = []
    if git_step is not None:
        _undo_git(git_step, unrestored)
    for replacement in reversed(replacements):
        replacement.restore(unrestored)
    stays = [replacement for replacement in replacements if replacement.replaced or not replacement.remove_backup()]
    for folder in written:
        try:
            files.durable_sync(folder)
        except OSError:
            pass  # the renames back are made; only their durability is in doubt
    if not stays and not unrestored:
        try:
            bump_record.remove()
        except OSError:
            pass  # names only files that are gone: the next bump removes it
    else:
        bump_record.close()
    if isinstance(error, _Failed):
        error = BumpError(f"{error.name}: {error.reason}" + ("" if unrestored else "; every file was restored"))
    elif isinstance(error, OSError):
        error = BumpError(
            f"the project folder: {error.strerror or error}" + ("" if unrestored else "; every file was restored")
        )
    if not unrestored:
        return error
    if isinstance(error, Interrupted):
        problems: "tuple[str, ...]" = ("interrupted by a signal",)
    elif isinstance(error, BumpError):
        problems = error.problems
    else:
        problems = (repr(error),)
    return BumpError(*problems, *unrestored, unfinished=True)
