"""The checks before writing: everything git needs for the commit, the tags, the push and the
hooks, asked of the settings and the repository before the bump writes a file.

The top of git's layers: over the runner (`quenlit.git.runner`), the push's and the signing's
checks, and the step it builds and returns (`quenlit.git.step`), which imports nothing of it.
Each git process costs milliseconds, so `prepare` asks its questions in as few queries as git
allows and runs them side by side. Where a changed file has uncommitted edits, it reads HEAD's
and the index's copies too, which the plan bumps; `Prepared.step` builds the step from what it
gives back. A check alone (`check_templates`) never builds a step.
"""

import functools
import os
import re

from quenlit.errors import BumpError, listed, quote
from quenlit.git.runner import LITERAL, OBJECT_NAME, Git, read_status, reason, status_query
from quenlit.git.settings import GitRequest
from quenlit.templates import render

TYPE_CHECKING = False
if TYPE_CHECKING:
    import subprocess
    from collections.abc import Callable, Iterable, Sequence

    from quenlit.git.index import DirtyCopies, Replayed
    from quenlit.git.settings import Release
    from quenlit.git.step import GitStep

# What a commit would conclude, by the file git keeps while it is under way.
_IN_PROGRESS = {
    "MERGE_HEAD": ("a merge", "git merge --continue"),
    "CHERRY_PICK_HEAD": ("a cherry-pick", "git cherry-pick --continue"),
    "REVERT_HEAD": ("a revert", "git revert --continue"),
    "rebase-merge": ("a rebase", "git rebase --continue"),
    "rebase-apply": ("a rebase or git am", "git rebase --continue or git am --continue"),
}


def template_values(
    current_version: str, new_version: str, releases: "Sequence[Release] | None"
) -> "tuple[dict[str, str], list[dict[str, str]]]":
    """The fields the message and the hooks' arguments take, and those each tag's name takes, one set
    a tag: a project's own versions, or, for several projects released at once, their list."""
    if releases is None:
        values = {"current_version": current_version, "new_version": new_version}
        return values, [values]
    each = [
        {"name": release.name, "current_version": release.current_version, "new_version": release.new_version}
        for release in releases
    ]
    values = {
        "summary": ", ".join(f"{release.name} {release.new_version}" for release in releases),
        "releases": "\n".join(release.line() for release in releases),
    }
    # One project's versions are the message's too; of several, no one's are.
    return ({**each[0], **values} if len(each) == 1 else values), each


def check_request(
    request: GitRequest, values: "dict[str, str]", each: "list[dict[str, str]]", problems: "list[str]"
) -> "tuple[str | None, tuple[str, ...]]":
    """The commit message (None where there is none) and the tag names a request gives, its problems
    added; `values` and `each` are what `template_values` gives.

    What the settings alone decide; the repository is not asked.
    """
    if request.tag and not request.commit and not request.tag_only:
        problems.append("tag without commit: the tag must point at the bump's commit, so tagging needs committing too")
    if request.push and not request.commit and not request.tag_only:
        problems.append("push without commit: push sends the bump's commit, so pushing needs committing too")
    if request.sign and not request.tag:
        problems.append("sign_tags without tag: only a tag is signed, so signing needs tagging too")
    if request.hooks and not request.commit:
        problems.append(
            "before_commit without commit: the hooks' changes could be undone only by git, so hooks need committing"
        )
    message = render("message", request.message, values, problems)
    if message is not None and not message.strip():
        problems.append(f"message {request.message!r}: gives an empty commit message")
        message = None
    elif message is not None and "\0" in message:
        problems.append(_holds_nul("message", request.message))
        message = None
    elif message is not None and not message.endswith("\n"):
        # Kept as written; a tag's signature must start on a line of its own.
        message += "\n"
    return message, _tag_names(request.tag_name, each, problems) if request.tag else ()


