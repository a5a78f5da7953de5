"""Files in a folder held by its descriptor: new files beside the ones they replace, backups, syncs.

Every name goes through the folder's descriptor (the `dir_fd` arguments of `os`), so that a folder
swapped for a symbolic link after it was opened cannot send a read or a write elsewhere. Of the
foundation: every layer writes through it, and it imports nothing of ours.

Temporary files are named `.<name>.quenlit-<hex>.tmp` and backups `.<name>.quenlit-<hex>.bak`, in
the folder of the file they belong to, git's index included (only git's lock on it keeps git's name).
A temporary file is never the only copy of anything, so a later run may remove one by its name alone
(`remove_temporaries`); a backup may hold the only old bytes of a file, and goes only through the
record of the bump that made it.
"""

import errno
import os
import stat
import sys

# `show` reads its configuration through here: logging and a compiled pattern would cost it more
# than the read, so each is taken where it is used.
_READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
_NEW_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class NotRegular(ValueError):
    """A name that is a FIFO, a device, a folder or the like, where a regular file was expected."""

    def __init__(self) -> None:
        super().__init__("not a regular file; only regular files are read and rewritten")


class TooLarge(ValueError):
    def __init__(self, limit: int) -> None:
        super().__init__(f"larger than {limit >> 20} MiB, which no configuration needs; nothing was read")


def durable_sync(descriptor: int) -> None:
    """Make a file's bytes, or a folder's names, reach the disk itself."""
    if sys.platform == "darwin":
        import fcntl

        # There fsync only hands the data to the drive, whose cache may still lose it.
        fcntl.fcntl(descriptor, fcntl.F_FULLFSYNC)
    else:
        os.fsync(descriptor)


def state(status: os.stat_result) -> "tuple[int, int, int, int, int]":
    """What tells a file in a given state: which file it is, its size, and when it or its links last changed."""
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def read_regular(name: str, folder: "int | None" = None, limit: "int | None" = None) -> "tuple[os.stat_result, bytes]":
    """The status and bytes of the regular file `name`; raises NotRegular, TooLarge or OSError.

    Non-blocking and without following a final symbolic link, so that a FIFO or a link swapped in
    cannot hang the read or redirect it.
    """
    descriptor = os.open(name, _READ_FLAGS if folder is not None else _READ_FLAGS & ~os.O_NOFOLLOW, dir_fd=folder)
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise NotRegular()
        if limit is not None and status.st_size > limit:
            raise TooLarge(limit)
    except BaseException:
        os.close(descriptor)
        raise
    with open(descriptor, "rb") as file:
        return status, file.read()


# The record of a bump in progress, beside its pyproject.toml (`quenlit.transaction.record`); named
# here with every other name we create, for git's layer to leave it out of what it reports.
RECORD_NAME = ".quenlit-bump.record"


def sibling_name(name: str, kind: str) -> str:
    """A fresh name for a temporary file (`kind` "tmp") or backup ("bak") beside `name`."""
    return f".{name}.quenlit-{os.urandom(6).hex()}.{kind}"


def sibling_pattern(name: str, kind: str) -> str:
    """The pattern of the names `sibling_name` gives, where `name` and `kind` are patterns themselves."""
    return rf"\.{name}\.quenlit-[0-9a-f]{{12}}\.(?:{kind})\Z"


def write_new(
    folder: int,
    name: str,
    data: bytes,
    like: "os.stat_result | None",
    *,
    display_name: "str | None",
    sync: bool = True,
    mode: "int | None" = None,
) -> os.stat_result:
    """Create `name` in `folder` holding `data`, synced to disk unless `sync` is false (the caller
    then syncs it, with others, through `sync_together`); return its status.

    The new file takes the permission bits of `like` (the file it will replace or back up), and its
    owner and group where the process may set them; `display_name` names that file in a warning when
    neither can be kept, and is None for a backup, whose owner no one sees. Without `like`, it takes
    the bits `mode`, else the umask's. On any failure nothing is left behind.
    """
    if like is not None:
        mode = like.st_mode & 0o7777
    # Readable by no one else until it has its permission bits; with none given, the umask's.
    descriptor = os.open(name, _NEW_FLAGS, 0o666 if mode is None else 0o600, dir_fd=folder)
    try:
        with open(descriptor, "wb", buffering=0) as file:
            if like is not None:
                _take_owner(descriptor, like, display_name)
            if mode is not None:
                os.fchmod(descriptor, mode)
            view = memoryview(data)
            while view:
                view = view[file.write(view) :]
            if sync:
                durable_sync(descriptor)
            return os.fstat(descriptor)
    except BaseException:
        remove_quietly(folder, name)
        raise


def _take_owner(descriptor: int, like: os.stat_result, display_name: "str | None") -> None:
    # Owner first: a change of owner clears the setuid and setgid bits, which fchmod then sets.
    if _owner_given(descriptor, like.st_uid, like.st_gid):
        return
    # An ordinary user may give a file any group of their own.
    if _owner_given(descriptor, -1, like.st_gid):
        return
    if display_name is None:
        return
    now = os.fstat(descriptor)
    if now.st_uid != like.st_uid and now.st_gid != like.st_gid:
        import logging

        logging.getLogger("quenlit").warning(
            "%s: the new file keeps neither the owner (%d) nor the group (%d) of the old one; it has %d:%d",
            display_name,
            like.st_uid,
            like.st_gid,
            now.st_uid,
            now.st_gid,
        )


