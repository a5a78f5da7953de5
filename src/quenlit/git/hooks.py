"""The project's before_commit hooks: run them between the bump's writes and its commit, find what
they changed, and take it back when the release fails.

What a hook may touch is not known in advance, so `snapshot` records, before the first hook, every
file git reports as changed or untracked: its metadata, and its bytes stored as a git object
(symbolic links by their target). After the hooks, git's status again, compared with the snapshot,
tells what they changed: a path new to the status was clean (its committed copy is its original)
or did not exist; a path in both with other metadata, or gone from the status, was changed.
Ignored files are in neither status, so build output is left alone.

`HookSnapshot` holds plain values only (paths, object names, permission bits), so that a record
can keep it and recovery after a kill can take the hooks' changes back in the same way. Read back
from a record, it is evidence, not an instruction: only a snapshot of this repository's top, every
path inside it with no symbolic link on its way, is acted on.

One layer above the runner (`quenlit.git.runner`), the only part of git it imports; the step
(`quenlit.git.step`) uses it.
"""

import errno
import os
import stat

from quenlit import files
from quenlit.errors import BumpError
from quenlit.git.runner import LITERAL, read_status, reason, status_query

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    from quenlit.git.children import Child
    from quenlit.git.runner import Git


class HookSnapshot:
    """The work tree as the hooks found it, and what they changed in it.

    `before` maps a path (from the repository's top) to its original: ("blob", object, mode),
    ("link", target) or ("absent",), with its metadata in `signatures`. `bumped` are the files the
    bump wrote, which the transaction restores itself; `uncommitted` those that held the user's
    own changes. `changed` maps each path the hooks changed to its original, ("head",) standing for
    the copy in the commit `head`.
    """

    def __init__(self, top: str, head: "str | None", bumped: "dict[str, bytes]", uncommitted: "set[str]") -> None:
        self.top = top
        self.head = head
        self.bumped = bumped
        self.uncommitted = uncommitted
        self.before: dict[str, tuple[object, ...]] = {}
        self.signatures: dict[str, "tuple[int, ...] | None"] = {}
        self.started = False
        self.changed: "dict[str, tuple[object, ...]] | None" = None

    def as_json(self) -> "dict[str, object]":
        """What recovery after a kill needs to find and take back the hooks' changes (the bumped
        files by name: the transaction restores them itself)."""
        return {
            "top": self.top,
            "head": self.head,
            "bumped": sorted(self.bumped),
            "uncommitted": sorted(self.uncommitted),
            "before": {path: list(original) for path, original in self.before.items()},
            "signatures": {path: None if sign is None else list(sign) for path, sign in self.signatures.items()},
        }

    @classmethod
    def from_json(cls, recorded: object, top: str) -> "HookSnapshot":
        """The snapshot `as_json` described, as it was when the hooks started, of the repository whose
        top folder is `top`; raises ValueError for anything else: another top, a path that leaves
        it or passes through a symbolic link, a mode beyond the permission bits, a value of the
        wrong type."""
        if not isinstance(recorded, dict):
            raise ValueError("not a snapshot")
        head, bumped, uncommitted = recorded.get("head"), recorded.get("bumped"), recorded.get("uncommitted", [])
        before, signatures = recorded.get("before"), recorded.get("signatures")
        if recorded.get("top") != top:
            raise ValueError(f"it is of another repository than the one at {top}")
        if not (
            (head is None or _is_object_name(head))
            and isinstance(bumped, list)
            and isinstance(uncommitted, list)
            and isinstance(before, dict)
            and isinstance(signatures, dict)
        ):
            raise ValueError("not a snapshot")
        for path in (*bumped, *uncommitted, *before, *signatures):
            if not isinstance(path, str) or not _confined(top, path):
                raise ValueError(f"{path!r} is not a path inside {top} without a symbolic link on its way")
        snapshot = cls(top, head, dict.fromkeys(bumped, b""), set(uncommitted))
        for path, original in before.items():
            if not _is_original(original):
                raise ValueError(f"no original for {path}")
            snapshot.before[path] = tuple(original)
        for path, signature in signatures.items():
            if not (
                signature is None
                or isinstance(signature, list)
                and len(signature) == 5
                and all(type(number) is int for number in signature)
            ):
                raise ValueError(f"no signature for {path}")
            if path not in before and path not in snapshot.bumped:
                raise ValueError(f"no original for {path}")
            snapshot.signatures[path] = None if signature is None else tuple(signature)
        snapshot.started = True
        return snapshot


def _is_object_name(name: object) -> bool:
    return isinstance(name, str) and len(name) in (40, 64) and all(digit in "0123456789abcdef" for digit in name)


