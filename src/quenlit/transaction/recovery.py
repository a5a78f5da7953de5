"""The one way back from a bump, driven by its record: after a kill, by the next bump of the
project (`recover_first`), and in this process after a failure (`go_back`).

Part of the bump's transaction (`quenlit.transaction`, whose docstring gives the states it goes
through); below the commit, which comes here for every failure once the record stands.
"""

import logging
import os

from quenlit import files
from quenlit.errors import BumpError, Interrupted, display_path
from quenlit.transaction import record, signals
from quenlit.transaction.folders import Folders
from quenlit.transaction.plan import Plan

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.git.step import GitStep

log = logging.getLogger("quenlit")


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


def _check_trusted(
    pending: record.Pending, plan: Plan, project_dir: str, config_label: str, *, allow_outside: bool
) -> None:
    """Refuse a record that this project's bump did not write, before anything is locked or touched:
    one of another project, one that git tracks (as a repository might hold one), or one that names
    folders this project's bump never writes in."""
    record_label = display_path(os.path.join(os.path.dirname(plan.config.path), files.RECORD_NAME))
    if pending.project != plan.config.path:
        raise BumpError(
            f"{record_label}: the record of an interrupted bump of {display_path(pending.project)}, another project "
            "(is this folder a copy of it?); nothing was done with it here: check the files here, then remove it"
        )
    from quenlit.git.runner import LITERAL, Git

    try:
        answers = Git(project_dir).side_by_side(
            [
                (LITERAL, "ls-files", "-z", "--", os.path.join(os.path.dirname(plan.config.path), files.RECORD_NAME)),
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
    from quenlit.project import uv_lock

    path = uv_lock.find(project_dir)
    return None if path is None else os.path.realpath(os.path.dirname(path))


def _recover(
    pending: record.Pending, folders: Folders, record_folder: int, project_dir: str, config_label: str
) -> None:
    """Finish or roll back the interrupted bump that `pending` records; raise BumpError where it cannot,
    or where it left something for the user."""
    record_label = display_path(os.path.join(folders.path_of(record_folder), files.RECORD_NAME))
    with signals.deferred() as received:
        try:
            bump_record = record.Record.reopen(record_folder, pending)
        except OSError as error:
            raise BumpError(f"{record_label}: cannot be opened: {error.strerror}") from None
        except ValueError as error:
            raise BumpError(f"{record_label}: {error}") from None
        try:
            finished, left, failed = go_back(pending, folders, bump_record, project_dir, record_label)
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


def go_back(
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
