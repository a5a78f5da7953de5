"""`quenlit check`: does every file the configuration lists agree with the project's version?

It plans a bump from the current version to itself, which finds every listed file, reads it and
looks for its search text just as a bump would, and then throws the plan away. It writes
nothing and takes no lock, so that CI and pre-commit can run it on any tree, even while a bump runs:
a bump's own hooks run it on the files as that bump has just written them.
"""

import logging
import os

from quenlit import versions
from quenlit.configuration import check_configuration
from quenlit.errors import BumpError
from quenlit.folders import Folders, locked_by_a_bump
from quenlit.project import display_path, find_config, source_fields
from quenlit.release_config import DEFAULT_MESSAGE, DEFAULT_TAG_NAME, GitRequest
from quenlit.transaction import load_manager, open_project

log = logging.getLogger("quenlit")


class CheckResult:
    """The version found (None when it cannot be read), where it was read (see
    `quenlit.project.source_fields`; None when it cannot be told), and one line for each problem."""

    __slots__ = ("version", "problems", "source")

    def __init__(self, version: "str | None", problems: "list[str]", source: "dict[str, str] | None" = None) -> None:
        self.version = version
        self.problems = problems
        self.source = source

    @property
    def ok(self) -> bool:
        return not self.problems


def check(config: "str | os.PathLike[str] | None" = None, *, allow_outside: bool = False) -> CheckResult:
    """Check that the version is readable, every listed file holds its search text for it (a glob
    entry in at least one file it matches), the git settings are valid and uv.lock agrees."""
    try:
        config_path = os.path.abspath(config) if config is not None else find_config(os.curdir)
    except BumpError as error:
        return CheckResult(None, list(error.problems))
    project_dir = os.path.dirname(config_path)
    config_label = display_path(config_path)
    # The folders are opened as a bump opens them, and never locked.
    with Folders(exclusive=False, timeout=0.0) as folders:
        try:
            plan, pending = open_project(
                folders, config_path, project_dir, config_label, strict=True, allow_outside=allow_outside, lock=False
            )
            manager = load_manager(plan, config_label)
        except BumpError as error:
            return CheckResult(None, list(error.problems))
        source = source_fields(plan.version_source, config_path)
        try:
            version = plan.current_version(manager, folders)
        except BumpError as error:
            return CheckResult(None, list(error.problems), source)
        problems: list[str] = []
        if pending is not None and locked_by_a_bump(plan.config.folder):
            # Its record is that of a bump still running, such as the one whose hook this may be.
            log.warning("%s: a bump is in progress here; its files are checked as they are now", config_label)
        elif pending is not None:
            problems.append(f"{config_label}: a bump was interrupted here; the next bump will {pending.outcome()}")
        try:
            versions.resolve(plan.version_label, version, "patch")
        except BumpError as error:
            problems.extend(error.problems)  # the files can be checked all the same: the class reads the text
        settings = check_configuration(manager.toml_config, config_label, version, version)
        problems.extend(settings.problems)
        plan.add_entries(settings.entries)
        plan.add_own_work(settings, update_lock=settings.update_lock)
        plan.read(folders)
        if settings.walkable:
            plan.run(manager, "", version)
        problems.extend(plan.problems)
        # As read: the plan has set it in step by now.
        located = plan.locked_project(manager.toml_config)
        if plan.lock_file is not None and located is not None and located.version != version:
            problems.append(
                f"{plan.lock_file.entry.label}: records {located.version}, not {version}; run uv lock, or let a bump set it"
            )
    configured = settings.git_request
    if (
        configured.commit
        or configured.tag
        or (configured.tag_name, configured.message) != (DEFAULT_TAG_NAME, DEFAULT_MESSAGE)
    ):
        from quenlit import git

        # The templates are checked even where the configuration does not commit, for a --commit
        # given later; tagging without committing is a problem only where it asks for that.
        commit = configured.commit or not configured.tag
        request = GitRequest(
            commit=commit,
            tag=True,
            tag_name=configured.tag_name,
            message=configured.message,
            # A version from the tags is tagged without a commit where no file changes.
            tag_only=plan.version_from_tags is not None,
        )
        git.check_request(request, version, version, problems)
    return CheckResult(version, problems, source)
