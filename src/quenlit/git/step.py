"""The step that commits, tags and pushes a bump, and undoes it: the layer over the runner
(`quenlit.git.runner`), the hooks, the private index and the push, and under the checks.

`quenlit.git.checks.prepare` checks everything git needs before the bump writes a file, and its
result builds a `GitStep`, whole, from the copies the plan bumped for it. The transaction replaces the files, calls `GitStep.run`, and calls
`GitStep.undo` when anything fails or a signal arrives. The repository in each state of a step:

- prepared: unchanged; `undo` does nothing. `prepare` has read where HEAD is, and, for a changed
  file with uncommitted edits, HEAD's copy and the staged one, which the step got with the bump applied.
- running: `run` saved the index before its first command; then the hooks run, and each git
  command changes one thing (an object, the index, the branch, a tag, the remote), which git makes
  atomically. Everything `undo` needs is in the step's `GitState`, in plain values.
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
private index instead (`quenlit.git.index`).

A tag is made only with the bump's commit: on the commit before the bump it would give the new
version's name to files that still carry the old one. The one exception is a bump that changes no
file, as where the version is read from the tags themselves (`quenlit.project.vcs`): its tag names the commit
HEAD was on when the bump read the tags, and no commit is made. HEAD and the index were never the
step's then, so `undo` deletes the tag it made and touches nothing else.
"""

import os
import re
import time

from quenlit import files, progress
from quenlit.errors import BumpError, listed
from quenlit.git.runner import OBJECT_NAME, Git, GitCommand, read_objects, reason
from quenlit.git.settings import DEFAULT_HOOK_TIMEOUT
from quenlit.git.state import GitState

TYPE_CHECKING = False
if TYPE_CHECKING:
    import subprocess
    from collections.abc import Callable, Sequence

    from quenlit.git.children import Child
    from quenlit.git.index import PrivateIndex

    # Given the step's whole state, and `durable=False` for a line only a kill needs: adds it to the record.
    Announce = Callable[..., object]

# What the hooks are told of the release; never inherited from the environment quenlit runs in.
HOOK_VARIABLES = ("QUENLIT_CURRENT_VERSION", "QUENLIT_NEW_VERSION", "QUENLIT_RELEASES")


def _tags(names: "Sequence[str]") -> str:
    """`tag v1.3.0`, or `tags core-v1.3.0 and plugin-v2.1.0`, as a line of undo's begins."""
    return f"tag{'s' if len(names) > 1 else ''} {listed(names)}"


class HookPlan:
    """The before_commit hooks a step runs: each one's arguments, the time each may take, git's
    status before them, and the files the bump writes (a name from the repository's top to its real path)."""

    __slots__ = ("commands", "timeout", "status", "bumped")

    def __init__(
        self, commands: "list[list[str]]", timeout: float, status: "dict[str, str]", bumped: "dict[str, str]"
    ) -> None:
        self.commands = commands
        self.timeout = timeout
        self.status = status
        self.bumped = bumped


class GitStep:
    """The commit, tags and push of one bump: `commands` to show, `run` to make them, `undo` to take them back.
    `tag_names` holds a tag for each project the bump releases (none where it does not tag); `push` the
    push's arguments; `variables` the hooks' environment, beside git's; `private` the index the commit
    is built in, where a changed file has uncommitted edits."""

    def __init__(
        self,
        git: Git,
        message: "str | None" = None,
        tag_names: "tuple[str, ...]" = (),
        paths: "tuple[str, ...]" = (),
        untracked: "tuple[str, ...]" = (),
        state: "GitState | None" = None,
        *,
        sign: bool = False,
        signoff: bool = False,
        push: "list[str] | None" = None,
        variables: "dict[str, str] | None" = None,
        hooks: "HookPlan | None" = None,
        private: "PrivateIndex | None" = None,
    ) -> None:
        self._git = git
        self.message = message
        self.tag_names = tag_names
        self._paths = paths
        self._untracked = untracked
        self.state = state or GitState(None, "")
        self.variables = variables or {}
        self.sign = sign
        self.signoff = signoff  # the commit carries its committer's Signed-off-by trailer
        self.push = push
        self._hooks = hooks.commands if hooks is not None else []
        self._hook_timeout = hooks.timeout if hooks is not None else DEFAULT_HOOK_TIMEOUT
        self._status = hooks.status if hooks is not None else {}
        self._bumped = hooks.bumped if hooks is not None else {}
        if hooks is not None:
            from quenlit.git.hooks import HookSnapshot

            self.state.hooks = HookSnapshot(git.top, self.state.head, {}, set())
        self._private = private
        self._joined: tuple[str, ...] = ()  # what the hooks changed, from the project folder
        # What `begin` told the record, and how; the hooks add their snapshot to it.
        self._announce: "Announce | None" = None
        self._announced: dict[str, object] = {}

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
        from quenlit.git import children
        from quenlit.git import push as git_push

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
        from quenlit.git import hooks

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
        folder_path, name = os.path.split(state.index)
        state.index_backup = os.path.join(folder_path, files.sibling_name(name, "bak"))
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
            backup = os.path.basename(state.index_backup)
            folder = files.open_folder(folder_path)
            try:
                # git replaces its index by a rename, so a second link keeps the old bytes.
                files.link_new(folder, name, backup)
            except OSError:
                files.write_new(folder, backup, state.saved_index[0], None, display_name=None)
            finally:
                os.close(folder)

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
            and _beside(index, backup, "bak")
            and (writing is None or isinstance(writing, str) and _beside(index, writing, "tmp"))
            and (private is None or isinstance(private, str) and _beside(index, private, "tmp"))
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
        state = GitState(head, index)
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
        if not (isinstance(push, list) and len(push) >= 5 and all(isinstance(arg, str) for arg in push)):
            push = None
        if recorded.get("hooks") is not None:
            from quenlit.git.hooks import HookSnapshot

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
        step = cls(
            git,
            message if isinstance(message, str) else None,
            tags[0],
            tuple(paths),
            (),
            state,
            signoff=recorded.get("signoff") is True,
            push=push,
        )
        step._announce = announce
        step._announced = dict(recorded)
        step._settle(started)
        return step

    def _settle(self, recorded: "list[Child]") -> None:
        """Stop what the killed bump started and its record names, or that is known by its arguments:
        its git commands (by the commit's and the tag's message; a line for each would cost a sync of
        the record, on every bump) and a push a kill left unnamed. Wait for a push first."""
        from quenlit.git import children
        from quenlit.git.push import PUSH_TIMEOUT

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
        from quenlit.git.push import remote_holds

        return remote_holds(self._git, self.push) is True

    def finish(self) -> None:
        """Remove the index's copy that `begin` kept, and what a write of the index cut short left, once the
        step is done or undone."""
        state = self.state
        if state.index_writing is None and state.index_backup is None:
            return
        folder = files.open_folder(os.path.dirname(state.index))
        try:
            if state.index_writing is not None:
                _clear_writing(folder, os.path.basename(state.index), os.path.basename(state.index_writing))
            if state.index_backup is not None:
                _remove(os.path.basename(state.index_backup), folder)
        finally:
            os.close(folder)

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
                    from quenlit.git import hooks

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
    from quenlit.git.children import Child

    try:
        if not isinstance(recorded, list):
            raise ValueError("not a list")
        return [Child.from_json(child) for child in recorded]
    except ValueError as error:
        raise BumpError(
            f"the interrupted bump's record names its processes as no bump does ({error}); check the record, then "
            "remove it if no bump was interrupted"
        ) from None


