"""The project's lock."""

import contextlib
import os
import time

from quenlit.errors import BumpError
from quenlit.project import display_path


@contextlib.contextmanager
def project_lock(folder: str, *, exclusive: bool, timeout: float):
    """Hold the project's lock: exclusive for a bump, shared for a dry run that only reads."""
    import fcntl

    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        raise BumpError(f"{display_path(folder)}: {error.strerror}") from None
    try:
        operation = (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(descriptor, operation)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise BumpError(
                        f"{display_path(folder)}: another bump of this project has been running for over "
                        f"{timeout:g} s; try again once it has ended"
                    ) from None
                time.sleep(0.01)
        yield
    finally:
        os.close(descriptor)
