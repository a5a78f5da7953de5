"""The commit of a planned bump: every changed file written beside its original, the record, the
backups, each file replaced, git's step, then the backups and the record removed.

Part of the bump's transaction (`quenlit.transaction`, whose docstring gives the states it goes
through); every failure once the record stands goes back through `quenlit.transaction.recovery`.
"""

import logging
import os

from quenlit import files
from quenlit.errors import BumpError, Interrupted, display_path
from quenlit.transaction import record, signals
from quenlit.transaction.folders import Folders
from quenlit.transaction.plan import FileChange, Source
from quenlit.transaction.recovery import go_back

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    from quenlit.git.step import GitStep

log = logging.getLogger("quenlit")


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
    record_label = display_path(os.path.join(os.path.dirname(config.path), files.RECORD_NAME))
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
            finished, left, failed = go_back(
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
