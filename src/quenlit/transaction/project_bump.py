"""The bump of one project: the planning sequence that the bump, each member of a workspace's
release and `quenlit check` share (`ProjectBump`), and `bump`, the whole transaction.

The top of the bump's transaction (`quenlit.transaction`, whose docstring gives the states `bump`
goes through): it waits for the locks, recovers, plans, and hands the plan to
`quenlit.transaction.commit`.
"""

import logging
import os

from quenlit import files, seams, versions
from quenlit import version_managment as native
from quenlit.errors import BumpError, display_path, unreadable
from quenlit.project.configuration import check_configuration
from quenlit.project.pyproject import (
    CONFIG_LIMIT,
    CONFIG_NAME,
    bumpversion_table,
    find_config,
    located,
    upwards_to_repository,
)
from quenlit.transaction import record
from quenlit.transaction.folders import Folders
from quenlit.transaction.plan import FileChange, Plan, Source, real_path_in_project

TYPE_CHECKING = False
if TYPE_CHECKING:
    import datetime
    from collections.abc import Callable, Mapping
    from typing import TypedDict, Unpack

    from quenlit.git.checks import Prepared
    from quenlit.git.index import Replayed
    from quenlit.git.settings import GitRequest
    from quenlit.git.step import GitStep
    from quenlit.project.configuration import Settings
    from quenlit.words import BumpType, SecondType

    class BumpOptions(TypedDict, total=False):
        """What a bump is asked besides its type and its projects: the keywords of `bump` and of a
        workspace's release, each as `bump` describes it."""

        new_version: str | None
        prerelease_type: SecondType | None
        date: datetime.date | None
        dry_run: bool
        strict: bool
        allow_outside: bool
        allow_downgrade: bool
        commit: bool | None
        tag: bool | None
        allow_dirty: bool
        update_lock: bool | None
        push: bool | None
        sign: bool | None
        lock_timeout: float


__all__ = ["BumpResult", "bump"]

log = logging.getLogger("quenlit")


class Outcome:
    """What a bump, of one project or of several, did or in a dry run would do: the files it
    rewrites and git's commands."""

    __slots__ = ("changes", "git_commands", "dry_run")

    def __init__(
        self, changes: "tuple[FileChange, ...]", git_commands: "tuple[tuple[str, ...], ...]", *, dry_run: bool
    ) -> None:
        self.changes = changes
        self.git_commands = git_commands
        self.dry_run = dry_run


class BumpResult(Outcome):
    """What a bump did, or in a dry run would do."""

    __slots__ = ("current_version", "new_version")

    def __init__(
        self,
        current_version: str,
        new_version: str,
        changes: "tuple[FileChange, ...]",
        git_commands: "tuple[tuple[str, ...], ...]",
        *,
        dry_run: bool,
    ) -> None:
        super().__init__(changes, git_commands, dry_run=dry_run)
        self.current_version = current_version
        self.new_version = new_version

    def __repr__(self) -> str:
        return f"BumpResult({self.current_version!r} to {self.new_version!r}, {len(self.changes)} files, dry_run={self.dry_run})"


class Options:
    """A bump's options as given (`BumpOptions`), with the default of each one left out."""

    __slots__ = (
        "new_version",
        "prerelease_type",
        "date",
        "dry_run",
        "strict",
        "allow_outside",
        "allow_downgrade",
        "commit",
        "tag",
        "allow_dirty",
        "update_lock",
        "push",
        "sign",
        "lock_timeout",
    )

    def __init__(self, given: "BumpOptions") -> None:
        """TypeError, as Python raises it for a bump, for a keyword that is none of the options."""
        unknown = next((name for name in given if name not in self.__slots__), None)
        if unknown is not None:
            raise TypeError(f"bump() got an unexpected keyword argument {unknown!r}")
        self.new_version = given.get("new_version")
        self.prerelease_type = given.get("prerelease_type")
        self.date = given.get("date")
        self.dry_run = given.get("dry_run", False)
        self.strict = given.get("strict", True)
        self.allow_outside = given.get("allow_outside", False)
        self.allow_downgrade = given.get("allow_downgrade", False)
        self.commit = given.get("commit")
        self.tag = given.get("tag")
        self.allow_dirty = given.get("allow_dirty", False)
        self.update_lock = given.get("update_lock")
        self.push = given.get("push")
        self.sign = given.get("sign")
        self.lock_timeout = given.get("lock_timeout", 30.0)


