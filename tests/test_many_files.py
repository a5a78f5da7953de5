"""A bump of many files: their new files all written, then made durable together, then renamed."""

import errno
import os
import threading

import pytest
from projects import project_at
from skips import needs_linux
from trees import contents, leftovers

from quenlit import files
from quenlit.errors import BumpError
from quenlit.transaction.project_bump import bump

# Enough files that their syncs run side by side, in four folders.
MANY = {f"part-{number % 4}/{number}.txt": b"" for number in range(40)}


def test_every_new_file_is_synced_before_it_takes_the_old_ones_place(new_project, monkeypatch) -> None:
    root = new_project(project_at("1.2.7", MANY))
    synced: set[int] = set()
    lock = threading.Lock()
    real_sync = files.durable_sync

    def recording_sync(descriptor: int) -> None:
        real_sync(descriptor)
        with lock:
            synced.add(os.fstat(descriptor).st_ino)

    monkeypatch.setattr(files, "durable_sync", recording_sync)
    bump("patch", config=root / "pyproject.toml")

    assert contents(root) == project_at("1.2.8", MANY)
    # Each file there now is a new file renamed over the old: it was synced first.
    assert {(root / name).stat().st_ino for name in ["pyproject.toml", *MANY]} <= synced


@needs_linux("names a descriptor's file through /proc")
@pytest.mark.parametrize(
    ("failure", "reason"),
    [
        pytest.param(OSError(errno.EIO, os.strerror(errno.EIO)), os.strerror(errno.EIO), id="sync-fails"),
        pytest.param(None, os.strerror(errno.ESTALE), id="swapped-before-its-sync"),
    ],
)
def test_a_new_file_that_cannot_be_made_durable_rolls_every_file_back(
    new_project, monkeypatch, failure: "OSError | None", reason: str
) -> None:
    root = new_project(project_at("1.2.7", MANY))
    before = contents(root)
    real_write = files.write_new
    real_sync = files.durable_sync

    def write_then_swap(folder: int, name: str, *args: object, **kwargs: object) -> os.stat_result:
        status = real_write(folder, name, *args, **kwargs)
        if failure is None and name.startswith(".17.txt."):
            # Another file under the temporary's name: it is not ours to sync, nor to rename.
            os.rename(name, name + ".moved", src_dir_fd=folder, dst_dir_fd=folder)
            os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o600, dir_fd=folder))
        return status

    def failing_sync(descriptor: int) -> None:
        path = os.readlink(f"/proc/self/fd/{descriptor}")
        if failure is not None and ".17.txt." in path and path.endswith(".tmp"):
            raise failure
        real_sync(descriptor)

    monkeypatch.setattr(files, "write_new", write_then_swap)
    monkeypatch.setattr(files, "durable_sync", failing_sync)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert caught.value.problems == (f"part-1/17.txt: {reason}; every file was restored",)
    assert {name: data for name, data in contents(root).items() if ".quenlit-" not in name} == before
    if failure is not None:
        assert leftovers(root) == []
