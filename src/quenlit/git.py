"""Committing, tagging and pushing a bump with the ``git`` executable.

`prepare` checks everything git needs before the bump writes a file, and returns a `GitStep`.
The transaction replaces the files, calls `GitStep.run`, and calls `GitStep.undo` when anything
fails or a signal arrives. The repository in each state of a step:

- prepared: unchanged; `undo` does nothing. `prepare` has read where HEAD is, and, for a changed
  file with uncommitted edits, HEAD's copy and the staged one, each with the bump applied.
- running: `run` saved the index before its first command; then the hooks run, and each git
  command changes one thing (an object, the index, the branch, a tag, the remote), which git makes
  atomically. Everything `undo` needs is in the step's `ReleaseState`, in plain values.
- run: the commit is HEAD plus the bump (and what the hooks changed), the annotated tag of each
  project released points at it, and the remote has them all when asked to.

From running or run (short of a push that went through), `undo` takes back what the hooks changed,
deletes the tags this step made, moves the branch back (or removes it again after a first commit),
writes the saved index back and removes the private index: the repository is as it began. It does so
only while HEAD is the bump's commit (its parent, message and contents) or where the bump began: a
commit made by a hook or by hand since keeps HEAD, the tags and the index as they are, and undo says
so. The bump's commit is known by its name, which the record gets as soon as the commit is made;
one made before its name reached the record (a kill just then) by its parent, its message and its
changes, which are the bump's files alone (or the hooks' too). A tag is the bump's when it is an
annotated tag of one of the names the record gives, with the bump's message, on that commit (and
the object the record names, where it got the tag's): after a kill between two tags, undo deletes
those made and leaves any other tag of those names.

The commit holds HEAD plus the bump, never an uncommitted edit. When the changed files have no
uncommitted edits, their copies in HEAD, the index and the work tree agree, and `commit --only`
takes them from the work tree, as cheaply as git can. When one has, the commit is built in a
private index instead (`quenlit.git_index`).

Each git process costs milliseconds, so `prepare` asks its questions in as few queries as git
allows and runs them side by side.

A tag is made only with the bump's commit: on the commit before the bump it would give the new
version's name to files that still carry the old one. The one exception is a bump that changes no
file, as where the version is read from the tags themselves (`quenlit.vcs`): its tag names the commit
HEAD was on when the bump read the tags, and no commit is made. HEAD and the index were never the
step's then, so `undo` deletes the tag it made and touches nothing else.
"""

import os
import re
import signal
import subprocess
import time

from quenlit import files, progress
from quenlit.errors import BumpError, quote
from quenlit.release_config import DEFAULT_HOOK_TIMEOUT, GitRequest

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable, Sequence

    from quenlit.children import Child
    from quenlit.git_index import PrivateIndex
    from quenlit.hooks import HookSnapshot
    from quenlit.release_config import Release

    # Given each copy to bump (real path to bytes): the copies bumped, and why any could not be.
    CopyBumper = Callable[[dict[str, bytes]], tuple[dict[str, bytes], dict[str, str]]]
    # Given the step's whole state, and `durable=False` for a line only a kill needs: adds it to the record.
    Announce = Callable[..., object]

# A commit's or a tag's object name, in either of git's hashes.
OBJECT_NAME = "[0-9a-f]{40}|[0-9a-f]{64}"

# What the hooks are told of the release; never inherited from the environment quenlit runs in.
HOOK_VARIABLES = ("QUENLIT_CURRENT_VERSION", "QUENLIT_NEW_VERSION", "QUENLIT_RELEASES")

# Listed file names are paths, never patterns.
LITERAL = "--literal-pathspecs"

# Set by a git hook, an alias or a tool of the user's, they would point git at another repository,
# index or object store than the project's.
REPOSITORY_VARIABLES = ("GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY")

# What a commit would conclude, by the file git keeps while it is under way.
_IN_PROGRESS = {
    "MERGE_HEAD": ("a merge", "git merge --continue"),
    "CHERRY_PICK_HEAD": ("a cherry-pick", "git cherry-pick --continue"),
    "REVERT_HEAD": ("a revert", "git revert --continue"),
    "rebase-merge": ("a rebase", "git rebase --continue"),
    "rebase-apply": ("a rebase or git am", "git rebase --continue or git am --continue"),
}


class Git:
    """Runs git in the project folder, with the user's environment."""

    def __init__(self, project_dir: "str | os.PathLike[str]") -> None:
        self.cwd = os.path.realpath(project_dir)
        self.top = self.cwd
        env = dict(os.environ)
        # The repository is the one holding the project folder: the bump's files are there, and a
        # recovery after a kill, maybe from another shell, must find the same one again.
        self.ignored = [name for name in REPOSITORY_VARIABLES if env.pop(name, None)]
        self.env = env

    def __call__(
        self, *args: str, index: "str | None" = None, input: "bytes | None" = None, cwd: "str | None" = None
    ) -> "subprocess.CompletedProcess[bytes]":
        stdin = subprocess.DEVNULL if input is None else None
        argv = ("git", *args)
        start = time.monotonic()
        result = subprocess.run(
            argv,
            capture_output=True,
            cwd=cwd or self.cwd,
            env=self.environment(index),
            input=input,
            stdin=stdin,
        )
        progress.ran_git(argv, start)
        return result

    def environment(self, index: "str | None" = None) -> "dict[str, str]":
        """git's environment, for the index `index` where one is given."""
        return self.env if index is None else {**self.env, "GIT_INDEX_FILE": index}

    def run_at_top(self, *args: str, input: "bytes | None" = None) -> "subprocess.CompletedProcess[bytes]":
        """Run git in the repository's top folder, where its paths start."""
        return self(*args, input=input, cwd=self.top)

    def side_by_side(self, commands: "Iterable[tuple[str, ...]]") -> "list[subprocess.CompletedProcess[bytes]]":
        """Run commands that only read at the same time; their results in the same order."""
        started: list[tuple[tuple[str, ...], subprocess.Popen[bytes]]] = []
        start = time.monotonic()
        try:
            for args in commands:
                argv = ("git", *args)
                started.append(
                    (
                        argv,
                        subprocess.Popen(
                            argv,
                            stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            cwd=self.cwd,
                            env=self.env,
                            stdin=subprocess.DEVNULL,
                        ),
                    )
                )
        finally:
            # Each started one is waited for, even when a later one could not start.
            results = []
            for argv, process in started:
                stdout, stderr = process.communicate()
                progress.ran_git(argv, start)
                results.append(subprocess.CompletedProcess(argv, process.returncode, stdout, stderr))
        return results

    def value(self, *args: str) -> "str | None":
        """The output of a query, or None when git answers no (as `rev-parse -q --verify` does)."""
        result = self(*args)
        return os.fsdecode(result.stdout.rstrip(b"\n")) if result.returncode == 0 else None