def _tag_names(template: str, each: "list[dict[str, str]]", problems: "list[str]") -> "tuple[str, ...]":
    """The tag names `template` gives, one for each set of fields in `each`; those git would not take
    as a new tag's, or that two projects would share, left out with their problems added."""
    owners: dict[str, list[str]] = {}
    for values in each:
        tag_name = render("tag_name", template, values, problems)
        if tag_name is None:
            return ()  # the template's fault, told once
        if "\0" in tag_name:
            problems.append(_holds_nul("tag_name", template))
            return ()
        owners.setdefault(tag_name, []).append(values.get("name", ""))
    accepted = []
    for tag_name, named in owners.items():
        refusal = _tag_name_refusal(tag_name)
        if refusal is not None:
            problems.append(f"tag_name: {refusal}")
        elif len(named) > 1:
            problems.append(
                f"tag_name {quote(template)}: gives {listed(named)} the same tag {tag_name}; each needs a tag of its "
                "own, as {name} in tag_name gives"
            )
        else:
            accepted.append(tag_name)
    return tuple(accepted)


def _holds_nul(setting: str, template: str) -> str:
    # git takes its arguments as C strings, which end at a NUL byte.
    return f"{setting} {quote(template)}: holds a NUL byte, which git cannot take"


def _tag_name_refusal(tag_name: str) -> "str | None":
    """Why git would take `tag_name` as something other than a new tag; check-ref-format, asked by
    `prepare`, refuses the rest."""
    if tag_name.startswith("-"):
        return f"git refuses {quote(tag_name)} as a tag name"
    if tag_name == "@" or re.fullmatch("[A-Z_]+", tag_name):
        # git looks such a name up in its own folder first, as HEAD and FETCH_HEAD are.
        read_as = "HEAD" if tag_name in ("@", "HEAD") else f"its own ref {tag_name}"
    elif tag_name.startswith(("refs/", "heads/", "tags/", "remotes/")):
        read_as = "the ref " + (tag_name if tag_name.startswith("refs/") else f"refs/{tag_name}")
    elif re.fullmatch(OBJECT_NAME, tag_name):
        read_as = "an object's name"
    else:
        return None
    return f"git reads {quote(tag_name)} as {read_as}, not as a tag; choose another tag_name"


def prepare(
    project_dir: "str | os.PathLike[str]",
    request: GitRequest,
    current_version: str,
    new_version: str,
    changed_files: "Iterable[str | os.PathLike[str]]",
    *,
    work_tree: bool = True,
    releases: "Sequence[Release] | None" = None,
) -> "Prepared":
    """Check everything the commit, the tags, the push and the hooks need, before any file is written.

    Raises `BumpError` listing every problem found. `changed_files` are the files the bump will
    replace; the commit holds exactly them (and what the hooks change). Where they have uncommitted
    edits, the result holds the other copies of them (HEAD's, the staged one) to bump.
    Without `work_tree`, what the work tree, the index and HEAD hold now is not asked (changes,
    a merge under way, the branch checked out, a tag of that name): `quenlit check` runs there.

    With `releases`, one or more projects of the repository are released at once, and the versions
    given are not read: one commit holds all their files, each gets a tag (`tag_name` takes its
    `{name}`, `{current_version}` and `{new_version}`), and the message and the hooks' arguments
    take `{summary}` (`core 1.3.0, plugin-a 2.1.0`) and `{releases}` (a line `core 1.2.3 → 1.3.0`
    each), which the hooks find in QUENLIT_RELEASES.
    """
    from quenlit.git.step import GitStep

    git = Git(project_dir)
    if not request.wanted():
        return Prepared(functools.partial(GitStep, git))
    if git.ignored and work_tree:
        # A check, which asks nothing of the index, runs in git's own hooks, where git sets them.
        import logging

        logging.getLogger("quenlit").warning(
            "%s: set in the environment, and ignored: the bump commits to the repository that holds %s",
            ", ".join(git.ignored),
            git.cwd,
        )
    problems: list[str] = []
    values, each = template_values(current_version, new_version, releases)
    message, tag_names = check_request(request, values, each, problems)
    changed_files = list(changed_files)
    if request.commit and not changed_files and work_tree:
        # git commit --only with no path would commit whatever is staged.
        problems.append("no changed file to commit")
    hooks = []
    for number, hook in enumerate(request.hooks, 1):
        formatted = [render(f"before_commit hook {number}", argument, values, problems) for argument in hook]
        hooks.append([argument or "" for argument in formatted])
    variables = (
        {"QUENLIT_CURRENT_VERSION": current_version, "QUENLIT_NEW_VERSION": new_version}
        if releases is None
        else {"QUENLIT_RELEASES": values["releases"]}
    )
    prepared = Prepared(functools.partial(GitStep, git))
    try:
        prepared = _check_repository(
            git, request, message, tag_names, hooks, variables, changed_files, problems, work_tree=work_tree
        )
    except OSError as error:
        problems.append(f"git: cannot run the git executable: {error.strerror or error}")
    if problems:
        raise BumpError(*problems)
    return prepared


