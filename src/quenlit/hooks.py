"""The project's before_commit hooks: run them between the bump's writes and its commit, find what
they changed, and take it back when the release fails.

What a hook may touch is not known in advance, so `snapshot` records, before the first hook, every
file git reports as changed or untracked: its metadata, and its bytes stored as a git object
(symbolic links by their target). After the hooks, git's status again, compared with the snapshot,
tells what they changed: a path new to the status was clean (its committed copy is its original)
or did not exist; a path in both with other metadata, or gone from the status, was changed.
Ignored files are in neither status, so build output is left alone.

`HookSnapshot` holds plain values only (paths, object names, modes), so that a record can keep it
and recovery after a kill can take the hooks' changes back in the same way.
"""

import os
import stat
import subprocess

from quenlit import files
from quenlit.errors import BumpError
from quenlit.git import LITERAL, read_status, reason, status_query

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

    from quenlit.git import Git

# How long a hook that was told to stop may take before it is killed.
_STOP_GRACE = 5.0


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
    def from_json(cls, recorded: object) -> "HookSnapshot":
        """The snapshot `as_json` described, as it was when the hooks started; raises ValueError for anything else."""
        if not isinstance(recorded, dict):
            raise ValueError("not a snapshot")
        top, head, bumped = recorded.get("top"), recorded.get("head"), recorded.get("bumped")
        before, signatures = recorded.get("before"), recorded.get("signatures")
        if not (
            isinstance(top, str)
            and (head is None or isinstance(head, str))
            and isinstance(bumped, list)
            and isinstance(before, dict)
            and isinstance(signatures, dict)
        ):
            raise ValueError("not a snapshot")
        snapshot = cls(top, head, {str(name): b"" for name in bumped}, set(map(str, recorded.get("uncommitted") or [])))
        for path, original in before.items():
            if not (isinstance(original, list) and original and original[0] in ("blob", "link", "absent")):
                raise ValueError(f"no original for {path}")
            snapshot.before[str(path)] = tuple(original)
        for path, signature in signatures.items():
            snapshot.signatures[str(path)] = None if signature is None else tuple(int(number) for number in signature)
        snapshot.started = True
        return snapshot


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
            snapshot.before[path] = ("blob", None, signature[4])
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
) -> None:
    """Run each hook in turn, its output to stderr; raise `BumpError` for the first that fails."""
    snapshot.started = True
    for argv in hooks:
        checkpoint()
        try:
            # A process group of its own: Ctrl-C reaches quenlit, which stops the whole hook.
            process = subprocess.Popen(
                argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=2, stderr=2, process_group=0
            )
        except OSError as error:
            raise BumpError(
                f"before_commit hook {_command_line(argv)}: cannot run {argv[0]}: {error.strerror or error}"
            ) from None
        returncode = _wait(process, timeout, checkpoint, argv)
        if returncode:
            how = f"killed by signal {-returncode}" if returncode < 0 else f"exit status {returncode}"
            raise BumpError(f"before_commit hook {_command_line(argv)} failed ({how})")


def _command_line(argv: "list[str]") -> str:
    import shlex

    return shlex.join(argv)


def _wait(
    process: "subprocess.Popen[bytes]", timeout: float, checkpoint: "Callable[[], object]", argv: "list[str]"
) -> int:
    """The hook's exit status, seen as soon as it exits; the checkpoint is asked every tenth of a second."""
    import select
    import time

    deadline = time.monotonic() + timeout
    try:
        exited = os.pidfd_open(process.pid)
    except OSError:
        exited = None  # no process descriptors here: look again every slice
    try:
        poller = select.poll()
        if exited is not None:
            poller.register(exited, select.POLLIN)
        while process.poll() is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                _stop(process)
                raise BumpError(
                    f"before_commit hook {_command_line(argv)} did not finish within {timeout:g} s (hook_timeout), so it was stopped"
                )
            if exited is not None:
                poller.poll(min(remaining, 0.1) * 1000)
            else:
                time.sleep(min(remaining, 0.01))
            try:
                checkpoint()
            except BaseException:
                _stop(process)
                raise
        return process.returncode
    finally:
        if exited is not None:
            os.close(exited)


def _stop(process: "subprocess.Popen[bytes]") -> None:
    import signal

    for number, grace in ((signal.SIGTERM, _STOP_GRACE), (signal.SIGKILL, None)):
        try:
            os.killpg(process.pid, number)
        except ProcessLookupError:
            pass
        try:
            process.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            continue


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
        full = os.path.join(snapshot.top, path)
        try:
            if original[0] == "absent":
                _remove_made(full, snapshot.top)
            elif original[0] == "link":
                _replace_with_link(full, str(original[1]))
            elif original[0] == "blob":
                _replace_with_blob(git, full, str(original[1]), int(original[2]))  # type: ignore[call-overload]
        except OSError as error:
            problems.append(f"{path}: not restored after the before_commit hooks: {error.strerror or error}")
    snapshot.changed = {}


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
    return os.fsdecode(hashed.stdout).strip() == original[1] and mode == original[2]


def _remove_made(full: str, top: str) -> None:
    try:
        os.unlink(full)
    except FileNotFoundError:
        return
    # The folders made for it go too, up to the first that holds anything else.
    folder = os.path.dirname(full)
    while folder != top and os.path.commonpath([folder, top]) == top:
        try:
            os.rmdir(folder)
        except OSError:
            return
        folder = os.path.dirname(folder)


def _temporary_beside(full: str) -> str:
    folder, name = os.path.split(full)
    return os.path.join(folder, files.sibling_name(name, "tmp"))


def _replace_with_link(full: str, target: str) -> None:
    temporary = _temporary_beside(full)
    os.symlink(target, temporary)
    os.replace(temporary, full)


def _replace_with_blob(git: "Git", full: str, name: str, mode: int) -> None:
    content = git.run_at_top("cat-file", "blob", name)
    if content.returncode:
        raise OSError(f"the saved copy {name} cannot be read")
    os.makedirs(os.path.dirname(full), exist_ok=True)
    temporary = _temporary_beside(full)
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode & 0o7777)
    try:
        with open(descriptor, "wb") as file:
            file.write(content.stdout)
            os.fchmod(descriptor, mode & 0o7777)
            os.fsync(descriptor)
        os.replace(temporary, full)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