def _owner_given(descriptor: int, uid: int, gid: int) -> bool:
    """Whether the file took that owner and group; False where they cannot be given, for want of
    the right, or by a file system that keeps no owners (a FUSE one: ENOSYS, EOPNOTSUPP) or lacks
    such ids (EINVAL, an id unmapped in a user namespace)."""
    import errno

    try:
        os.fchown(descriptor, uid, gid)
    except PermissionError:
        return False
    except OSError as error:
        if error.errno in (errno.ENOSYS, errno.EOPNOTSUPP, errno.EINVAL):
            return False
        raise
    return True


def write_beside(
    folder: int,
    name: str,
    data: bytes,
    like: "os.stat_result | None",
    display_name: str,
    *,
    sync: bool = True,
    mode: "int | None" = None,
) -> "tuple[str, os.stat_result]":
    """Write `data` to a new temporary file beside `name`; return its name and status."""
    temporary = sibling_name(name, "tmp")
    return temporary, write_new(folder, temporary, data, like, display_name=display_name, sync=sync, mode=mode)


def _put_in_place(folder: int, temporary: str, name: str) -> None:
    """Rename the temporary file of ours `temporary` over `name`; on failure it is removed."""
    try:
        os.replace(temporary, name, src_dir_fd=folder, dst_dir_fd=folder)
    except BaseException:
        remove_quietly(folder, temporary)
        raise


def write_over(folder: int, name: str, data: bytes, mode: int) -> None:
    """Replace `name` by a file holding `data` with the permission bits `mode`, written and synced beside it."""
    temporary, _ = write_beside(folder, name, data, None, name, mode=mode)
    _put_in_place(folder, temporary, name)


def link_over(folder: int, name: str, target: str) -> None:
    """Replace `name` by a symbolic link to `target`, made beside it."""
    temporary = sibling_name(name, "tmp")
    os.symlink(target, temporary, dir_fd=folder)
    _put_in_place(folder, temporary, name)


def link_new(folder: int, name: str, new: str) -> None:
    """Give the file `name` a second name `new` in the same folder, which must not exist yet."""
    os.link(name, new, src_dir_fd=folder, dst_dir_fd=folder)


def open_folder(path: str) -> int:
    """A descriptor of the folder `path`, to hold while its names are written."""
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)


# A sync waits on the disk, not on the processor: this many at once let the file system take them
# together, at about the cost of one. A few files are synced one after another, in their order.
_SYNC_WORKERS = 16
_SYNCED_ALONE = 8


def sync_together(written: "list[tuple[int, str, list[int]]]") -> None:
    """Make the new files of ours `written` (folder, name, [device, inode]) reach the disk, their
    syncs run side by side. Each is opened again by its name; one that is no longer the file written
    fails with ESTALE. Raises the OSError of the first in the list that fails, its filename the name.
    """
    failures: dict[int, BaseException] = {}

    def sync_every(start: int, step: int) -> None:
        for index in range(start, len(written), step):
            try:
                _sync_again(*written[index])
            except BaseException as error:  # noqa: BLE001 - raised again by the caller's thread
                failures[index] = error

    workers = min(len(written), _SYNC_WORKERS)
    if len(written) <= _SYNCED_ALONE:
        sync_every(0, 1)
    else:
        import threading

        threads = [threading.Thread(target=sync_every, args=(start, workers)) for start in range(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    if failures:
        raise failures[min(failures)]


def _sync_again(folder: int, name: str, written: "list[int]") -> None:
    descriptor = os.open(name, _READ_FLAGS, dir_fd=folder)
    try:
        status = os.fstat(descriptor)
        if [status.st_dev, status.st_ino] != written:
            raise OSError(errno.ESTALE, os.strerror(errno.ESTALE), name)
        durable_sync(descriptor)
    except OSError as error:
        error.filename = name
        raise
    finally:
        os.close(descriptor)


def remove_quietly(folder: int, name: str) -> None:
    """Remove a file of ours; one that is gone already, or cannot go, must not hide the real error."""
    try:
        os.unlink(name, dir_fd=folder)
    except OSError:
        pass


def is_sibling(sibling: str, name: str, kind: str) -> bool:
    """Whether `sibling` is a name `sibling_name(name, kind)` may have given."""
    import re

    return re.match(sibling_pattern(re.escape(name), kind), sibling, re.DOTALL) is not None


def is_ours(name: str) -> bool:
    """Whether a file name is one of our temporary files or backups."""
    import re

    return re.match(sibling_pattern(".+", "tmp|bak"), name, re.DOTALL) is not None


def remove_temporaries(folder: int) -> "list[str]":
    """Remove the temporary files that a killed run left in `folder`; return their names."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    import re

    temporary = re.compile(sibling_pattern(".+", "tmp"), re.DOTALL)
    removed = []
    for name in names:
        if temporary.match(name):
            remove_quietly(folder, name)
            removed.append(name)
    return removed