def bump(
    version_type: "BumpType | None" = None,
    *,
    config: "str | os.PathLike[str] | None" = None,
    **options: "Unpack[BumpOptions]",
) -> BumpResult:
    """Bump a project's version where it keeps it (see `quenlit.project.sources`) and in the files it lists, all or nothing.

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
    (`quenlit.project.vcs`), the current version is the highest tag's, pyproject.toml is not written, the bump
    must tag, and it commits only where a listed file changes (else the tag goes on HEAD).

    Raises BumpError, listing every problem found, with no file changed. Safe to call from several
    threads at once; bumps of the same project, or of projects that share a folder, in any process,
    take turns.
    """
    asked = Options(options)
    config_path = os.path.abspath(config) if config is not None else find_config(os.curdir)
    project_dir = os.path.dirname(config_path)
    config_label = display_path(config_path)
    with Folders(exclusive=not asked.dry_run, timeout=asked.lock_timeout) as folders:
        while True:
            # waiting
            plan, pending = open_project(
                folders, config_path, project_dir, config_label, strict=asked.strict, allow_outside=asked.allow_outside
            )
            # recovering: a workspace's bump, which may have written here, first; then this project's
            above = _record_above(project_dir)
            if above is not None and _recover_above(
                folders, above, strict=asked.strict, allow_outside=asked.allow_outside, dry_run=asked.dry_run
            ):
                continue
            if pending is not None:
                from quenlit.transaction.recovery import recover_first  # only where a record was found

                if recover_first(
                    pending,
                    plan,
                    folders,
                    project_dir,
                    config_label,
                    allow_outside=asked.allow_outside,
                    dry_run=asked.dry_run,
                ):
                    continue
            planned = ProjectBump(plan, config_label)
            settings = planned.stage(
                folders,
                asked_new_version(version_type, asked),
                version_type=version_type,
                update_lock=asked.update_lock,
            )
            manager = planned.manager
            current_version, bumped_version = planned.current_version, planned.new_version
            changes = plan.changes()
            # A dry run, which writes nothing, holds no more than the project's and the configuration's folders.
            if asked.dry_run or lock_written(folders, plan.written_folders(changes), plan.sources, changes):
                break

        if not asked.dry_run:
            remove_temporaries(folders)
        problems = [*settings.problems, *plan.problems]

        git_step = None
        request = overridden(settings.git_request, asked)
        if request.tag and plan.version_from_tags is None and "tag_name" not in bumpversion_table(manager.toml_config):
            request.tag_name = member_tag_name(config_path, project_dir, (plan.config.data, manager.toml_config))
        if plan.version_from_tags is not None:
            # The new tag is the release; a commit holds the listed files that change, where any do.
            if not request.tag:
                from quenlit.project.vcs import UNTAGGED

                problems.append(f"{config_label}: {UNTAGGED}")
            request.commit = bool(changes) and asked.commit is not False
            request.tag_only = not changes
        if request.wanted():
            from quenlit.git import checks as git

            # Where the plan could not run, git checks the files it would have changed.
            changed = [change.path for change in changes] if settings.walkable else list(plan.sources)
            try:
                prepared = git.prepare(
                    project_dir,
                    request,
                    current_version=current_version,
                    new_version=bumped_version,
                    changed_files=changed,
                )
                git_step = step_with_copies(
                    prepared,
                    lambda copies: plan.replay(manager, current_version, bumped_version, copies),
                    bumpable=settings.walkable and not problems,
                )
            except BumpError as error:
                problems.extend(error.problems)
        if problems:
            raise BumpError(*problems)
        git_commands = tuple(tuple(command) for command in git_step.commands()) if git_step else ()
        # A bump of a version from the tags that changes no file still makes its tag, under a record as any git step.
        if not asked.dry_run and (changes or plan.version_from_tags is not None):
            from quenlit.transaction.commit import commit_changes  # what a dry run never needs

            commit_changes(changes, plan.sources, plan.config, git_step, folders, project_dir)
    seams.report(plan.notes, dry_run=asked.dry_run)
    return BumpResult(current_version, bumped_version, tuple(changes), git_commands, dry_run=asked.dry_run)


def step_with_copies(
    prepared: "Prepared", replay: "Callable[[dict[str, bytes]], Replayed]", *, bumpable: bool
) -> "GitStep":
    """git's step, given the copies it asked for, each group bumped by `replay`; only plans that ran
    and found nothing wrong (`bumpable`) bump them."""
    bumped = {group: replay(copies) for group, copies in prepared.copies.items()} if bumpable else None
    return prepared.step(bumped)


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


def overridden(request: "GitRequest", asked: Options) -> "GitRequest":
    """A copy of the configuration's request, with what the options say over what it does not."""
    import copy

    request = copy.copy(request)
    request.allow_dirty = asked.allow_dirty
    request.commit = request.commit if asked.commit is None else asked.commit
    request.tag = request.tag if asked.tag is None else asked.tag
    request.push = request.push if asked.push is None else asked.push
    request.sign = request.sign if asked.sign is None else asked.sign
    return request


def member_tag_name(config_path: str, project_dir: str, read: "tuple[bytes, Mapping[str, object]]") -> str:
    """The tag a bump of the project makes where its table sets no tag_name: a workspace member's
    is the one a release of several gives it, so that both ways of releasing it tag alike. `read`:
    the configuration's bytes and document, as the bump read them."""
    from quenlit.git.settings import DEFAULT_TAG_NAME, WORKSPACE_TAG_NAME
    from quenlit.project import workspace

    try:
        found = workspace.find(project_dir, {config_path: read})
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
        record_label = display_path(os.path.join(folder_path, files.RECORD_NAME))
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


def asked_new_version(version_type: "BumpType | None", asked: Options) -> "Callable[[str, str], str]":
    """What gives a project's new version from its label and its current version, as the options ask."""
    return lambda config_label, current_version: new_version_for(
        config_label,
        current_version,
        version_type,
        asked.new_version,
        asked.prerelease_type,
        asked.allow_downgrade,
        asked.date,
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


def _record_above(project_dir: str) -> "str | None":
    """The pyproject.toml of the nearest folder above the project, up to its repository's top, that
    has a record beside it: a workspace's, whose bump may have written the project's files. A
    look at a few names, with nothing read, on the way of every bump."""
    for folder in upwards_to_repository(project_dir)[0][1:]:
        if os.path.lexists(os.path.join(folder, files.RECORD_NAME)):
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
    if pending is None:
        return False
    from quenlit.transaction.recovery import recover_first

    return recover_first(pending, plan, folders, top_dir, config_label, allow_outside=allow_outside, dry_run=dry_run)