class Prepared:
    """What `prepare` found: the copies git needs bumped first (`copies`), and the step (`step`)."""

    __slots__ = ("_build", "_dirty")

    def __init__(self, build: "Callable[..., GitStep]", dirty: "DirtyCopies | None" = None) -> None:
        self._build = build  # the step as checked, but for its private index
        self._dirty = dirty

    @property
    def copies(self) -> "dict[str, dict[str, bytes]]":
        """HEAD's and the staged copies of the changed files with uncommitted edits, which the commit
        and the user's index get with the bump applied: by real path, in groups that each take the
        bump alone (`quenlit.git.index.HEAD_COPIES`, `STAGED_COPIES`). Empty where there are none."""
        return self._dirty.copies if self._dirty is not None else {}

    def step(self, bumped: "dict[str, Replayed] | None" = None) -> "GitStep":
        """The step, given `bumped`: each group of `copies` with the bump applied and why any could
        not take it, or None where the plan could not run or found problems, which refuses
        uncommitted edits. BumpError where the copies cannot take the bump."""
        if self._dirty is None:
            return self._build()
        return self._build(private=self._dirty.private_index(bumped))


def _check_repository(
    git: Git,
    request: GitRequest,
    message: "str | None",
    tag_names: "tuple[str, ...]",
    hooks: "list[list[str]]",
    variables: "dict[str, str]",
    changed_files: "list[str | os.PathLike[str]]",
    problems: "list[str]",
    *,
    work_tree: bool,
) -> Prepared:
    """Check the repository, with every question asked at once; without `work_tree`, its settings alone."""
    from quenlit.git.state import GitState
    from quenlit.git.step import GitStep, HookPlan

    resolved = [os.path.realpath(file) for file in changed_files]
    paths = [os.path.relpath(file, git.cwd) for file in resolved]
    # The slowest start first: status reads every tracked file's metadata, ls-files the ignore rules.
    queries: dict[str, tuple[str, ...]] = {"status": status_query(untracked=bool(hooks))} if work_tree else {}
    if paths:
        queries["listed"] = _listing_query(paths)
    queries["located"] = _Location.query(tag_names)
    # git var answers for one identity at a time, and only that way checks it as commit and tag do.
    queries["author"] = ("var", "GIT_AUTHOR_IDENT")
    queries["committer"] = ("var", "GIT_COMMITTER_IDENT")
    # check-ref-format takes one name a process; whether they exist is asked of the lookup for one,
    # of one for-each-ref for several.
    for number, tag_name in enumerate(tag_names):
        queries[f"tag name {number}"] = tag_name_query(tag_name)
    if len(tag_names) > 1 and work_tree:
        queries["tags"] = ("for-each-ref", "--format=%(refname)", *(f"refs/tags/{name}" for name in tag_names))
    if request.push or request.sign:
        queries["config"] = _CONFIG_QUERY
    answers = dict(zip(queries, git.side_by_side(queries.values()), strict=True))

    queried = tag_names
    tag_names = tuple(
        tag_name
        for number, tag_name in enumerate(tag_names)
        if tag_name_taken(answers[f"tag name {number}"], tag_name, problems)
    )
    located = answers["located"]
    location = _Location.read(located.stdout, tag_names[0] if len(queried) == 1 and tag_names else None)
    if location is None:
        problems.append(f"{git.cwd}: no git repository to commit to ({reason(located)[0]})")
        return Prepared(functools.partial(GitStep, git))
    if not work_tree:
        _check_settings(git, request, location, tag_names, answers, problems, work_tree=False)
        return Prepared(functools.partial(GitStep, git, message, tag_names, variables=variables))
    top = git.top = location.top
    head = location.head
    state = GitState(head, os.path.join(git.cwd, location.index))
    state.head_file = os.path.join(git.cwd, location.head_file)
    state.refs = os.path.join(git.cwd, location.refs)
    for name, path in location.in_progress.items():
        if os.path.lexists(os.path.join(git.cwd, path)):
            what, finish = _IN_PROGRESS[name]
            problems.append(
                f"{what} is in progress, which a commit would conclude; finish it ({finish}) or abort it first"
            )

    names, inside = {}, []
    for file, path, real in zip(changed_files, paths, resolved, strict=True):
        if os.path.commonpath([real, top]) != top:
            problems.append(f"{file}: outside the repository at {top}, so the commit cannot hold it")
        else:
            names[path] = os.path.relpath(real, top).replace(os.sep, "/")
            inside.append(path)
    untracked = []
    if inside:
        listed = answers["listed"]
        if len(inside) < len(paths):
            # git lists nothing when a path is outside the repository.
            [listed] = git.side_by_side([_listing_query(inside)])
        if listed.returncode:
            problems.append(f"git ls-files failed: {reason(listed)[0]}")
        marks = _read_marks(listed.stdout)
        for path in inside:
            mark = marks.get(names[path])
            if mark is None:
                problems.append(_unlisted(names[path], top))
            elif mark == "?":
                untracked.append(path)
            elif mark in ("S", "s"):
                problems.append(
                    f"{names[path]}: marked skip-worktree, so git would leave the bump out of the commit; clear it "
                    f"(git update-index --no-skip-worktree -- {names[path]}) or stop listing it"
                )
            elif mark.islower():
                problems.append(
                    f"{names[path]}: marked assume-unchanged, so git would leave the bump out of the commit; clear it "
                    f"(git update-index --no-assume-unchanged -- {names[path]}) or stop listing it"
                )

    status = read_status(answers["status"])
    unmerged = [path for path, code in status.items() if "U" in code or code in ("AA", "DD")]
    if unmerged:
        problems.append(
            f"unmerged files (a conflict not resolved): {', '.join(unmerged)}; resolve them and git add them first"
        )
    tracked_changes = [path for path, code in status.items() if code != "??"]
    if tracked_changes and not request.allow_dirty:
        named_changes = ", ".join(tracked_changes[:10])
        if len(tracked_changes) > 10:
            named_changes += f" and {len(tracked_changes) - 10} more"
        problems.append(f"uncommitted changes in {named_changes}: commit or stash them first, or pass --allow-dirty")

    existing = set(os.fsdecode(answers["tags"].stdout).split("\n")) if "tags" in answers else set()
    for tag_name in tag_names:
        if location.tag_exists or f"refs/tags/{tag_name}" in existing:
            problems.append(f"tag_name: the tag {tag_name} exists already")
    if request.tag_only and head is None:
        problems.append("HEAD names no commit yet, so there is none to tag")
    hook_plan = None
    if hooks:
        bumped = {names[path]: real for path, real in zip(paths, resolved, strict=True) if path in names}
        hook_plan = HookPlan(hooks, request.hook_timeout, status, bumped)
    push, sign = _check_settings(git, request, location, tag_names, answers, problems, work_tree=True)
    dirty_copies = None
    if request.allow_dirty and head is not None and not problems:
        # In HEAD under this name (not added, renamed or copied there), and changed since.
        dirty = {names[path]: path for path in inside if status.get(names[path], "A")[0] in " MTD"}
        if dirty:
            from quenlit.git.index import DirtyCopies

            real_paths = dict(zip(paths, resolved, strict=True))
            dirty_copies = DirtyCopies(
                git, state.index, {name: (path, real_paths[path]) for name, path in dirty.items()}
            )
    build = functools.partial(
        GitStep,
        git,
        message,
        tag_names,
        tuple(inside),
        tuple(untracked),
        state,
        sign=sign,
        signoff=request.signoff,
        push=push,
        variables=variables,
        hooks=hook_plan,
    )
    return Prepared(build, dirty_copies)


