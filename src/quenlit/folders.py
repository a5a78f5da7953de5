"""The folders a bump reads and writes in: each opened once, without following symbolic links, and locked.

A folder is reached from `/` one component at a time with `O_NOFOLLOW`, by the real path that the
plan resolved, and then only its descriptor is used: a folder swapped for a symbolic link later
cannot redirect anything. Each folder's lock is an flock on its descriptor (a rename cannot take it
away, and the death of the process releases it). Locks are taken in one order, that of the
folders' device and inode numbers, so that bumps whose folders overlap take turns and never
deadlock: a bump may wait only for a lock that sorts after every lock it holds, and where it would
have to wait for an earlier one it lets all of its locks go and takes the whole set again in order.
"""

import os
import time

from quenlit.errors import BumpError
from quenlit.project import display_path

_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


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

    def __enter__(self) -> "Folders":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        # Closing a descriptor releases its flock.
        descriptors, self._descriptors, self._locked = self._descriptors, {}, {}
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

    def path_of(self, descriptor: int) -> str:
        return next(path for path, held in self._descriptors.items() if held == descriptor)

    def held(self) -> "list[int]":
        """The descriptors of the locked folders, in lock order."""
        return [self._locked[key] for key in sorted(self._locked)]

    def lock(self, reals: "list[str]") -> bool:
        """Lock the folders at the real paths `reals` besides those held; raises BumpError after the timeout.

        Returns False when it had to let the held locks go on the way, so that what was read under
        them must be read again.
        """
        wanted: dict[tuple[int, int], int] = {}
        for real in reals:
            try:
                descriptor = self.open(real)
            except OSError:
                continue  # what was to be read there is missing, which its reader reports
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
            self._locked[key] = wanted[key]
        else:
            return True
        wanted.update(self._locked)
        for descriptor in self._locked.values():
            self._fcntl.flock(descriptor, self._fcntl.LOCK_UN)
        self._locked = {}
        self._take(sorted(wanted), wanted)
        return False

    def _take(self, keys: "list[tuple[int, int]]", descriptors: "dict[tuple[int, int], int]") -> None:
        deadline = time.monotonic() + self._timeout
        for key in keys:
            descriptor = descriptors[key]
            while not self._try(descriptor):
                if time.monotonic() >= deadline:
                    raise BumpError(
                        f"{display_path(self.path_of(descriptor))}: another bump of this project has been running "
                        f"for over {self._timeout:g} s; try again once it has ended"
                    )
                time.sleep(0.01)
            self._locked[key] = descriptor

    def _try(self, descriptor: int) -> bool:
        try:
            self._fcntl.flock(descriptor, self._operation | self._fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True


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