def _is_original(original: object) -> bool:
    """Whether `original` is one `take_snapshot` records: a blob with its permission bits (and no
    more), a link with its target, or absent."""
    if not isinstance(original, list) or not original:
        return False
    kind, *rest = original
    if kind == "blob":
        return len(rest) == 2 and _is_object_name(rest[0]) and type(rest[1]) is int and 0 <= rest[1] <= 0o777
    if kind == "link":
        return len(rest) == 1 and isinstance(rest[0], str) and bool(rest[0]) and "\0" not in rest[0]
    return kind == "absent" and not rest


def _confined(top: str, path: str) -> bool:
    """Whether `path`, from the top folder `top`, stays inside it with no symbolic link (nor
    anything else but a folder) among the folders on its way; a folder that does not exist is
    none. What is written through them is written through folders opened one at a time."""
    parts = path.split("/")
    if "\0" in path or any(part in ("", ".", "..") for part in parts):
        return False
    folder = top
    for part in parts[:-1]:
        folder = os.path.join(folder, part)
        try:
            if not stat.S_ISDIR(os.lstat(folder).st_mode):
                return False
        except FileNotFoundError:
            return True
        except OSError:
            return False
    return True


def take_snapshot(git: "Git", snapshot: HookSnapshot, status: "dict[str, str]") -> None:
    """Record what the hooks may change: every path of `status` (git's, from before the bump) and the bumped files."""
    stored = []
    for path in status:
        snapshot.uncommitted.add(path)
        if path in snapshot.bumped:
            continue
        full = os.path.join(snapshot.top, path)
        signature = _signature(full)
        snapshot.signatures[path] = signature
        if signature is None:
            snapshot.before[path] = ("absent",)
        elif stat.S_ISLNK(signature[4]):
            snapshot.before[path] = ("link", os.readlink(full))
        else:
            # Permission bits alone: a file is never made setuid by a rollback.
            snapshot.before[path] = ("blob", None, stat.S_IMODE(signature[4]) & 0o777)
            stored.append(path)
    for path in snapshot.bumped:
        snapshot.signatures[path] = _signature(os.path.join(snapshot.top, path))
    if stored:
        listed = "".join(f"{path}\n" for path in stored).encode()
        result = git.run_at_top("hash-object", "-w", "--no-filters", "--stdin-paths", input=listed)
        if result.returncode:
            raise BumpError(f"before_commit: cannot save the uncommitted files first: {reason(result)[0]}")
        for path, name in zip(stored, os.fsdecode(result.stdout).split(), strict=True):
            snapshot.before[path] = ("blob", name, snapshot.before[path][2])


def run_hooks(
    hooks: "list[list[str]]",
    cwd: str,
    env: "dict[str, str]",
    timeout: float,
    checkpoint: "Callable[[], object]",
    snapshot: HookSnapshot,
    started: "Callable[[Child], object]",
) -> None:
    """Run each hook in turn, its output to stderr; raise `BumpError` for the first that fails.
    `started` is given each hook's process as it starts."""
    import time

    from quenlit import progress
    from quenlit.git import children

    snapshot.started = True
    for argv in hooks:
        checkpoint()
        start = time.monotonic()
        try:
            # A process group of its own: Ctrl-C reaches quenlit, which stops the whole hook.
            result = children.run(
                argv,
                kind="hook",
                cwd=cwd,
                env=env,
                timeout=timeout,
                checkpoint=checkpoint,
                started=started,
                capture=False,
                parent_death=True,
            )
        except OSError as error:
            raise BumpError(
                f"before_commit hook {_command_line(argv)}: cannot run {argv[0]}: {error.strerror or error}"
            ) from None
        if result is None:
            raise BumpError(
                f"before_commit hook {_command_line(argv)} did not finish within {timeout:g} s (hook_timeout), so it was stopped"
            )
        status = result.returncode
        if status:
            how = f"killed by signal {-status}" if status < 0 else f"exit status {status}"
            raise BumpError(f"before_commit hook {_command_line(argv)} failed ({how})")
        progress.log.info("Ran before_commit hook %s (%s)", _command_line(argv), progress.since(start))


def _command_line(argv: "list[str]") -> str:
    from quenlit.progress import command_line

    return command_line(argv)


def find_changes(git: "Git", snapshot: HookSnapshot) -> "dict[str, tuple[object, ...]]":
    """What the hooks changed, each path with its original; the snapshot keeps it for `take_back`."""
    if snapshot.changed is not None:
        return snapshot.changed
    status = read_status(git.run_at_top(*status_query(untracked=True)))
    changed: dict[str, tuple[object, ...]] = {}
    for path, code in status.items():
        if path in snapshot.signatures:
            continue
        changed[path] = ("absent",) if code[0] in "A?" else ("head",)
    for path, signature in snapshot.signatures.items():
        if path not in status or _signature(os.path.join(snapshot.top, path)) != signature:
            changed[path] = ("bumped",) if path in snapshot.bumped else snapshot.before[path]
    for path in [path for path, original in changed.items() if original[0] in ("bumped", "blob")]:
        if _same_content(git, snapshot, path, changed[path]):
            del changed[path]
    snapshot.changed = changed
    return changed


