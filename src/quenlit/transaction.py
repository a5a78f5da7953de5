"""A bump as one transaction: plan it whole, then commit it whole or not at all.

`bump` holds the project's lock throughout, and goes through these states. What a kill leaves on
disk in each:

- waiting: blocked on the lock, an flock on the project folder (a rename cannot take it away, and
  closing the descriptor, as any death of the process does, releases it). Nothing is written.
- planned: the class's own `bump_version` has run against collaborators that stage instead of
  writing: every listed file read, every template formatted, every new content computed, all in
  memory. Nothing is written. A dry run ends here, and so does a plan that found any problem.
- committing: each changed file is written to a temporary file beside it and synced, each original
  is hard-linked to a backup, the temporary files are renamed over the originals, then git commits
  and tags. A kill, SIGKILL included, leaves every file wholly old or wholly new, beside temporary
  files and backups that the next run removes once it holds the lock. SIGINT and SIGTERM are held
  back until the next step boundary, and then roll back.
- rolled back: a failed write or rename, a refused git step or a signal: git is undone, every
  replaced file is renamed back from its backup, and the temporary files are removed. The project
  is as it began.
- committed: the backups are removed, the lock released, and the class's records reach the user.
"""

import logging
import os

from quenlit import files, seams, signals, versions
from quenlit import version_managment as native
from quenlit.configuration import check_configuration
from quenlit.errors import BumpError, Interrupted
from quenlit.folders import project_lock
from quenlit.plan import FileChange, Plan
from quenlit.project import display_path, find_config, version_of
from quenlit.signals import process_ends_with_the_bump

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
    version_type: "str | None" = None,
    *,
    new_version: "str | None" = None,
    prerelease_type: "str | None" = None,
    config: "str | os.PathLike[str] | None" = None,
    dry_run: bool = False,
    strict: bool = True,
    allow_outside: bool = False,
    allow_downgrade: bool = False,
    commit: "bool | None" = None,
    tag: "bool | None" = None,
    allow_dirty: bool = False,
    lock_timeout: float = 30.0,
) -> BumpResult:
    """Bump a project's version in pyproject.toml and in the files it lists, all or nothing.

    The new version is `new_version` when given, else what `version_type` ("major", "minor",
    "patch", "alpha", "beta", "rc" or "release") gives after the current one, then
    `prerelease_type` on that ("minor" then "rc": 1.2.3 gives 1.3.0rc1). `config` is the
    pyproject.toml (default: the first one found from the working folder upwards); the files it
    lists are relative to its folder and must stay inside it unless `allow_outside`. A listed
    file that is missing, or lacks its search text, is an error unless `strict` is false, which
    warns and skips as `VersionManager` does. `commit` and `tag` (default: the configuration's)
    commit the changed files and tag that commit.

    Raises BumpError, listing every problem found, with no file changed. Safe to call from several
    threads at once; bumps of the same project, in any process, take turns.
    """
    config_path = os.path.abspath(config) if config is not None else find_config(os.curdir)
    project_dir = os.path.dirname(config_path)
    with project_lock(project_dir, exclusive=not dry_run, timeout=lock_timeout):
        shown = display_path(config_path)
        manager, current_version = _load(config_path, shown)
        if new_version is not None:
            try:
                target = versions.normalise(new_version)
            except ValueError as error:
                raise BumpError(f"new version: {error}") from None
        elif version_type is not None:
            target = versions.resolve(shown, current_version, version_type, prerelease_type)
        else:
            raise BumpError("no bump type and no new version given")
        if not allow_downgrade:
            versions.check_upgrade(current_version, target)

        settings = check_configuration(manager.toml_config, shown, current_version, target)
        plan = Plan(config_path, project_dir, settings.entries, strict=strict, allow_outside=allow_outside)
        if not dry_run:
            _remove_leftovers(plan)
        plan.run(manager, version_type or "", target)
        changes = plan.changes()

        git_step = None
        commit = settings.commit if commit is None else commit
        tag = settings.tag if tag is None else tag
        if commit or tag:
            from quenlit import git

            request = git.GitRequest(commit=commit, tag=tag, allow_dirty=allow_dirty, **settings.templates)
            git_step = git.prepare(
                project_dir,
                request,
                current_version=current_version,
                new_version=target,
                changed_files=[change.path for change in changes],
            )
        git_commands = tuple(tuple(command) for command in git_step.commands()) if git_step else ()
        if not dry_run:
            _commit(changes, git_step)
    seams.report(plan.records, dry_run)
    return BumpResult(current_version, target, tuple(changes), git_commands, dry_run)


