"""The folders a bump reads and writes in, each reached without following symbolic links; those it writes in held and locked.

A folder is reached from `/` one component at a time with `O_NOFOLLOW`, by the real path that the
plan resolved, and then only its descriptor is used: a folder swapped for a symbolic link later
cannot redirect anything. A folder whose files are only read is open only while they are read, so
that a pattern over more folders than a process may hold open can still be read; one written in
is held to the end. Each folder's lock is an flock on its descriptor (a rename cannot take it
away, and the death of the process releases it). Locks are taken in one order, that of the
folders' device and inode numbers, so that bumps whose folders overlap take turns and never
deadlock: a bump may wait only for a lock that sorts after every lock it holds, and where it would
have to wait for an earlier one it lets all of its locks go and takes the whole set again in order.
"""

import errno
import logging
import os
import time

from quenlit.errors import BumpError, display_path
from quenlit.progress import log

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC

# A bump that waits for a lock says so once this long has passed, and again at each interval after.
FIRST_NOTICE = 0.5
NOTICE_INTERVAL = 10.0


class Folders:
    """Owns the descriptors and the locks of one bump's folders; `close` (or the end of `with`) releases all."""

    def __init__(self, *, exclusive: bool, timeout: float) -> None:
        import fcntl

        self._fcntl = fcntl
        self._operation = fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH
        self._timeout = timeout
        self._descriptors: dict[str, int] = {}  # by real path
        self._keys: dict[int, tuple[int, int]] = {}  # descriptor: (device, inode)
        self._locked: dict[tuple[int, int], int] = {}  # (device, inode): the descriptor locked
        # The folders open only to be read, by real path: each one's parent before it.
        self._passing: list[tuple[str, int]] = []

    def __enter__(self) -> "Folders":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        # Closing a descriptor releases its flock.
        descriptors, self._descriptors, self._locked = self._descriptors, {}, {}
        self._leave(lambda _: False)
        for descriptor in descriptors.values():
            os.close(descriptor)

    def open(self, real: str) -> int:
        """The descriptor of the folder at the real path `real`; raises OSError (ELOOP where a component
        is now a symbolic link, ENOTDIR where it is no folder)."""
        descriptor = self._descriptors.get(real)
        if descriptor is not None:
            return descriptor
        parent, name = os.path.split(real)
        if not name:
            descriptor = os.open(real, _FOLDER_FLAGS)
        else:
            descriptor = os.open(name, _FOLDER_FLAGS, dir_fd=self.open(parent))
        self._descriptors[real] = descriptor
        status = os.fstat(descriptor)
        self._keys[descriptor] = (status.st_dev, status.st_ino)
        return descriptor

    def open_to_read(self, real: str) -> int:
        """The descriptor of the folder at the real path `real`, reached as `open` reaches it: the held
        one where there is one, else one that stays open only until the next call or `close`.
        Raises OSError as `open` does."""
        held = self._descriptors.get(real)
        if held is not None:
            return held
        self._leave(lambda folder: real == folder or real.startswith(folder.rstrip("/") + "/"))
        # Up to the nearest folder open already, then down from it: each open only once for files side by side.
        names = []
        above = real
        while True:
            if self._passing and self._passing[-1][0] == above:
                descriptor = self._passing[-1][1]
                break
            held = self._descriptors.get(above)
            if held is not None:
                descriptor = held
                break
            parent, name = os.path.split(above)
            if not name:
                descriptor = self._pass(above, os.open(above, _FOLDER_FLAGS))
                break
            names.append(name)
            above = parent
        for name in reversed(names):
            above = os.path.join(above, name)
            descriptor = self._pass(above, os.open(name, _FOLDER_FLAGS, dir_fd=descriptor))
        return descriptor

    def _pass(self, real: str, descriptor: int) -> int:
        self._passing.append((real, descriptor))
        status = os.fstat(descriptor)
        self._keys[descriptor] = (status.st_dev, status.st_ino)
        return descriptor

    def _leave(self, keep: "Callable[[str], bool]") -> None:
        """Close the folders open only to be read from the deepest up, to the first that `keep` keeps."""
        while self._passing and not keep(self._passing[-1][0]):
            _, descriptor = self._passing.pop()
            del self._keys[descriptor]
            os.close(descriptor)

    def key(self, descriptor: int) -> "tuple[int, int]":
        """The device and inode of the folder open at `descriptor`."""
        return self._keys[descriptor]

    def locked(self, real: str) -> bool:
        """Whether the folder at the real path `real` is held and locked."""
        descriptor = self._descriptors.get(real)
        return descriptor is not None and self._keys[descriptor] in self._locked

    def path_of(self, descriptor: int) -> str:
        return next(path for path, held in self._descriptors.items() if held == descriptor)

    def locked_descriptors(self) -> "list[int]":
        """The descriptors of the locked folders, in lock order."""
        return [self._locked[key] for key in sorted(self._locked)]

    def lock(self, reals: "list[str]") -> bool:
        """Lock the folders at the real paths `reals` besides those held; raises BumpError after the timeout.

        Returns False when it had to let go of its locks on the way, so that what was read under
        them must be read again. Raises BumpError too where no more descriptors may be open.
        """
        wanted: dict[tuple[int, int], int] = {}
        for real in reals:
            try:
                descriptor = self.open(real)
            except OSError as error:
                if error.errno in (errno.EMFILE, errno.ENFILE):
                    raise BumpError(
                        f"{error.strerror} at {display_path(real)}: a bump holds each folder it writes in open until "
                        f"it ends, {len(reals)} here; raise the limit of open files (ulimit -n) or change fewer folders"
                    ) from None
                continue  # what was to be there is missing, which its reader reports
            wanted.setdefault(self._keys[descriptor], descriptor)
        missing = sorted(key for key in wanted if key not in self._locked)
        if not missing:
            return True
        if not self._locked or missing[0] > max(self._locked):
            self._take(missing, wanted)
            return True
        for key in missing:
            if not self._try(wanted[key]):
                break
            self._mark_locked(key, wanted[key])
        else:
            return True
        wanted.update(self._locked)
        for descriptor in self._locked.values():
            self._fcntl.flock(descriptor, self._fcntl.LOCK_UN)
        self._locked = {}
        self._take(sorted(wanted), wanted)
        return False

    def _take(self, keys: "list[tuple[int, int]]", descriptors: "dict[tuple[int, int], int]") -> None:
        start = time.monotonic()
        deadline = start + self._timeout
        notice = start + FIRST_NOTICE
        for key in keys:
            descriptor = descriptors[key]
            while not self._try(descriptor):
                now = time.monotonic()
                if now >= deadline:
                    raise BumpError(
                        f"{display_path(self.path_of(descriptor))}: another bump of this project has been running "
                        f"for over {self._timeout:g} s; try again once it has ended"
                    )
                if now >= notice:
                    holder = lock_holder(key)
                    # No holder listed: it may have let go just now, so the lock is tried again before telling.
                    if holder is None and self._try(descriptor):
                        break
                    self._tell_waiting(descriptor, holder, now - start)
                    notice = now + NOTICE_INTERVAL
                time.sleep(0.01)
            self._mark_locked(key, descriptor)

    def _mark_locked(self, key: "tuple[int, int]", descriptor: int) -> None:
        self._locked[key] = descriptor
        if log.isEnabledFor(logging.DEBUG):
            shared = "" if self._operation == self._fcntl.LOCK_EX else " (shared, to read)"
            log.debug("Locked %s%s", self._label(descriptor), shared)

    def _label(self, descriptor: int) -> str:
        """The folder open at `descriptor` as a user would type it, never a bare "."."""
        real = self.path_of(descriptor)
        shown = display_path(real)
        return real if shown == os.curdir else shown

    def _tell_waiting(self, descriptor: int, holder: "int | None", waited: float) -> None:
        if holder is None:
            whose = "another process"
        elif holder == os.getpid():
            whose = f"this process (pid {holder})"
        else:
            whose = f"pid {holder}"
        log.info(
            "Waiting for the lock of %s, which %s holds (%.1f s so far; giving up at %g s)",
            self._label(descriptor),
            whose,
            waited,
            self._timeout,
        )

    def _try(self, descriptor: int) -> bool:
        try:
            self._fcntl.flock(descriptor, self._operation | self._fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


def lock_holder(key: "tuple[int, int]") -> "int | None":
    """The process id of one holder of the flock on the folder whose device and inode are `key`, from
    the kernel's list of locks; None where it cannot be told (another namespace, no /proc)."""
    device, inode = key
    wanted = f"{os.major(device):02x}:{os.minor(device):02x}:{inode}"
    try:
        with open("/proc/locks", encoding="ascii", errors="replace") as listing:
            for line in listing:
                # "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF"; a waiter's line has "->" before FLOCK.
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == wanted:
                    return int(fields[4])
    except (OSError, ValueError):
        return None
    return None


def locked_by_a_bump(descriptor: int) -> bool:
    """Whether a bump, in this process or another, holds the lock of the folder open at `descriptor`.

    A shared lock is tried without waiting and let go at once: only a bump that writes holds the
    exclusive lock that refuses it.
    """
    import fcntl

    try:
        fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    fcntl.flock(descriptor, fcntl.LOCK_UN)
    return False