def _check_settings(
    git: Git,
    request: GitRequest,
    location: "_Location",
    tag_names: "tuple[str, ...]",
    answers: "dict[str, subprocess.CompletedProcess[bytes]]",
    problems: "list[str]",
    *,
    work_tree: bool,
) -> "tuple[list[str] | None, bool]":
    """Who commits, the push's remote and the signing key: the push's arguments, and whether the tags are signed."""
    for identity in ("author", "committer"):
        if answers[identity].returncode:
            problems.append(
                f"git does not know who commits: {reason(answers[identity])[0]}; set user.name and user.email"
            )
            break
    push = None
    if request.push or request.sign:
        config = _read_config(answers["config"])
        if request.push:
            from quenlit.git.push import plan_push

            branch = _branch(os.path.join(git.cwd, location.head_file))
            if branch is None and not work_tree:
                # A detached HEAD, as CI checks out, is the work tree's state: the remote is checked
                # as for a branch with no upstream (no branch can be named HEAD).
                branch = "HEAD"
            push = plan_push(config, request.remote, branch, tag_names, problems)
        if request.sign and tag_names:
            from quenlit.git.signing import check_signing

            check_signing(git, config, os.fsdecode(answers["committer"].stdout), problems)
            return push, True
    return push, False


def tag_name_query(tag_name: str) -> "tuple[str, ...]":
    return ("check-ref-format", f"refs/tags/{tag_name}")


