"""The commit of a bump whose changed files have uncommitted edits, built in a private index.

The private index (`GIT_INDEX_FILE`) is read from HEAD with `read-tree --reset`, which keeps the
user's index's stat data where the entries agree, so that `git commit` need not hash every
tracked file again. It gets HEAD's copy of each such file with the bump applied (by the same
rules as the work tree's), and the other changed files from the work tree; `git commit` on it
runs the user's hooks and signing settings as always. The user's index then gets, for those
paths, what it had staged with the bump applied, or the commit's copy where nothing was staged.

One layer above the runner (`quenlit.git.runner`), the only part of git it imports; the step
(`quenlit.git.step`) uses it.
"""

import os

from quenlit.git.runner import LITERAL, GitCommand, read_objects

TYPE_CHECKING = False
if TYPE_CHECKING:
    import subprocess
    from collections.abc import Callable

    from quenlit.git.runner import Git

    # Given each copy to bump (real path to bytes): the copies bumped, and why any could not be.
    CopyBumper = Callable[[dict[str, bytes]], tuple[dict[str, bytes], dict[str, str]]]


class _IndexEntry:
    """A blob the commit or the user's index gets that is in no file: a copy with the bump applied."""

    __slots__ = ("path", "mode", "data", "name")

    def __init__(self, path: str, mode: str, data: bytes) -> None:
        self.path = path  # from the repository's top
        self.mode = mode
        self.data = data
        self.name: "str | None" = None  # the object's, once written

    def written(self, result: "subprocess.CompletedProcess[bytes]") -> None:
        self.name = os.fsdecode(result.stdout).strip()


def _index_info(entries: "list[_IndexEntry]") -> "Callable[[], bytes]":
    """What `update-index -z --index-info` reads to set these entries, once their objects are written."""
    return lambda: "".join(f"{entry.mode} {entry.name}\t{entry.path}\0" for entry in entries).encode()


class PrivateIndex:
    """The private index at `path`, and the blobs it and the user's index get."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.entries: list[_IndexEntry] = []  # what the commit gets, by HEAD's copy
        self.names: set[str] = set()
        self.staged: list[_IndexEntry] = []  # what the user's index gets

    def plan(
        self, git: "Git", dirty: "dict[str, tuple[str, str]]", bump_copies: "CopyBumper", problems: "list[str]"
    ) -> bool:
        """Read HEAD's and the index's copies of the changed files with uncommitted edits (by name
        from the top: the path from the project folder, the real path), and bump them: the commit
        gets HEAD's, the user's index the staged one. False when a copy cannot take the bump."""
        head_tree, index = git.side_by_side(
            [
                (LITERAL, "ls-tree", "-z", "--full-tree", "HEAD", "--", *dirty),
                (LITERAL, "ls-files", "-z", "--stage", "--full-name", "--", *(path for path, _ in dirty.values())),
            ]
        )
        committed = _entries(head_tree.stdout, ls_tree=True)
        staged = _entries(index.stdout, ls_tree=False)
        names = [name for name in dirty if name in committed]  # the others go in from the work tree
        real = {name: real_path for name, (_, real_path) in dirty.items() if name in committed}
        blobs = _read_blobs(
            git,
            {committed[name].object_name for name in names}
            | {staged[name].object_name for name in names if name in staged},
        )

        def bump(objects: "dict[str, str]", refusal: str) -> "dict[str, bytes]":
            """Each named file's copy (by its object) with the bump applied; `refusal` for one that cannot take it."""
            bumped, why = bump_copies({real[name]: blobs[object_name] for name, object_name in objects.items()})
            problems.extend(f"{name}: {refusal.format(why=why[real[name]])}" for name in objects if real[name] in why)
            return {name: bumped[real[name]] for name in objects if real[name] in bumped}

        head_copies = bump(
            {name: committed[name].object_name for name in names},
            "HEAD's copy cannot take the bump ({why}); the text it needs is only in an uncommitted edit: commit "
            "that edit first, or bump without it",
        )
        restaged = [
            name for name in names if name in staged and staged[name].object_name != committed[name].object_name
        ]
        index_copies = bump(
            {name: staged[name].object_name for name in restaged},
            "its staged copy cannot take the bump ({why}); stage the whole file or unstage it first",
        )
        if problems:
            return False
        private = {name: _IndexEntry(name, committed[name].mode, head_copies[name]) for name in names}
        self.entries = list(private.values())
        self.names = set(private)
        # Staged as HEAD's copy: the user's index gets the commit's.
        self.staged = [
            _IndexEntry(name, staged[name].mode, index_copies[name]) if name in restaged else private[name]
            for name in names
            if name in staged
        ]
        return True

    def commands(
        self,
        commit_options: "tuple[str, ...]",
        from_tree: "tuple[str, ...]",
        committed: "Callable[[subprocess.CompletedProcess[bytes]], None]",
    ) -> "list[GitCommand]":
        """Build the commit in the private index read from HEAD: the bumped copies of HEAD's files
        where the user has edits, the files `from_tree` (paths from the project folder) as they are
        in the work tree, committed with `commit_options` (the message among them); then give the user's
        index the same. `committed` is told once the commit is made."""
        private = self.path
        hashed = [*self.entries, *(entry for entry in self.staged if entry not in self.entries)]
        commands = [GitCommand("read-tree", "--reset", f"--index-output={private}", "HEAD")]
        commands += [
            GitCommand("hash-object", "-w", "--no-filters", "--stdin", input=entry.data, then=entry.written)
            for entry in hashed
        ]
        commands.append(
            GitCommand("update-index", "-z", "--index-info", index=private, input=_index_info(self.entries))
        )
        if from_tree:
            commands.append(GitCommand("add", "--", *from_tree, literal_paths=True, index=private))
        commands.append(GitCommand("commit", *commit_options, index=private, then=committed))
        if self.staged:
            commands.append(GitCommand("update-index", "-z", "--index-info", input=_index_info(self.staged)))
        if from_tree:
            commands.append(GitCommand("add", "--", *from_tree, literal_paths=True))
        return commands


class _Listed:
    """A file as `ls-tree` or `ls-files --stage` lists it: its mode and its object's name."""

    __slots__ = ("mode", "object_name")

    def __init__(self, mode: str, object_name: str) -> None:
        self.mode = mode
        self.object_name = object_name


def _entries(output: bytes, *, ls_tree: bool) -> "dict[str, _Listed]":
    """Each path listed by `ls-tree -z` or `ls-files --stage -z`."""
    entries = {}
    for line in os.fsdecode(output).split("\0"):
        if line:
            info, path = line.split("\t", 1)
            if ls_tree:
                mode, _type, object_name = info.split(" ")
            else:
                mode, object_name, _stage = info.split(" ")
            entries[path] = _Listed(mode, object_name)
    return entries


def _read_blobs(git: "Git", names: "set[str]") -> "dict[str, bytes]":
    """The content of each object named, in one `cat-file --batch`."""
    return {name: found[2] for name, found in read_objects(git, sorted(names)).items() if found is not None}