def reason(result: "subprocess.CompletedProcess[bytes]") -> "list[str]":
    """git's own words for a failure: its fatal and error lines first, then the last few others (a hook's)."""
    if result.returncode < 0:
        return [f"killed by {signal.Signals(-result.returncode).name}"]
    output = result.stderr or result.stdout
    # A git hook that runs quenlit speaks with our prefix, which the line relaying it has already.
    lines = [line.strip().removeprefix("quenlit:").lstrip() for line in output.decode("utf-8", "replace").splitlines()]
    lines = [line for line in lines if line]
    errors = [line.split(":", 1)[1].strip() for line in lines if line.startswith(("fatal:", "error:"))]
    others = [line for line in lines if not line.startswith(("fatal:", "error:", "hint:"))]
    return errors + others[-5:] or [f"exit status {result.returncode}"]


def render(setting: str, template: str, values: "dict[str, str]", problems: "list[str]") -> "str | None":
    from quenlit.configuration import TemplateError, render_template

    try:
        return render_template(template, values)
    except TemplateError as error:
        hint = f"; the fields are {_listed(['{' + name + '}' for name in values])}" if error.unknown else ""
        # A stray brace (a brace itself is written {{ or }}), or a bad format after a field's colon, in git's own words.
        problems.append(f"{setting} {quote(template)}: {error}{hint}")
    return None


def _listed(names: "Sequence[str]") -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def _tags(names: "Sequence[str]") -> str:
    """`tag v1.3.0`, or `tags core-v1.3.0 and plugin-v2.1.0`, as a line of undo's begins."""
    return f"tag{'s' if len(names) > 1 else ''} {_listed(names)}"