def refuse_mixed_changes(snapshot: HookSnapshot) -> None:
    """A hook's change to a file with uncommitted changes cannot be told apart from them."""
    mixed = sorted(path for path in snapshot.changed or () if path in snapshot.uncommitted)
    if mixed:
        raise BumpError(
            *(
                f"{path}: changed by a before_commit hook, but it had uncommitted changes of its own, which the "
                "commit could not tell apart from the hook's; commit or stash them first"
                for path in mixed
            )
        )


def take_back(git: "Git", snapshot: HookSnapshot, problems: "list[str]") -> None:
    """Put back every file the hooks changed, and remove those they made; the bumped files are the
    transaction's to restore."""
    if not snapshot.started:
        return
    try:
        changed = find_changes(git, snapshot)
    except (OSError, ValueError) as error:
        problems.append(f"before_commit: could not find what the hooks changed: {error}")
        return
    from_head = sorted(path for path, original in changed.items() if original[0] == "head")
    if from_head and snapshot.head is not None:
        restored = git.run_at_top(LITERAL, "restore", f"--source={snapshot.head}", "--worktree", "--", *from_head)
        if restored.returncode:
            problems.append(f"before_commit: could not restore {', '.join(from_head)}: {reason(restored)[0]}")
    for path, original in sorted(changed.items()):
        if original[0] not in ("absent", "link", "blob"):
            continue
        names = path.split("/")
        try:
            folders = _open_folders(snapshot.top, names[:-1], make=original[0] != "absent")
        except FileNotFoundError:
            continue  # nothing there to remove
        except OSError as error:
            linked = error.errno in (errno.ELOOP, errno.ENOTDIR)
            why = ", since a folder on its way is a symbolic link" if linked else f": {error.strerror or error}"
            problems.append(f"{path}: not restored after the before_commit hooks{why}")
            continue
        try:
            if original[0] == "absent":
                _remove_made(folders, names)
            elif original[0] == "link":
                files.link_over(folders[-1], names[-1], str(original[1]))
            else:
                _replace_with_blob(git, folders[-1], names[-1], str(original[1]), int(original[2]))  # type: ignore[call-overload]
        except OSError as error:
            problems.append(f"{path}: not restored after the before_commit hooks: {error.strerror or error}")
        finally:
            for folder in folders:
                os.close(folder)
    snapshot.changed = {}


def _open_folders(top: str, names: "list[str]", make: bool) -> "list[int]":
    """Descriptors of `top` and of each folder `names` lead through from it, each opened from the
    one before without following a symbolic link (OSError ELOOP for one), so that nothing written
    through them can land outside; with `make`, those missing are made, else FileNotFoundError."""
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    folders = [os.open(top, flags)]
    try:
        for name in names:
            if make:
                try:
                    os.mkdir(name, dir_fd=folders[-1])
                except FileExistsError:
                    pass
            folders.append(os.open(name, flags, dir_fd=folders[-1]))
    except BaseException:
        for folder in folders:
            os.close(folder)
        raise
    return folders


def _signature(path: str) -> "tuple[int, ...] | None":
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    return (status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_mode)


def _same_content(git: "Git", snapshot: HookSnapshot, path: str, original: "tuple[object, ...]") -> bool:
    full = os.path.join(snapshot.top, path)
    try:
        mode = os.lstat(full).st_mode
    except OSError:
        return False
    if not stat.S_ISREG(mode):
        return False
    with open(full, "rb") as file:
        data = file.read()
    if original[0] == "bumped":
        return data == snapshot.bumped[path]
    hashed = git.run_at_top("hash-object", "--no-filters", "--stdin", input=data)
    return os.fsdecode(hashed.stdout).strip() == original[1] and stat.S_IMODE(mode) == original[2]


def _remove_made(folders: "list[int]", names: "list[str]") -> None:
    """Remove what the hooks made at `names` (from the top folder, whose folders on the way are open
    in `folders`), and the folders made for it, up to the first that holds anything else."""
    try:
        os.unlink(names[-1], dir_fd=folders[-1])
    except FileNotFoundError:
        return
    for depth in range(len(names) - 1, 0, -1):
        try:
            os.rmdir(names[depth - 1], dir_fd=folders[depth - 1])
        except OSError:
            return


def _replace_with_blob(git: "Git", folder: int, name: str, blob: str, mode: int) -> None:
    content = git.run_at_top("cat-file", "blob", blob)
    if content.returncode:
        raise OSError(f"the saved copy {blob} cannot be read")
    files.write_over(folder, name, content.stdout, mode & 0o777)