def _remove(path: str, folder: "int | None" = None) -> None:
    try:
        os.unlink(path, dir_fd=folder)
    except FileNotFoundError:
        pass


def _writing_name(index: str) -> str:
    folder_path, name = os.path.split(index)
    return os.path.join(folder_path, files.sibling_name(name, "tmp"))


def _beside(index: str, path: str, kind: str) -> bool:
    """Whether `path` is a name of ours of that kind beside git's index, as `files.sibling_name` gives."""
    folder_path, name = os.path.split(index)
    return os.path.dirname(path) == folder_path and files.is_sibling(os.path.basename(path), name, kind)


def _read_index(index: str) -> "tuple[bytes | None, int]":
    try:
        with open(index, "rb") as file:
            return file.read(), os.fstat(file.fileno()).st_mode & 0o7777
    except FileNotFoundError:
        return None, 0o666
    except OSError as error:
        raise BumpError(f"{index}: cannot read git's index: {error.strerror}") from error


def _lock_of(name: str) -> str:
    """git's own lock on the file `name`. The name is git's, outside our pattern: a lock of ours must
    be the one every git command waits on."""
    return f"{name}.lock"


def _clear_writing(folder: int, index: str, writing: str) -> None:
    """Remove what a write of the index `index` that a kill cut short left in `folder`, the index's: the
    file written, and git's lock on the index where it is that file (another git's lock is another file,
    and stays)."""
    lock = _lock_of(index)
    try:
        written = os.lstat(writing, dir_fd=folder)
    except FileNotFoundError:
        return
    try:
        held = os.lstat(lock, dir_fd=folder)
    except FileNotFoundError:
        pass
    else:
        if os.path.samestat(held, written) and held.st_uid == os.geteuid():
            os.unlink(lock, dir_fd=folder)
    os.unlink(writing, dir_fd=folder)


def _restore_index(index: str, data: "bytes | None", mode: int, writing: str, problems: "list[str]") -> None:
    """Put the index back as `data` (None: no index), under git's own lock on it: written to `writing`
    first, which then takes the lock's name as a second link, so that a lock left by a kill is known to
    be ours by its inode."""
    try:
        folder = files.open_folder(os.path.dirname(index))
    except OSError as error:
        problems.append(f"{index}: not restored: {error.strerror}")
        return
    try:
        _restore_index_in(folder, index, data, mode, writing, problems)
    finally:
        os.close(folder)


def _restore_index_in(
    folder: int, index: str, data: "bytes | None", mode: int, writing: str, problems: "list[str]"
) -> None:
    name, written = os.path.basename(index), os.path.basename(writing)
    lock = _lock_of(name)
    try:
        _clear_writing(folder, name, written)
    except OSError as error:
        problems.append(f"{index}: not restored, since {writing} cannot be removed: {error.strerror}")
        return
    try:
        current: "bytes | None" = files.read_regular(name, folder)[1]
    except FileNotFoundError:
        if data is None:
            return
        current = None
    except (OSError, ValueError):
        current = None  # writing it back reports what is wrong
    if current is not None and current == data:
        return
    try:
        files.write_new(
            folder, written, data or b"", None, display_name=None, sync=False, mode=None if data is None else mode
        )
    except OSError as error:
        problems.append(f"{index}: not restored: {error.strerror}")
        return
    try:
        try:
            files.link_new(folder, written, lock)
        except FileExistsError:
            problems.append(f"{index}: not restored, since {_lock_of(index)} exists (is another git command running?)")
            return
        try:
            if data is None:
                os.unlink(name, dir_fd=folder)
                os.unlink(lock, dir_fd=folder)
            else:
                os.replace(lock, name, src_dir_fd=folder, dst_dir_fd=folder)
        except OSError:
            files.remove_quietly(folder, lock)
            raise
    except OSError as error:
        problems.append(f"{index}: not restored: {error.strerror}")
    finally:
        files.remove_quietly(folder, written)
