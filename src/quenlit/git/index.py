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

from quenlit import files
from quenlit.errors import BumpError
from quenlit.git.runner import LITERAL, GitCommand, read_objects

TYPE_CHECKING = False
if TYPE_CHECKING:
    import subprocess
    from collections.abc import Callable

    from quenlit.git.runner import Git

    # A group of copies with the bump applied, by real path, and why any could not take it.
    Replayed = tuple[dict[str, bytes], dict[str, str]]

# The groups of copies the plan bumps, each replayed alone, since a file may have one in each.
HEAD_COPIES = "HEAD"
STAGED_COPIES = "staged"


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


class DirtyCopies:
    """HEAD's and the user's index's copies of the changed files with uncommitted edits, read before
    the bump writes a file: what the plan is to bump (`copies`), and the private index built from
    what it gives back (`private_index`)."""

    __slots__ = ("_index", "_real", "_committed", "_staged", "_restaged", "_blobs")

    def __init__(self, git: "Git", index: str, dirty: "dict[str, tuple[str, str]]") -> None:
        """Read the copies of the `dirty` files (by name from the top: the path from the project
        folder, the real path), for a private index beside the user's `index`."""
        head_tree, listed = git.side_by_side(
            [
                (LITERAL, "ls-tree", "-z", "--full-tree", "HEAD", "--", *dirty),
                (LITERAL, "ls-files", "-z", "--stage", "--full-name", "--", *(path for path, _ in dirty.values())),
            ]
        )
        self._index = index
        committed = self._committed = _entries(head_tree.stdout, ls_tree=True)
        staged = self._staged = _entries(listed.stdout, ls_tree=False)
        # The others go in from the work tree.
        self._real = {name: real_path for name, (_, real_path) in dirty.items() if name in committed}
        self._restaged = [
            name for name in self._real if name in staged and staged[name].object_name != committed[name].object_name
        ]
        self._blobs = _read_blobs(
            git,
            {committed[name].object_name for name in self._real}
            | {staged[name].object_name for name in self._restaged},
        )

    @property
    def copies(self) -> "dict[str, dict[str, bytes]]":
        """The copies to bump, by real path, in groups (`HEAD_COPIES`, `STAGED_COPIES`) that each
        take the bump alone; a group with none left out."""
        groups = {
            HEAD_COPIES: {real: self._blobs[self._committed[name].object_name] for name, real in self._real.items()},
            STAGED_COPIES: {self._real[name]: self._blobs[self._staged[name].object_name] for name in self._restaged},
        }
        return {group: copies for group, copies in groups.items() if copies}

    def private_index(self, bumped: "dict[str, Replayed] | None") -> "PrivateIndex":
        """The private index that gets `bumped`: each group of `copies` with the bump applied, or None
        where the plan could not apply it. BumpError where the copies cannot take the bump."""
        if bumped is None:
            raise BumpError("uncommitted edits in the changed files, and no way to bump their committed copies")
        problems: list[str] = []

        def take(group: str, names: "list[str]", refusal: str) -> "dict[str, bytes]":
            """Each named file's copy of `group` with the bump applied; `refusal` for one that cannot take it."""
            copies, why = bumped.get(group, ({}, {}))
            real = self._real
            problems.extend(f"{name}: {refusal.format(why=why[real[name]])}" for name in names if real[name] in why)
            return {name: copies[real[name]] for name in names if real[name] in copies}

        names = list(self._real)
        head_copies = take(
            HEAD_COPIES,
            names,
            "HEAD's copy cannot take the bump ({why}); the text it needs is only in an uncommitted edit: commit "
            "that edit first, or bump without it",
        )
        index_copies = take(
            STAGED_COPIES,
            self._restaged,
            "its staged copy cannot take the bump ({why}); stage the whole file or unstage it first",
        )
        if problems:
            raise BumpError(*problems)
        private = {name: _IndexEntry(name, self._committed[name].mode, head_copies[name]) for name in names}
        # Staged as HEAD's copy: the user's index gets the commit's.
        staged = [
            _IndexEntry(name, self._staged[name].mode, index_copies[name]) if name in self._restaged else private[name]
            for name in names
            if name in self._staged
        ]
        folder_path, index_name = os.path.split(self._index)
        path = os.path.join(folder_path, files.sibling_name(index_name, "tmp"))
        return PrivateIndex(path, list(private.values()), staged)


class PrivateIndex:
    """The private index at `path`, and the blobs it (`entries`, by HEAD's copy) and the user's index
    (`staged`) get."""

    def __init__(self, path: str, entries: "list[_IndexEntry]", staged: "list[_IndexEntry]") -> None:
        self.path = path
        self.entries = entries
        self.names = {entry.path for entry in entries}
        self.staged = staged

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
