"""`quenlit check`: does every file the configuration lists agree with the project's version?

It plans a bump from the current version to itself, which finds every listed file, reads it and
looks for its search text just as a bump would, and then throws the plan away. It writes
nothing and takes no lock, so that CI and pre-commit can run it on any tree, even while a bump runs:
a bump's own hooks run it on the files as that bump has just written them.
"""

import logging
import os

from quenlit import seams, versions
from quenlit.errors import BumpError, display_path
from quenlit.git.settings import DEFAULT_MESSAGE, DEFAULT_TAG_NAME, GitRequest
from quenlit.project.pyproject import find_config, source_fields
from quenlit.transaction.folders import Folders, locked_by_a_bump
from quenlit.transaction.project_bump import ProjectBump, open_project

log = logging.getLogger("quenlit")


class CheckResult:
    """The version found (None when it cannot be read), where it was read (see
    `quenlit.project.pyproject.source_fields`; None when it cannot be told), and one line for each problem."""

    __slots__ = ("version", "problems", "source")

    def __init__(self, version: "str | None", problems: "list[str]", source: "dict[str, str] | None" = None) -> None:
        self.version = version
        self.problems = problems
        self.source = source

    @property
    def ok(self) -> bool:
        return not self.problems


def check(
    config: "str | os.PathLike[str] | None" = None, *, allow_outside: bool = False, strict: bool = True
) -> CheckResult:
    """Check that the version is readable, every listed file holds its search text for it (a glob
    entry in at least one file it matches), the git settings are valid and uv.lock agrees. Not
    `strict`, a listed file that is missing or lacks its search text is warned about and skipped,
    as a bump does."""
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
                folders, config_path, project_dir, config_label, strict=strict, allow_outside=allow_outside, lock=False
            )
            planned = ProjectBump(plan, config_label)
        except BumpError as error:
            return CheckResult(None, list(error.problems))
        source = source_fields(plan.version_source, config_path)
        unresolved: list[str] = []

        def unchanged(version_label: str, version: str) -> str:
            try:
                versions.resolve(version_label, version, "patch")
            except BumpError as error:
                unresolved.extend(error.problems)  # the files can be checked all the same: the class reads the text
            return version

        try:
            settings = planned.stage(folders, unchanged, version_type=None, update_lock=None)
        except BumpError as error:
            return CheckResult(None, list(error.problems), source)
        version = planned.current_version
        problems: list[str] = []
        if pending is not None and locked_by_a_bump(plan.config.folder):
            # Its record is that of a bump still running, such as the one whose hook this may be.
            log.warning("%s: a bump is in progress here; its files are checked as they are now", config_label)
        elif pending is not None:
            problems.append(f"{config_label}: a bump was interrupted here; the next bump will {pending.outcome()}")
        problems += [*unresolved, *settings.problems, *plan.problems]
        # What a bump warns of, such as a listed file skipped where not strict; its other records are no check's.
        seams.report([(level, text) for level, text in plan.notes if level >= logging.WARNING], dry_run=False)
        # As read: the plan has set it in step by now.
        located = plan.project_in_uv_lock(planned.manager.toml_config)
        if plan.uv_lock_file is not None and located is not None and located.version != version:
            problems.append(
                f"{plan.uv_lock_file.entry.label}: records {located.version}, not {version}; run uv lock, or let a bump set it"
            )
    _check_git(
        settings.git_request, project_dir, version, tags_only=plan.version_from_tags is not None, problems=problems
    )
    return CheckResult(version, problems, source)


def _check_git(request: GitRequest, project_dir: str, version: str, *, tags_only: bool, problems: "list[str]") -> None:
    """What the bump's git step checks before it writes, but for the work tree's state: through
    `quenlit.git.checks.prepare` where the configuration asks git for anything, else its templates alone."""
    wanted = request.wanted()
    if not wanted and (request.tag_name, request.message) == (DEFAULT_TAG_NAME, DEFAULT_MESSAGE):
        return
    import copy

    from quenlit.git import checks as git

    request = copy.copy(request)  # the configuration's own stays as it reads

    # The templates are checked even where the configuration does not commit, for a --commit
    # given later; tagging without committing is a problem only where it asks for that.
    request.commit = request.commit or not request.tag
    request.tag = True
    # A version from the tags is tagged without a commit where no file changes.
    request.tag_only = tags_only
    if not wanted:
        git.check_templates(project_dir, request, version, version, problems)
        return
    try:
        git.prepare(project_dir, request, version, version, changed_files=(), work_tree=False)
    except BumpError as error:
        problems.extend(error.problems)