def tag_name_taken(answer: "subprocess.CompletedProcess[bytes]", tag_name: str, problems: "list[str]") -> bool:
    """Whether git takes `tag_name` as a tag's name, by `tag_name_query`'s answer; else the problem added."""
    if answer.returncode:
        problems.append(f"tag_name: git refuses {tag_name!r} as a tag name")
        return False
    return True


def check_templates(
    project_dir: "str | os.PathLike[str]",
    request: GitRequest,
    current_version: str,
    new_version: str,
    problems: "list[str]",
) -> None:
    """What the request's settings and templates give, checked as `prepare` checks them, with no repository."""
    _, tag_names = check_request(request, *template_values(current_version, new_version, None), problems)
    answers = Git(project_dir).side_by_side([tag_name_query(tag_name) for tag_name in tag_names])
    for answer, tag_name in zip(answers, tag_names, strict=True):
        tag_name_taken(answer, tag_name, problems)


# The settings a push and a signature depend on, read in one query.
_CONFIG_QUERY = (
    "config",
    "-z",
    "--get-regexp",
    r"^(remote\..+\.url|branch\..+\.(remote|merge)|user\.signingkey|gpg\.format|gpg\.(.+\.)?program"
    r"|gpg\.ssh\.defaultkeycommand)$",
)


def _read_config(result: "subprocess.CompletedProcess[bytes]") -> "dict[str, str]":
    """Each setting by its name (section and key in lower case, as git gives them); the last one wins."""
    config = {}
    for entry in os.fsdecode(result.stdout).split("\0"):
        if entry:
            key, _, value = entry.partition("\n")
            config[key] = value
    return config