def release_values(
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
    added; `values` and `each` are what `release_values` gives.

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
                f"tag_name {quote(template)}: gives {_listed(named)} the same tag {tag_name}; each needs a tag of its "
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


def status_query(untracked: bool) -> "tuple[str, ...]":
    # Without optional locks, status leaves the index alone instead of refreshing it.
    untracked_option = "--untracked-files=all" if untracked else "--untracked-files=no"
    return ("--no-optional-locks", "status", "--porcelain=v1", "-z", untracked_option)


def read_status(result: "subprocess.CompletedProcess[bytes]") -> "dict[str, str]":
    """Each path git's status lists, from the repository's top, with its two-letter code; our own
    temporary files, backups and record left out."""
    from quenlit.record import NAME as RECORD

    if result.returncode:
        raise BumpError(f"git status failed: {reason(result)[0]}")
    entries = iter(os.fsdecode(result.stdout).split("\0"))
    status = {}
    for entry in entries:
        if entry:
            code, path = entry[:2], entry[3:]  # XY, a space, the path
            name = os.path.basename(path)
            if not files.is_ours(name) and name != RECORD:
                status[path] = code
            if "R" in code or "C" in code:
                next(entries)  # a rename's or a copy's source
    return status


class ReleaseState:
    """What the git step has done so far, in plain values: enough to take it all back, here or
    after a kill.

    `head` is HEAD's commit before (None: unborn); `index` the user's index, `saved_index` its bytes
    and mode as `run` found them (None: not started); `private_index` the index the commit is built
    in, while it exists; `committing` is set before the commit command starts, `commit` once the bump
    made it, `tags` each tag's object by its name as the bump makes it; `pushed` set once the remote
    holds the release, from when nothing is undone; `hooks` what the hooks found and changed;
    `children` each process started that can change the repository or the remote, as
    `quenlit.children.Child` describes it.
    """

    def __init__(self, head: "str | None", index: str) -> None:
        self.head = head
        self.index = index
        self.saved_index: "tuple[bytes | None, int] | None" = None
        self.private_index: "str | None" = None
        self.committing = False
        self.commit: "str | None" = None
        self.tags: dict[str, str] = {}
        self.pushed = False
        self.hooks: "HookSnapshot | None" = None
        self.children: "list[Child]" = []
        # Kept on disk by `begin` for a later run after a kill; set when that run rebuilt the step.
        self.index_backup: "str | None" = None
        # The index written back goes here first, then takes git's lock as a second link: a lock left
        # by a kill is then known to be ours by its inode. Named in the record before it is made.
        self.index_writing: "str | None" = None
        self.resumed = False
        # Where git keeps HEAD and the refs, to read the bump's commit and tag without a process.
        self.head_file: "str | None" = None
        self.refs: "str | None" = None


class GitCommand:
    """One git command of the step: its subcommand and arguments, the index it works on, what it
    reads, and what takes its answer. With `literal_paths`, the paths it names are never patterns."""

    __slots__ = ("subcommand", "args", "index", "input", "then")

    def __init__(
        self,
        subcommand: str,
        *args: str,
        literal_paths: bool = False,
        index: "str | None" = None,
        input: "bytes | Callable[[], bytes] | None" = None,
        then: "Callable[[subprocess.CompletedProcess[bytes]], None] | None" = None,
    ) -> None:
        self.subcommand = subcommand
        self.args = (LITERAL, subcommand, *args) if literal_paths else (subcommand, *args)
        self.index = index
        self.input = input
        self.then = then

    def command_line(self) -> "list[str]":
        prefix = [f"GIT_INDEX_FILE={self.index}"] if self.index else []
        return [*prefix, "git", *self.args]


def prepare(
    project_dir: "str | os.PathLike[str]",
    request: GitRequest,
    current_version: str,
    new_version: str,
    changed_files: "Iterable[str | os.PathLike[str]]",
    bump_copies: "CopyBumper | None" = None,
    *,
    work_tree: bool = True,
    releases: "Sequence[Release] | None" = None,
) -> "GitStep":
    """Check everything the commit, the tags, the push and the hooks need, before any file is written.

    Raises `BumpError` listing every problem found. `changed_files` are the files the bump will
    replace; the commit holds exactly them (and what the hooks change). `bump_copies` applies the
    bump to other copies of them (HEAD's, the staged one), for files with uncommitted edits.
    Without `work_tree`, what the work tree, the index and HEAD hold now is not asked (changes,
    a merge under way, the branch checked out, a tag of that name): `quenlit check` runs there.

    With `releases`, one or more projects of the repository are released at once, and the versions
    given are not read: one commit holds all their files, each gets a tag (`tag_name` takes its
    `{name}`, `{current_version}` and `{new_version}`), and the message and the hooks' arguments
    take `{summary}` (`core 1.3.0, plugin-a 2.1.0`) and `{releases}` (a line `core 1.2.3 → 1.3.0`
    each), which the hooks find in QUENLIT_RELEASES.
    """
    git = Git(project_dir)
    if not request.wanted():
        return GitStep(git)
    if git.ignored and work_tree:
        # A check, which asks nothing of the index, runs in git's own hooks, where git sets them.
        import logging

        logging.getLogger("quenlit").warning(
            "%s: set in the environment, and ignored: the bump commits to the repository that holds %s",
            ", ".join(git.ignored),
            git.cwd,
        )
    problems: list[str] = []
    values, each = release_values(current_version, new_version, releases)
    message, tag_names = check_request(request, values, each, problems)
    changed_files = list(changed_files)
    if request.commit and not changed_files and work_tree:
        # git commit --only with no path would commit whatever is staged.
        problems.append("no changed file to commit")
    hooks = []
    for number, hook in enumerate(request.hooks, 1):
        formatted = [render(f"before_commit hook {number}", argument, values, problems) for argument in hook]
        hooks.append([argument or "" for argument in formatted])
    step = GitStep(git)
    try:
        step = _check_repository(
            git, request, message, tag_names, hooks, changed_files, bump_copies, problems, work_tree=work_tree
        )
    except OSError as error:
        problems.append(f"git: cannot run the git executable: {error.strerror or error}")
    if problems:
        raise BumpError(*problems)
    step.variables = (
        {"QUENLIT_CURRENT_VERSION": current_version, "QUENLIT_NEW_VERSION": new_version}
        if releases is None
        else {"QUENLIT_RELEASES": values["releases"]}
    )
    return step


def _check_repository(
    git: Git,
    request: GitRequest,
    message: "str | None",
    tag_names: "tuple[str, ...]",
    hooks: "list[list[str]]",
    changed_files: "list[str | os.PathLike[str]]",
    bump_copies: "CopyBumper | None",
    problems: "list[str]",
    *,
    work_tree: bool,
) -> "GitStep":
    """Check the repository, with every question asked at once; without `work_tree`, its settings alone."""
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
        return GitStep(git)
    if not work_tree:
        _check_settings(git, request, location, tag_names, answers, problems, work_tree=False)
        return GitStep(git, message, tag_names)
    top = git.top = location.top
    head = location.head
    state = ReleaseState(head, os.path.join(git.cwd, location.index))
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
    step = GitStep(git, message, tag_names, tuple(inside), tuple(untracked), state)
    step.signoff = request.signoff
    if hooks:
        bumped = {names[path]: real for path, real in zip(paths, resolved, strict=True) if path in names}
        step.plan_hooks(hooks, request.hook_timeout, status, bumped)
    step.push, step.sign = _check_settings(git, request, location, tag_names, answers, problems, work_tree=True)
    if request.allow_dirty and head is not None and not problems:
        # In HEAD under this name (not added, renamed or copied there), and changed since.
        dirty = {names[path]: path for path in inside if status.get(names[path], "A")[0] in " MTD"}
        if dirty:
            real_paths = dict(zip(paths, resolved, strict=True))
            step.plan_private_index(
                {name: (path, real_paths[path]) for name, path in dirty.items()}, bump_copies, problems
            )
    return step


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
            from quenlit.git_push import plan_push

            branch = _branch(os.path.join(git.cwd, location.head_file))
            if branch is None and not work_tree:
                # A detached HEAD, as CI checks out, is the work tree's state: the remote is checked
                # as for a branch with no upstream (no branch can be named HEAD).
                branch = "HEAD"
            push = plan_push(config, request.remote, branch, tag_names, problems)
        if request.sign and tag_names:
            from quenlit.git_signing import check_signing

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
    _, tag_names = check_request(request, *release_values(current_version, new_version, None), problems)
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


class GitStep:
    """The commit, tags and push of one bump: `commands` to show, `run` to make them, `undo` to take them back.
    `tag_names` holds a tag for each project the bump releases (none where it does not tag)."""

    def __init__(
        self,
        git: Git,
        message: "str | None" = None,
        tag_names: "tuple[str, ...]" = (),
        paths: "tuple[str, ...]" = (),
        untracked: "tuple[str, ...]" = (),
        state: "ReleaseState | None" = None,
    ) -> None:
        self._git = git
        self.message = message
        self.tag_names = tag_names
        self._paths = paths
        self._untracked = untracked
        self.state = state or ReleaseState(None, "")
        self.variables: dict[str, str] = {}  # the hooks' environment, beside git's
        self.sign = False
        self.signoff = False  # the commit carries its committer's Signed-off-by trailer
        self.push: "list[str] | None" = None  # the push's arguments
        self._hooks: list[list[str]] = []
        self._hook_timeout = DEFAULT_HOOK_TIMEOUT
        self._status: dict[str, str] = {}
        self._bumped: dict[str, str] = {}
        # Set for a commit built in a private index.
        self._private: "PrivateIndex | None" = None
        self._joined: tuple[str, ...] = ()  # what the hooks changed, from the project folder
        # What `begin` told the record, and how; the hooks add their snapshot to it.
        self._announce: "Announce | None" = None
        self._announced: dict[str, object] = {}

    # --- planning ---------------------------------------------------------------------------------

    def plan_hooks(
        self, hooks: "list[list[str]]", timeout: float, status: "dict[str, str]", bumped: "dict[str, str]"
    ) -> None:
        from quenlit.hooks import HookSnapshot

        self._hooks = hooks
        self._hook_timeout = timeout
        self._status = status
        self._bumped = bumped  # top-relative name to real path
        self.state.hooks = HookSnapshot(self._git.top, self.state.head, {}, set())

    def plan_private_index(
        self, dirty: "dict[str, tuple[str, str]]", bump_copies: "CopyBumper | None", problems: "list[str]"
    ) -> None:
        """Build the commit in a private index: `dirty` changed files have uncommitted edits."""
        from quenlit.git_index import PrivateIndex

        if bump_copies is None:
            raise BumpError("uncommitted edits in the changed files, and no way to bump their committed copies")
        private = PrivateIndex(os.path.join(os.path.dirname(self.state.index), f"quenlit-{os.urandom(6).hex()}.index"))
        if private.plan(self._git, dirty, bump_copies, problems):
            self._private = private

    # --- the commands -----------------------------------------------------------------------------

    def commands(self) -> "list[list[str]]":
        """What `run` runs, in order: the hooks, then the git argument lists."""
        hooks = [list(hook) for hook in self._hooks]
        return hooks if self.message is None else [*hooks, *(command.command_line() for command in self._commands())]

    def _commands(self) -> "list[GitCommand]":
        assert self.message is not None
        joined = [path for path in self._joined if path not in self._paths]
        commands: list[GitCommand] = []
        if self._private is not None:
            from_tree = (*(path for path in self._paths if self._name(path) not in self._private.names), *joined)
            commands = self._private.commands(self._commit_options(), from_tree, self._made_commit)
        elif not self._tag_only:
            added = (*self._untracked, *(path for path in joined if self._made_by_hooks(path)))
            if added:
                commands.append(GitCommand("add", "--", *added, literal_paths=True))
            # --only leaves out whatever else is staged, and keeps it staged.
            commit = ("commit", "--only", *self._commit_options())
            commands.append(
                GitCommand(*commit, "--", *self._paths, *joined, literal_paths=True, then=self._made_commit)
            )
        kind = "--sign" if self.sign else "--annotate"
        # Without a commit of its own, the tag names the commit whose tags gave the version.
        target = str(self.state.head) if self._tag_only else "HEAD"
        for tag_name in self.tag_names:
            tag = ("tag", kind, "--cleanup=verbatim", "--message", self.message, "--", tag_name, target)
            commands.append(GitCommand(*tag, then=self._made_tag(tag_name)))
        if self.push is not None:
            commands.append(GitCommand(*self.push))
        return commands

    def _commit_options(self) -> "tuple[str, ...]":
        assert self.message is not None
        signoff = ("--signoff",) if self.signoff else ()
        return ("--quiet", "--cleanup=verbatim", *signoff, "--message", self.message)

    @property
    def _tag_only(self) -> bool:
        """Whether the step only tags: a bump that changes no file has nothing to commit (see `prepare`)."""
        return not self._paths

    def _name(self, path: str) -> str:
        """A path from the project folder as a name from the repository's top."""
        return os.path.relpath(os.path.join(self._git.cwd, path), self._git.top).replace(os.sep, "/")

    def _made_by_hooks(self, path: str) -> bool:
        changed = self.state.hooks.changed if self.state.hooks is not None else None
        return (changed or {}).get(self._name(path), ("",))[0] == "absent"

    # --- running ----------------------------------------------------------------------------------

    def run(self, checkpoint: "Callable[[], object]") -> None:
        """Run the hooks, commit, tag and push, calling `checkpoint` between commands.

        Raises `BumpError` with git's reason when a command fails; `undo` then takes back what ran.
        Once the push went through, the release is done: nothing after it is checked or undone.
        """
        if self.message is None:
            return
        from quenlit import children, git_push

        state = self.state
        if state.saved_index is None:
            state.saved_index = _read_index(state.index)
        try:
            if self._hooks:
                self._run_hooks(checkpoint)
            commands = self._commands()
            if self._private is not None:
                state.private_index = self._private.path
            for command in commands:
                checkpoint()
                if command.subcommand == "push":
                    git_push.push(self._git, command.args, state, self._started)
                    return
                state.committing = state.committing or command.subcommand == "commit"
                data = command.input() if callable(command.input) else command.input
                start = time.monotonic()
                result = children.run(
                    ("git", *command.args),
                    kind="git",
                    cwd=self._git.cwd,
                    env=self._git.environment(command.index),
                    timeout=git_push.COMMIT_TIMEOUT,
                    checkpoint=checkpoint,
                    input=data,
                )
                if result is None:
                    raise BumpError(
                        f"git {command.subcommand} did not finish within {git_push.COMMIT_TIMEOUT:g} s, so it was stopped"
                    )
                if result.returncode:
                    # A signal that reached git as well is reported as the interruption it was.
                    checkpoint()
                    first, *rest = reason(result)
                    raise BumpError(f"git {command.subcommand} failed: {first}", *rest)
                progress.ran_git(command.command_line(), start)
                if command.then is not None:
                    command.then(result)
            checkpoint()
        except BaseException:
            # What a hook left running would go on changing the tree under the rollback.
            children.settle(state.children, git_push.PUSH_TIMEOUT)
            raise
        finally:
            self._remove_private_index()

    def _run_hooks(self, checkpoint: "Callable[[], object]") -> None:
        from quenlit import hooks

        snapshot = self.state.hooks
        assert snapshot is not None
        for name, real in self._bumped.items():
            try:
                with open(real, "rb") as file:
                    snapshot.bumped[name] = file.read()
            except OSError as error:
                raise BumpError(f"{name}: cannot be read before the hooks: {error.strerror}") from None
        hooks.take_snapshot(self._git, snapshot, self._status)
        # A later line of the record: after a kill, recovery takes the hooks' changes back too.
        self._note(hooks=snapshot.as_json())
        env = {name: value for name, value in self._git.env.items() if name not in HOOK_VARIABLES}
        env.update(self.variables)
        hooks.run_hooks(self._hooks, self._git.cwd, env, self._hook_timeout, checkpoint, snapshot, self._started)
        checkpoint()
        changed = hooks.find_changes(self._git, snapshot)
        hooks.refuse_mixed_changes(snapshot)
        self._joined = tuple(
            sorted(os.path.relpath(os.path.join(self._git.top, name), self._git.cwd) for name in changed)
        )

    # --- recording, for a later run after a kill ---------------------------------------------------

    def _started(self, child: "Child") -> None:
        """Name a child that can change the repository or the remote, as soon as it exists, so that a
        later run after a kill settles it before taking anything back."""
        self.state.children.append(child)
        # A power cut leaves no child running, so only a kill of this process needs the line kept.
        self._note(children=[child.as_json() for child in self.state.children], durable=False)

    def begin(self, announce: "Announce") -> None:
        """Keep the index's bytes on disk beside it, so that a later run can take the step back after a kill
        (`resume`); `announce` is given what that run needs before anything is written. Call before `run`."""
        state = self.state
        state.saved_index = _read_index(state.index)
        folder, name = os.path.split(state.index)
        state.index_backup = os.path.join(folder, f"{name}.quenlit-{os.urandom(6).hex()}.bak")
        state.index_writing = _writing_name(state.index)
        self._announce = announce
        self._announced = {
            "project": self._git.cwd,
            "message": self.message,
            "signoff": self.signoff,
            "tag_names": list(self.tag_names),
            "paths": list(self._paths),
            "head": state.head,
            "index": state.index,
            "index_backup": state.index_backup,
            "index_writing": state.index_writing,
            "index_mode": state.saved_index[1],
            "had_index": state.saved_index[0] is not None,
            "private_index": self._private.path if self._private is not None else None,
            "push": self.push,
        }
        announce(dict(self._announced))
        if state.saved_index[0] is not None:
            try:
                # git replaces its index by a rename, so a second link keeps the old bytes.
                os.link(state.index, state.index_backup)
            except OSError:
                with open(state.index_backup, "xb") as file:
                    file.write(state.saved_index[0])
                    os.fsync(file.fileno())

    def _note(self, *, durable: bool = True, **facts: object) -> None:
        """Add `facts` to the step's state, and give the record the whole state again where it keeps one;
        not `durable` for what only a kill of this process needs (see `Record.note_begun`)."""
        self._announced.update(facts)
        if self._announce is not None:
            self._announce(dict(self._announced), durable=durable)

    def _made_commit(self, _result: "subprocess.CompletedProcess[bytes]") -> None:
        # From the file git just wrote the branch to, where it keeps it so: a process would cost every release.
        commit = self._loose_ref("HEAD") or self._git.value("rev-parse", "-q", "--verify", "HEAD")
        self.state.commit = commit
        # Known by its parent, message and changes where a power cut loses the line.
        self._note(commit=commit, durable=False)
        assert self.message is not None
        # git's own shortest name would cost a process; seven digits are its least.
        progress.log.info("Committed %s %s", (commit or "")[:7], self.message.split("\n", 1)[0])

    def _made_tag(self, tag_name: str) -> "Callable[[subprocess.CompletedProcess[bytes]], None]":
        """What takes the answer of the command that makes the tag `tag_name`."""

        def made(_result: "subprocess.CompletedProcess[bytes]") -> None:
            tag = self._loose_ref(f"refs/tags/{tag_name}")
            if tag is not None:
                self.state.tags[tag_name] = tag
                # Held for the record's next line, if any (the push's); until then, recovery knows the tag by its contents.
                self._announced["tags"] = dict(self.state.tags)
            progress.log.info("Tagged %s%s", tag_name, ", signed" if self.sign else "")

        return made

    def _loose_ref(self, ref: str) -> "str | None":
        """The object `ref` (or HEAD) names, where git keeps it in a file of its own; else None."""
        state = self.state
        if state.head_file is None or state.refs is None:
            return None
        path = state.head_file if ref == "HEAD" else os.path.join(os.path.dirname(state.refs), ref)
        try:
            with open(path, "rb") as file:
                content = os.fsdecode(file.read(256)).strip()
        except OSError:
            return None
        if ref == "HEAD" and content.startswith("ref: refs/"):
            return self._loose_ref(content[len("ref: ") :])
        return content if re.fullmatch(OBJECT_NAME, content) else None

    @classmethod
    def resume(
        cls,
        project_dir: str,
        recorded: "dict[str, object]",
        announce: "Announce | None" = None,
    ) -> "GitStep":
        """The step that a killed bump of `project_dir` had begun, as `begin` described it, ready to `undo`
        and `finish`; `announce`, where given, takes its later lines as `begin`'s does. Raises BumpError for a
        description that no step of this project's began."""
        git = Git(project_dir)
        # The top folder as well: the hooks' paths start there, and the project may sit below it.
        located = git.value("rev-parse", "--show-toplevel", "--git-path", "index")
        top, _, index_path = (located or "").rpartition("\n")
        index = os.path.join(git.cwd, index_path) if top else None
        backup = recorded.get("index_backup")
        writing = recorded.get("index_writing")
        private = recorded.get("private_index")
        message = recorded.get("message")
        tags = _recorded_tags(recorded)
        objects = [recorded.get(key) for key in ("head", "commit")]
        paths = recorded.get("paths")
        if not (
            recorded.get("project") == git.cwd
            and index is not None
            and recorded.get("index") == index
            and isinstance(backup, str)
            and re.fullmatch(rf"{re.escape(index)}\.quenlit-[0-9a-f]{{12}}\.bak", backup)
            and (
                writing is None
                or isinstance(writing, str)
                and re.fullmatch(rf"{re.escape(index)}\.quenlit-[0-9a-f]{{12}}\.new", writing)
            )
            and (
                private is None
                or isinstance(private, str)
                and re.fullmatch(rf"{re.escape(os.path.dirname(index))}/quenlit-[0-9a-f]{{12}}\.index", private)
            )
            and (message is None or isinstance(message, str))
            and tags is not None
            and all(name is None or isinstance(name, str) and re.fullmatch(OBJECT_NAME, name) for name in objects)
            and isinstance(paths, list)
            and all(isinstance(path, str) for path in paths)
            and type(recorded.get("index_mode")) is int
            and type(recorded.get("signoff", False)) is bool
        ):
            raise BumpError(
                "the interrupted bump's record describes a git step that no bump of this repository began; "
                "check the record, then remove it if no bump was interrupted"
            )
        git.top = top
        assert tags is not None
        head, commit = (name if isinstance(name, str) else None for name in objects)
        state = ReleaseState(head, index)
        step = cls(git, message if isinstance(message, str) else None, tags[0], tuple(paths), (), state)
        step.signoff = recorded.get("signoff") is True
        state.index_backup = backup
        state.index_writing = writing if isinstance(writing, str) else None
        state.private_index = private if isinstance(private, str) else None
        state.commit, state.tags = commit, tags[1]
        try:
            with open(backup, "rb") as file:
                data: "bytes | None" = file.read()
        except FileNotFoundError:
            data = None  # never made, or already written back before it went
        if data is not None or not recorded.get("had_index"):
            state.saved_index = (data, int(recorded["index_mode"]) & 0o7777)  # type: ignore[call-overload]
        push = recorded.get("push")
        if isinstance(push, list) and len(push) >= 5 and all(isinstance(arg, str) for arg in push):
            step.push = push
        if recorded.get("hooks") is not None:
            from quenlit.hooks import HookSnapshot

            try:
                state.hooks = HookSnapshot.from_json(recorded["hooks"], top)
            except (ValueError, TypeError) as error:
                raise BumpError(
                    f"the interrupted bump's record holds a hooks' snapshot that no bump here took: {error}; check the "
                    "record, then remove it if no bump was interrupted"
                ) from None
        started = _recorded_children(recorded.get("children", []))
        state.committing = True
        state.resumed = True
        step._announce = announce
        step._announced = dict(recorded)
        step._settle(started)
        return step

    def _settle(self, recorded: "list[Child]") -> None:
        """Stop what the killed bump started and its record names, or that is known by its arguments:
        its git commands (by the commit's and the tag's message; a line for each would cost a sync of
        the record, on every bump) and a push a kill left unnamed. Wait for a push first."""
        from quenlit import children
        from quenlit.git_push import PUSH_TIMEOUT

        message, push = self.message, ["git", *self.push] if self.push is not None else None
        kinds = {"git": lambda argv: argv[:1] == ["git"] and _names_message(argv, message)}
        if push is not None and not any(child.kind == "push" for child in recorded):
            kinds["push"] = lambda argv: argv == push
        # Nothing is taken back, nor the remote asked, while what the bump started may still change them.
        self.state.children = recorded + children.find(self._git.cwd, kinds) if message is not None else recorded
        children.settle(self.state.children, PUSH_TIMEOUT)

    def reached_remote(self) -> bool:
        """For a step resumed after a kill: whether its push went through, so that the release stands."""
        if self.push is None:
            return False
        from quenlit.git_push import remote_holds

        return remote_holds(self._git, self.push) is True

    def finish(self) -> None:
        """Remove the index's copy that `begin` kept, and what a write of the index cut short left, once the
        step is done or undone."""
        state = self.state
        if state.index_writing is not None:
            _clear_writing(state.index_writing, f"{state.index}.lock")
        if state.index_backup is not None:
            _remove(state.index_backup)

    # --- undoing ----------------------------------------------------------------------------------

    def undo(self) -> None:
        """Take back what `run` did, however far it got, and nothing else: the commit only while HEAD is the
        bump's (its parent, message and contents), each tag only while it is the bump's on that commit, the
        index only while HEAD is back where the bump began; of a step that only tagged, its tags alone. Doing
        it again changes nothing.

        Raises `BumpError` naming what could not be taken back, and what was left because it moved on since.
        """
        state = self.state
        if (state.saved_index is None and not state.resumed) or state.pushed:
            return
        problems: list[str] = []
        left = False
        try:
            current, kept, tags, foreign = self._find_the_bump()
            if kept is not None:
                problems.extend(self._left(current, kept, tags, foreign))
                left = True
            else:
                self._delete_tags(tags, problems)
                # A step that only tagged never moved HEAD nor wrote the index: what they hold now is not its.
                back = not self._tag_only and (current == state.head or self._move_back(current, problems))
                if state.hooks is not None:
                    from quenlit import hooks

                    # Once HEAD is back, git's status shows what the hooks changed even where the commit took it in.
                    hooks.take_back(self._git, state.hooks, problems)
                if back and state.saved_index is not None:
                    _restore_index(state.index, *state.saved_index, self._writing(), problems)
        finally:
            self._remove_private_index()
        if problems:
            raise BumpError(*problems, left=left)

    def _find_the_bump(self) -> "tuple[str | None, str | None, list[tuple[str, str, str]], list[str]]":
        """HEAD's commit now; why it is to be kept, if it is ("moved" on to a commit that is neither the
        bump's nor where the bump began, or "tagged" by someone else since); each of the bump's tags, with
        its object and the bump's commit it points at, while it does; and the tags of the bump's names that
        someone else put on its commit."""
        state = self.state
        refs = [f"refs/tags/{tag_name}" for tag_name in self.tag_names]
        found = read_objects(self._git, ["HEAD", *(name for ref in refs for name in (ref, f"{ref}^{{commit}}"))])
        head = found["HEAD"]
        current = head[0] if head is not None else None
        # Each tag of the bump's names that there is, with the commit it points at.
        existing = []
        for tag_name, ref in zip(self.tag_names, refs, strict=True):
            tag, tagged = found[ref], found[f"{ref}^{{commit}}"]
            if tag is not None and tagged is not None:
                existing.append((tag_name, tag, tagged))
        if self._tag_only:
            # Its tags are on the commit the bump began at; HEAD, wherever it is now, is none of the step's.
            tags = [
                (tag_name, tag[0], tagged[0])
                for tag_name, tag, tagged in existing
                if tagged[0] == state.head and self._is_bump_tag(tag_name, *tag, tagged[0])
            ]
            return current, None, tags, []
        ours = current != state.head and head is not None and self._is_bump_commit(*head)
        tags, foreign = [], []
        for tag_name, tag, tagged in existing:
            if self._is_bump_tag(tag_name, *tag, tagged[0]) and (
                (ours and tagged[0] == current)
                or (tagged[0] == state.commit if state.commit is not None else self._is_bump_commit(*tagged))
            ):
                tags.append((tag_name, tag[0], tagged[0]))
            elif ours and tagged[0] == current:
                foreign.append(tag_name)
        if foreign:
            return current, "tagged", tags, foreign  # a release of someone else's now
        return current, "moved" if current != state.head and not ours else None, tags, []

    def _is_bump_commit(self, name: str, kind: str, content: bytes) -> bool:
        state = self.state
        header, _, message = content.partition(b"\n\n")
        parents = [line[len(b"parent ") :].decode() for line in header.split(b"\n") if line.startswith(b"parent ")]
        if kind != "commit" or parents != [state.head] * (state.head is not None) or self.message is None:
            return False
        if not self._carries_bump_message(header, message):
            return False
        if state.commit is not None:
            return name == state.commit
        # Made before its name reached the record (a kill just then, or a failed commit that moved HEAD
        # all the same): the bump's commit changes nothing but the bump's files, or the hooks' too.
        return state.committing and (state.hooks is not None or self._changes_only_the_bump(name))

    def _carries_bump_message(self, header: bytes, message: bytes) -> bool:
        expected = os.fsencode(self.message or "")
        if not self.signoff:
            return message == expected
        # git adds the committer's trailer after the message: past a blank line unless the message
        # ends in trailers already, and not at all where its last line is that very trailer.
        committer = next((line for line in header.split(b"\n") if line.startswith(b"committer ")), b"")
        trailer = b"Signed-off-by: " + committer[len(b"committer ") :].rsplit(b" ", 2)[0] + b"\n"
        added = message[len(expected) :] if message.startswith(expected) else None
        return added in (trailer, b"\n" + trailer) or (added == b"" and expected.endswith(b"\n" + trailer))

    def _changes_only_the_bump(self, commit: str) -> bool:
        listed = self._git("diff-tree", "--no-commit-id", "--root", "-r", "-z", "--name-only", "--no-renames", commit)
        changed = set(os.fsdecode(listed.stdout).split("\0")) - {""}
        return not listed.returncode and changed <= {self._name(path) for path in self._paths}

    def _is_bump_tag(self, tag_name: str, name: str, kind: str, content: bytes, tagged: str) -> bool:
        header, _, body = content.partition(b"\n\n")
        fields = dict(line.split(b" ", 1) for line in header.split(b"\n") if b" " in line)
        made = self.state.tags.get(tag_name)
        return (
            kind == "tag"
            and (made is None or name == made)
            and fields.get(b"object") == tagged.encode()
            and fields.get(b"tag") == os.fsencode(tag_name)
            # A signature follows the message.
            and body.startswith(os.fsencode(self.message or ""))
        )

    def _left(
        self, current: "str | None", kept: str, tags: "list[tuple[str, str, str]]", foreign: "list[str]"
    ) -> "list[str]":
        """What undo leaves when HEAD is to be kept, a line for each, with what the user can do."""
        state = self.state
        began = state.head[:12] if state.head is not None else "an unborn branch"
        if current is None:
            lines = [f"HEAD: names no commit now, though the bump began on {began}; it was left as it is"]
        elif kept == "tagged":
            lines = [
                f"HEAD: the bump's commit {current[:12]} was left in place, since "
                f"{'a ' if len(foreign) == 1 else ''}{_tags(foreign)} the bump did not make "
                f"point{'s' if len(foreign) == 1 else ''} at it; check them with git log, and take back yourself "
                "what should not stay"
            ]
        elif current == state.commit:
            lines = [
                f"HEAD: another commit came before the bump's {current[:12]}, which was left in place; check them "
                "with git log, and take back yourself what should not stay"
            ]
        else:
            lines = [
                f"HEAD: moved to {current[:12]}, a commit the bump did not make (a hook's, or one made by hand), "
                f"which was left in place; the bump began on {began}: check it with git log, and take back yourself "
                "what should not stay"
            ]
        if state.hooks is not None and state.hooks.started:
            lines.append("before_commit: what the hooks changed was left as it is, beside that commit")
        if tags:
            names = [tag_name for tag_name, _, _ in tags]
            lines.append(
                f"{_tags(names)}: left on the bump's commit {tags[0][2][:12]}; git tag -d {' '.join(names)} "
                f"deletes {'them' if len(names) > 1 else 'it'}"
            )
        if state.saved_index is not None and _read_index(state.index)[0] != state.saved_index[0]:
            line = f"{state.index}: git's index was left as it is, with HEAD"
            if state.index_backup is not None and os.path.exists(state.index_backup):
                line += (
                    f"; what it held before the bump is in {state.index_backup}, to be removed once you have checked it"
                )
                state.index_backup = None  # the user's now: finish leaves it
            lines.append(line)
        return lines

    def _writing(self) -> str:
        """The name the index is written back under first: the one `begin` recorded, else a new one, given
        to the record (where there is one) before it is made."""
        if self.state.index_writing is None:
            self.state.index_writing = _writing_name(self.state.index)
            self._note(index_writing=self.state.index_writing)
        return self.state.index_writing

    def _remove_private_index(self) -> None:
        private = self.state.private_index
        if private is not None:
            for leftover in (private, f"{private}.lock"):
                _remove(leftover)
            self.state.private_index = None

    def _move_back(self, commit: "str | None", problems: "list[str]") -> bool:
        head = self.state.head
        # Through HEAD, so that the branch it names moves (or goes again after a first commit).
        back = ["-d", "HEAD", str(commit)] if head is None else ["HEAD", head, str(commit)]
        moved = self._git("update-ref", "-m", "quenlit: undo the bump", *back)
        if moved.returncode:
            problems.append(f"HEAD: could not be put back: {reason(moved)[0]}")
        return not moved.returncode

    def _delete_tags(self, tags: "list[tuple[str, str, str]]", problems: "list[str]") -> None:
        """Delete the bump's tags, each only while it is still the object found, in one transaction."""
        if not tags:
            return
        deletions = "".join(f"delete refs/tags/{tag_name}\0{tag}\0" for tag_name, tag, _ in tags)
        deleted = self._git("update-ref", "--stdin", "-z", input=deletions.encode())
        if deleted.returncode:
            names = [tag_name for tag_name, _, _ in tags]
            problems.append(f"{_tags(names)}: could not be deleted: {reason(deleted)[0]}")


def read_objects(git: Git, names: "list[str]") -> "dict[str, tuple[str, str, bytes] | None]":
    """Each named object's name, type and content, in one `cat-file --batch`; None for one there is not."""
    result = git("cat-file", "--batch", input="".join(f"{name}\n" for name in names).encode())
    if result.returncode:
        raise BumpError(f"git cat-file failed: {reason(result)[0]}")
    found: "dict[str, tuple[str, str, bytes] | None]" = {}
    output, at = result.stdout, 0
    for name in names:
        end = output.index(b"\n", at)
        fields = output[at:end].split(b" ")
        at = end + 1
        if len(fields) != 3:
            found[name] = None  # missing, or ambiguous
            continue
        size = int(fields[2])
        found[name] = (os.fsdecode(fields[0]), os.fsdecode(fields[1]), output[at : at + size])
        at += size + 1
    return found


def _recorded_tags(recorded: "dict[str, object]") -> "tuple[tuple[str, ...], dict[str, str]] | None":
    """The tags a recorded step was to make, and the objects of those it named once made, as `begin` and
    `_made_tag` record them, or as a step that made one tag at most did (`tag_name`, `tag`); None for
    anything else."""
    if "tag_names" in recorded:
        names, made = recorded["tag_names"], recorded.get("tags", {})
    else:
        name, tag = recorded.get("tag_name"), recorded.get("tag")
        names = [] if name is None else [name]
        made = {} if tag is None else {name: tag}
    if not (
        isinstance(names, list)
        # Each a name git could have made a tag of: nothing that would be read as more than one name.
        and all(isinstance(name, str) and re.fullmatch(r"[^\x00-\x20\x7f~^:?*\[\\]+", name) for name in names)
        and len(set(names)) == len(names)
        and isinstance(made, dict)
        and all(name in names and isinstance(tag, str) and re.fullmatch(OBJECT_NAME, tag) for name, tag in made.items())
    ):
        return None
    return tuple(names), made


def _names_message(argv: "list[str]", message: "str | None") -> bool:
    """Whether a git command's arguments give `message` as the commit's or the tag's, as ours do."""
    return any(option == "--message" and value == message for option, value in zip(argv, argv[1:], strict=False))


def _recorded_children(recorded: object) -> "list[Child]":
    from quenlit.children import Child

    try:
        if not isinstance(recorded, list):
            raise ValueError("not a list")
        return [Child.from_json(child) for child in recorded]
    except ValueError as error:
        raise BumpError(
            f"the interrupted bump's record names its processes as no bump does ({error}); check the record, then "
            "remove it if no bump was interrupted"
        ) from None


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _writing_name(index: str) -> str:
    return f"{index}.quenlit-{os.urandom(6).hex()}.new"


def _read_index(index: str) -> "tuple[bytes | None, int]":
    try:
        with open(index, "rb") as file:
            return file.read(), os.fstat(file.fileno()).st_mode & 0o7777
    except FileNotFoundError:
        return None, 0o666
    except OSError as error:
        raise BumpError(f"{index}: cannot read git's index: {error.strerror}") from error


def _clear_writing(writing: str, lock: str) -> None:
    """Remove what a write of the index that a kill cut short left: the file written, and git's lock on
    the index where it is that file (another git's lock is another file, and stays)."""
    try:
        written = os.lstat(writing)
    except FileNotFoundError:
        return
    try:
        held = os.lstat(lock)
    except FileNotFoundError:
        pass
    else:
        if os.path.samestat(held, written) and held.st_uid == os.geteuid():
            os.unlink(lock)
    os.unlink(writing)


def _restore_index(index: str, data: "bytes | None", mode: int, writing: str, problems: "list[str]") -> None:
    """Put the index back as `data` (None: no index), under git's own lock on it: written to `writing`
    first, which then takes the lock's name as a second link, so that a lock left by a kill is known to
    be ours by its inode."""
    lock = f"{index}.lock"
    try:
        _clear_writing(writing, lock)
    except OSError as error:
        problems.append(f"{index}: not restored, since {writing} cannot be removed: {error.strerror}")
        return
    try:
        with open(index, "rb") as file:
            if file.read() == data:
                return
    except FileNotFoundError:
        if data is None:
            return
    except OSError:
        pass  # writing it back reports what is wrong
    try:
        descriptor = os.open(writing, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as error:
        problems.append(f"{index}: not restored: {error.strerror}")
        return
    try:
        with open(descriptor, "wb") as file:
            if data is not None:
                os.fchmod(file.fileno(), mode)
                file.write(data)
        try:
            os.link(writing, lock)
        except FileExistsError:
            problems.append(f"{index}: not restored, since {lock} exists (is another git command running?)")
            return
        try:
            if data is None:
                os.unlink(index)
                os.unlink(lock)
            else:
                os.replace(lock, index)
        except OSError:
            _remove(lock)
            raise
    except OSError as error:
        problems.append(f"{index}: not restored: {error.strerror}")
    finally:
        _remove(writing)