def _remove_leftovers(plan: "Plan") -> None:
    for folder in plan.folders():
        for path in files.remove_leftovers(folder):
            log.info("Removed %s, left by an interrupted bump", display_path(path))


# --- plan -----------------------------------------------------------------------------------------


def _load(config_path: str, shown: str) -> "tuple[native.VersionManager, str]":
    try:
        manager = native.VersionManager(config_path)
    except OSError as error:
        raise BumpError(f"{shown}: {error.strerror or error}") from None
    except UnicodeDecodeError as error:
        raise BumpError(f"{shown}: not valid UTF-8 ({error.reason} at byte {error.start})") from None
    except ValueError as error:
        from tomlkit.exceptions import ParseError  # loaded by now: the load that failed imported it

        if not isinstance(error, ParseError):
            raise
        raise BumpError(f"{shown}: not valid TOML: {error}") from None
    version_of(manager.toml_config, shown)
    return manager, manager.get_current_version()


class _Replacement:
    """One changed file on its way through the commit."""

    def __init__(self, change: FileChange, original: os.stat_result) -> None:
        self.change = change
        self.original = original
        self.temporary: "str | None" = None
        self.backup: "str | None" = None
        self.replaced = False


def _commit(changes: list[FileChange], git_step) -> None:
    replacements = [_Replacement(change, os.stat(change.path)) for change in changes]
    with signals.held() as received:

        def checkpoint() -> None:
            if received:
                raise Interrupted(received.pop(0))

        try:
            for replacement in replacements:
                checkpoint()
                replacement.temporary = _write_temporary(replacement)
            for replacement in replacements:
                replacement.backup = _link_backup(replacement.change.path)
            for replacement in replacements:
                checkpoint()
                try:
                    os.replace(replacement.temporary, replacement.change.path)
                except OSError as error:
                    raise _restored_after(replacement.change.name, error) from None
                replacement.temporary = None
                replacement.replaced = True
            for folder in {os.path.dirname(replacement.change.path) for replacement in replacements}:
                files.sync_folder(folder)
            checkpoint()
            if git_step is not None:
                git_step.run(checkpoint)
                checkpoint()
        except BaseException as error:
            unrestored = _roll_back(replacements, git_step)
            if isinstance(error, OSError):
                error = _restored_after(display_path(error.filename) if error.filename else "the project folder", error)
            if unrestored:
                problems = error.problems if isinstance(error, BumpError) else (repr(error),)
                raise BumpError(*problems, *unrestored) from error
            if isinstance(error, BumpError):
                raise error from None
            raise
        finally:
            for replacement in replacements:
                for leftover in (replacement.temporary, replacement.backup):
                    if leftover is not None:
                        files.remove_quietly(leftover)


def _write_temporary(replacement: _Replacement) -> str:
    change = replacement.change
    try:
        return files.write_beside(change.path, change.after, replacement.original)
    except OSError as error:
        raise _restored_after(change.name, error) from None


def _restored_after(name: str, error: OSError) -> BumpError:
    """The problem a failed write, rename or sync of `name` leaves, once the rollback is done."""
    return BumpError(f"{name}: {error.strerror or error}; every file was restored")


def _link_backup(path: str) -> "str | None":
    backup = files.sibling_name(path, "bak")
    try:
        os.link(path, backup)
    except OSError:
        return None  # no hard links here: a rollback rewrites the original from memory
    return backup


def _roll_back(replacements: list[_Replacement], git_step) -> "tuple[str, ...]":
    """Put every file back; return what git could not take back, for the user to see."""
    unrestored: tuple[str, ...] = ()
    if git_step is not None:
        try:
            git_step.undo()
        except BumpError as error:
            unrestored = error.problems
    for replacement in reversed(replacements):
        if not replacement.replaced:
            continue
        change = replacement.change
        if replacement.backup is not None:
            os.replace(replacement.backup, change.path)
            replacement.backup = None
        else:
            restored = files.write_beside(change.path, change.before, replacement.original)
            os.replace(restored, change.path)
        replacement.replaced = False
    return unrestored