def _branch(head_file: str) -> "str | None":
    """The branch HEAD names, as git keeps it; None when HEAD is detached."""
    try:
        with open(head_file, "rb") as file:
            content = os.fsdecode(file.read()).strip()
    except OSError:
        return None
    prefix = "ref: refs/heads/"
    return content[len(prefix) :] if content.startswith(prefix) else None


def _unlisted(name: str, top: str) -> str:
    """Why git does not know a file inside the work tree: it lies in a repository of its own, or is ignored."""
    folder = os.path.dirname(os.path.join(top, name))
    while folder != top and os.path.commonpath([folder, top]) == top:
        if os.path.lexists(os.path.join(folder, ".git")):
            inner = os.path.relpath(folder, top).replace(os.sep, "/")
            return (
                f"{name}: inside {inner}, a submodule (a repository of its own), so this commit cannot hold it; "
                "bump it in that repository, or stop listing it"
            )
        folder = os.path.dirname(folder)
    return f"{name}: ignored by git and not tracked, so the commit cannot hold it; track it (git add -f) or stop listing it"


def _listing_query(paths: "list[str]") -> "tuple[str, ...]":
    """ls-files marking each path git knows: H when tracked, S when skip-worktree, lower case when
    assume-unchanged, ? when not tracked yet."""
    return (LITERAL, "ls-files", "-z", "-v", "--full-name", "--cached", "--others", "--exclude-standard", "--", *paths)


def _read_marks(output: bytes) -> "dict[str, str]":
    """Each name `_listing_query` found (from the repository's top), with its mark."""
    marks = {}
    for line in os.fsdecode(output).split("\0"):
        if line:
            mark, _, name = line.partition(" ")
            marks[name] = mark
    return marks


class _Location:
    """Where the repository keeps what a commit needs, asked in one rev-parse: the query and its answer."""

    __slots__ = ("top", "index", "head_file", "refs", "in_progress", "head", "tag_exists")

    def __init__(
        self,
        top: str,
        index: str,
        head_file: str,
        refs: str,
        in_progress: "dict[str, str]",
        head: "str | None",
        tag_exists: bool,
    ) -> None:
        self.top = top
        # Each file as --git-path gives it: from the project folder, unless absolute.
        self.index = index
        self.head_file = head_file
        self.refs = refs
        self.in_progress = in_progress  # by its name in _IN_PROGRESS
        self.head = head  # HEAD's commit; None while the branch is unborn
        self.tag_exists = tag_exists

    @staticmethod
    def query(tag_names: "tuple[str, ...]") -> "tuple[str, ...]":
        # --revs-only leaves out HEAD when it is unborn, where git would stop at it otherwise.
        query: tuple[str, ...] = ("rev-parse", "--show-toplevel", "--git-path", "index", "--git-path", "HEAD")
        query += ("--git-path", "refs")
        for name in _IN_PROGRESS:
            query += ("--git-path", name)
        query += ("--revs-only", "HEAD")
        if len(tag_names) == 1:
            # A bad name can make the lookup answer nonsense; check-ref-format tells, and then it is not read.
            query += ("--verify", "-q", "--symbolic-full-name", f"refs/tags/{tag_names[0]}")
        return query

    @classmethod
    def read(cls, output: bytes, tag_name: "str | None") -> "_Location | None":
        """The answer to `query`, a line for each question; None where there is no repository."""
        top, *lines = os.fsdecode(output).split("\n")[:-1] or [""]
        if not lines:
            return None
        index, head_file, refs, *found = lines
        in_progress, found = found[: len(_IN_PROGRESS)], found[len(_IN_PROGRESS) :]
        # HEAD's commit and the tag's name are left out where there is none.
        tag_exists = tag_name is not None and found[-1:] == [f"refs/tags/{tag_name}"]
        head = found[0] if len(found) > tag_exists else None
        return cls(top, index, head_file, refs, dict(zip(_IN_PROGRESS, in_progress, strict=True)), head, tag_exists)
