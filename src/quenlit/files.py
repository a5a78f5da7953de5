"""Writing a file beside the one it replaces, so that a rename makes the change whole or not at all.

Every temporary file and backup this package makes is named `.<name>.quenlit-<hex>.<kind>` in
the folder of the file it belongs to, so that a later run can tell what a killed one left behind
and remove it (`remove_leftovers`).
"""

import os
import re

_LEFTOVER = re.compile(r"\..+\.quenlit-[0-9a-f]{12}\.(?:tmp|bak)\Z", re.DOTALL)


def sibling_name(target: str, kind: str) -> str:
    """A fresh name for a temporary file (`kind` "tmp") or backup ("bak") beside `target`."""
    folder, name = os.path.split(target)
    return os.path.join(folder, f".{name}.quenlit-{os.urandom(6).hex()}.{kind}")


def write_beside(target: str, data: bytes, like: "os.stat_result | None") -> str:
    """Write `data` to a new file beside `target`, synced to disk, and return its path.

    The new file takes the permission bits of `like` (the file it will replace), and its owner
    and group where the process may set them. On any failure nothing is left behind.
    """
    temporary = sibling_name(target, "tmp")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with open(descriptor, "wb", buffering=0) as file:
            if like is not None:
                # Owner first: a change of owner clears the setuid and setgid bits.
                try:
                    os.fchown(descriptor, like.st_uid, like.st_gid)
                except PermissionError:
                    pass  # only the owner's own group can be kept by an ordinary user
                os.fchmod(descriptor, like.st_mode & 0o7777)
            view = memoryview(data)
            while view:
                view = view[file.write(view) :]
            os.fsync(descriptor)
    except BaseException:
        remove_quietly(temporary)
        raise
    return temporary


def remove_quietly(path: str) -> None:
    """Remove a file of ours; one that is gone already, or cannot go, must not hide the real error."""
    try:
        os.unlink(path)
    except OSError:
        pass


def remove_leftovers(folder: str) -> list[str]:
    """Remove the temporary files and backups that a killed run left in `folder`; return their paths."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    removed = []
    for name in names:
        if _LEFTOVER.match(name):
            path = os.path.join(folder, name)
            remove_quietly(path)
            removed.append(path)
    return removed


def sync_folder(folder: str) -> None:
    """Make the renames in `folder` durable."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
