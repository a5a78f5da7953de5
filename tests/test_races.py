"""A bump raced or redirected: other projects sharing its files, other processes editing them, folders
swapped for links between the read and the write."""

import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from commands import finished, run_quenlit, start_quenlit
from git_repos import add_hook
from projects import listed_file, listed_pyproject, make_project, project_at, pyproject
from trees import contents, leftovers, snapshot, write_files

from quenlit import files
from quenlit.errors import BumpError
from quenlit.files import RECORD_NAME as RECORD
from quenlit.transaction.project_bump import bump

# --- projects that share files --------------------------------------------------------------------


def test_overlapping_projects_bumped_at_once_take_turns_and_a_refused_commit_restores_all(
    new_project,
) -> None:
    shared_entry = {"filename": "sub/shared.txt", "search": "root={current_version}", "replace": "root={new_version}"}
    root_config = pyproject("1.0.0", name="root", files=[shared_entry])
    sub_config = listed_pyproject("1.0.0", ("shared.txt",)).decode().replace("V={", "sub={")
    shared = "root=1.0.0\nsub=1.0.0\n"
    repo = new_project(
        {"pyproject.toml": root_config, "sub/pyproject.toml": sub_config, "sub/shared.txt": shared},
        name="repo",
        repo=True,
    )
    add_hook(repo, "pre-commit", "exit 1\n")
    rounds = 6

    for round_ in range(rounds):
        results = finished(
            [
                start_quenlit("patch", "--commit", "--allow-dirty", cwd=repo),
                start_quenlit("patch", cwd=repo / "sub"),
            ]
        )
        (root_status, _, root_err), (sub_status, sub_out, sub_err) = results
        assert root_status == 1 and "git commit failed" in root_err, root_err
        assert "Traceback" not in root_err + sub_err
        assert sub_status == 0, sub_err
        assert sub_out == f"1.0.{round_ + 1}\n"

    assert (repo / "pyproject.toml").read_text() == root_config
    assert (repo / "sub/shared.txt").read_text() == f"root=1.0.0\nsub=1.0.{rounds}\n"
    assert leftovers(repo) == [] and not (repo / RECORD).exists()


def test_a_symlinked_pyproject_is_bumped_where_it_is_and_both_paths_take_turns(tmp_path: Path) -> None:
    make_project(tmp_path / "other", project_at("1.0.0", {}))
    (tmp_path / "link").mkdir()
    (tmp_path / "link/pyproject.toml").symlink_to("../other/pyproject.toml")
    link_config = str(tmp_path / "link/pyproject.toml")

    outside = run_quenlit("patch", "--config", link_config, cwd=tmp_path)
    assert outside.returncode == 1
    assert "a symbolic link that resolves to" in outside.stderr and "--allow-outside" in outside.stderr

    racers = 8
    processes = []
    for _ in range(racers):
        processes.append(start_quenlit("patch", "--config", link_config, "--allow-outside", cwd=tmp_path))
        processes.append(start_quenlit("patch", cwd=tmp_path / "other"))
    results = finished(processes)

    assert all(status == 0 for status, _, _ in results), [err for _, _, err in results]
    printed = sorted(int(out.strip().rsplit(".", 1)[1]) for _, out, _ in results)
    assert printed == list(range(1, 2 * racers + 1))
    assert os.readlink(tmp_path / "link/pyproject.toml") == "../other/pyproject.toml"
    assert contents(tmp_path / "other") == project_at(f"1.0.{2 * racers}", {})


def test_projects_that_write_in_each_others_folders_never_deadlock(tmp_path: Path) -> None:
    # Each holds its own folder first and needs the other's: only one order of locks keeps them apart.
    for own, other in (("a", "b"), ("b", "a")):
        make_project(tmp_path / own, {"pyproject.toml": listed_pyproject("1.0.0", (f"../{other}/from-{own}.txt",))})
        make_project(tmp_path / other, {f"from-{own}.txt": listed_file("1.0.0")})
    rounds = 5

    for _ in range(rounds):
        results = finished(
            [start_quenlit("patch", "--allow-outside", cwd=tmp_path / name) for name in ("a", "b", "a", "b")]
        )
        assert all(status == 0 for status, _, _ in results), [err for _, _, err in results]

    for own, other in (("a", "b"), ("b", "a")):
        assert (tmp_path / other / f"from-{own}.txt").read_bytes() == listed_file(f"1.0.{2 * rounds}")


@pytest.fixture
def swappable(tmp_path: Path) -> "tuple[Path, Path]":
    """A project that lists sub/VERSION, and beside it a folder holding a VERSION to swap in for its sub."""
    project = make_project(tmp_path / "project", project_at("1.0.0", {"sub/VERSION": b""}))
    write_files(tmp_path / "elsewhere", {"VERSION": listed_file("1.0.0")})
    return project, tmp_path / "elsewhere"


def test_a_file_another_bump_changes_while_its_folder_is_awaited_is_read_again_and_bumped(
    tmp_path: Path, monkeypatch, folder_lock
) -> None:
    from quenlit.transaction.plan import Plan

    # The shared folder is only read until the plan knows it is written: another bump holds its lock.
    make_project(tmp_path / "project", {"pyproject.toml": listed_pyproject("1.0.0", ("../shared/VERSION",))})
    shared = tmp_path / "shared"
    write_files(shared, {"VERSION": "V=1.0.0\nother=1.0.0\n"})
    release = folder_lock(shared)
    planned = threading.Event()
    real_written_folders = Plan.written_folders

    def written_folders(plan: Plan, changes: list) -> "set[str]":
        planned.set()
        return real_written_folders(plan, changes)

    monkeypatch.setattr(Plan, "written_folders", written_folders)
    outcome: list[object] = []
    config = tmp_path / "project/pyproject.toml"
    racer = threading.Thread(target=lambda: outcome.append(_bumped(config, allow_outside=True, lock_timeout=30)))
    racer.start()
    try:
        assert planned.wait(30)
        # What the other bump writes, as it writes it: a new file renamed over the old.
        (shared / "new").write_text("V=1.0.0\nother=1.0.1\n")
        (shared / "new").replace(shared / "VERSION")
    finally:
        release()
        racer.join(60)

    assert outcome == ["1.0.1"]
    assert (shared / "VERSION").read_text() == "V=1.0.1\nother=1.0.1\n"


def _bumped(config: Path, **options: object) -> object:
    try:
        return bump("patch", config=config, **options).new_version
    except BumpError as error:
        return error.problems


@pytest.mark.parametrize("swap", ["link", "folder"])
def test_a_folder_swapped_between_the_read_and_its_lock_is_refused_and_nothing_written(
    tmp_path: Path, swappable: "tuple[Path, Path]", monkeypatch, swap: str
) -> None:
    from quenlit.transaction.plan import Plan

    project, elsewhere = swappable
    swapped: dict[str, object] = {}
    real_written_folders = Plan.written_folders

    def swap_then_lock(plan: Plan, changes: list) -> "set[str]":
        if not swapped:
            (project / "sub").rename(project / "sub.moved")
            if swap == "link":
                (project / "sub").symlink_to(elsewhere)
            else:
                shutil.copytree(elsewhere, project / "sub")
            swapped.update(snapshot(tmp_path))
        return real_written_folders(plan, changes)

    monkeypatch.setattr(Plan, "written_folders", swap_then_lock)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=project / "pyproject.toml")

    assert caught.value.problems == (
        "sub/VERSION: its folder was moved or replaced by another process during the bump; no file was changed",
    )
    assert swapped and snapshot(tmp_path) == swapped


def test_a_bump_that_waits_for_a_folder_sorting_first_holds_no_lock_after_it(tmp_path: Path, folder_lock) -> None:
    from quenlit.transaction.folders import Folders

    # Three folders in lock order; the bump holds the middle one, then needs the other two.
    write_files(tmp_path, {f"{name}/x": b"" for name in "abc"})
    first, middle, last = sorted(
        (os.path.realpath(tmp_path / name) for name in "abc"), key=lambda path: os.stat(path).st_ino
    )
    release = folder_lock(Path(first))  # another bump's
    returned = []
    with Folders(exclusive=True, timeout=60) as folders:
        assert folders.lock([middle])
        waiting = threading.Thread(target=lambda: returned.append(folders.lock([last, first])))
        waiting.start()
        try:
            deadline = time.monotonic() + 10
            while not all(_could_lock(path) for path in (middle, last)):
                assert time.monotonic() < deadline, "a bump waits for a lock while it holds one that sorts after it"
                time.sleep(0.01)
        finally:
            release()
            waiting.join(90)
        # It let its locks go to wait, so what it read under them is to be read again.
        assert returned == [False]
        assert len(folders.locked_descriptors()) == 3


def _could_lock(path: str) -> bool:
    import fcntl

    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    finally:
        os.close(descriptor)
    return True


# --- other processes --------------------------------------------------------------------------------


APPENDER = """\
import os, sys, time
path, stop = sys.argv[1], sys.argv[2]
count = 0
while not os.path.exists(stop):
    descriptor = os.open(path, os.O_WRONLY | os.O_APPEND)
    os.write(descriptor, b"appended %d\\n" % count)
    os.close(descriptor)
    count += 1
    time.sleep(0.002)
print(count)
"""


@pytest.mark.huge
def test_an_appender_during_a_bump_loses_no_line(new_project) -> None:
    head = b"x" * 99 + b"\n"
    listed = {"big.txt": head * 500_000}  # 50 MB
    root = new_project(project_at("1.0.0", listed))
    stop = root / "stop"
    appender = subprocess.Popen(
        [sys.executable, "-c", APPENDER, str(root / "big.txt"), str(stop)], stdout=subprocess.PIPE, text=True
    )
    try:
        deadline = time.monotonic() + 30
        while (root / "big.txt").stat().st_size == len(listed_file("1.0.0", listed["big.txt"])):
            assert time.monotonic() < deadline, "the appender never started"
            time.sleep(0.01)
        result = run_quenlit("patch", cwd=root)
    finally:
        stop.touch()
        written = int(appender.communicate(timeout=60)[0])

    data = (root / "big.txt").read_bytes()
    appended = data.count(b"appended ")
    if result.returncode == 0:
        # Only the instant between the last check and the rename is beyond any tool's reach.
        assert appended >= written - 1
    else:
        assert "big.txt: changed by another process during the bump" in result.stderr
        assert appended == written
        assert (root / "pyproject.toml").read_bytes() == listed_pyproject("1.0.0", ("big.txt",))
    assert leftovers(root) == []


def test_a_folder_swapped_for_a_symlink_mid_bump_cannot_send_a_write_elsewhere(
    swappable: "tuple[Path, Path]", monkeypatch
) -> None:
    project, elsewhere = swappable
    before = snapshot(elsewhere)
    real_sync = files.durable_sync
    swapped = []

    def swap_then_sync(descriptor: int) -> None:
        if not swapped:
            (project / "sub").rename(project / "sub.moved")
            (project / "sub").symlink_to(elsewhere)
            swapped.append(True)
        real_sync(descriptor)

    monkeypatch.setattr(files, "durable_sync", swap_then_sync)
    bump("patch", config=project / "pyproject.toml")

    assert swapped
    assert snapshot(elsewhere) == before
    # The write went to the folder the plan opened, wherever it is now.
    assert (project / "sub.moved/VERSION").read_bytes() == listed_file("1.0.1")


@pytest.mark.parametrize(
    ("swapped_name", "expected"),
    [
        # The link is no folder of the project's: the entry is not found there.
        ("sub", "(sub/VERSION): file not found"),
        ("sub/VERSION", "(sub/VERSION): Too many levels of symbolic links"),
    ],
    ids=["folder", "file"],
)
def test_a_name_swapped_for_a_symlink_once_resolved_is_not_followed(
    tmp_path: Path, swappable: "tuple[Path, Path]", monkeypatch, swapped_name: str, expected: str
) -> None:
    from quenlit.transaction import plan

    project, elsewhere = swappable
    swapped: dict[str, object] = {}
    real_resolve = plan.real_path_in_project

    def resolve_then_swap(project_dir: str, root: str, name: str, *, allow_outside: bool) -> str:
        real = real_resolve(project_dir, root, name, allow_outside=allow_outside)
        if name == "sub/VERSION":
            target = project / swapped_name
            if target.is_dir():
                shutil.rmtree(target)
            else:
                target.unlink()
            target.symlink_to(elsewhere / os.path.relpath(swapped_name, "sub"))
            swapped.update(snapshot(tmp_path))
        return real

    monkeypatch.setattr(plan, "real_path_in_project", resolve_then_swap)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=project / "pyproject.toml")

    assert caught.value.problems[0].endswith(expected)
    assert swapped and snapshot(tmp_path) == swapped


def test_a_file_removed_between_plan_and_commit_rolls_back_and_is_named(new_project, monkeypatch) -> None:
    root = new_project(project_at("1.0.0", {"a/VERSION": b"", "b/VERSION": b""}))
    real_sync = files.durable_sync

    def remove_then_sync(descriptor: int) -> None:
        (root / "b/VERSION").unlink(missing_ok=True)
        real_sync(descriptor)

    monkeypatch.setattr(files, "durable_sync", remove_then_sync)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert caught.value.problems == ("b/VERSION: removed by another process during the bump; every file was restored",)
    assert contents(root) == {
        "pyproject.toml": listed_pyproject("1.0.0", ("a/VERSION", "b/VERSION")),
        "a/VERSION": listed_file("1.0.0"),
    }


# File times move in ticks of the kernel's clock: an edit a tick later has a change time of its own.
TICK = 0.05


@pytest.mark.parametrize("moment", ["before-its-backup", "after-its-backup"])
def test_an_edit_that_keeps_size_and_modification_time_is_seen_and_kept(new_project, monkeypatch, moment: str) -> None:
    # As a copy that keeps times does: only the change time tells.
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    listed = root / "VERSION"
    real_sync = files.durable_sync
    edited = []

    def edit_then_sync(descriptor: int) -> None:
        backed_up = any(root.glob(".VERSION.quenlit-*.bak"))
        if not edited and backed_up == (moment == "after-its-backup"):
            time.sleep(TICK)
            status = listed.stat()
            with listed.open("r+b") as file:
                file.write(b"V=9.9.9\n")
            os.utime(listed, ns=(status.st_atime_ns, status.st_mtime_ns))
            edited.append(True)
        real_sync(descriptor)

    monkeypatch.setattr(files, "durable_sync", edit_then_sync)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert edited
    assert caught.value.problems == (
        "VERSION: changed by another process during the bump; that change is kept; every file was restored",
    )
    assert contents(root) == {"pyproject.toml": listed_pyproject("1.0.0", ("VERSION",)), "VERSION": b"V=9.9.9\n"}


def test_an_edit_of_the_same_size_just_before_the_backup_link_is_seen_and_kept(new_project, monkeypatch) -> None:
    # After the last look at the file and before its backup is linked: only the look after the
    # link can tell, by the modification time.
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    listed = root / "VERSION"
    real_link = os.link
    edited = []

    def edit_then_link(source, destination, **options) -> None:
        if source == "VERSION" and not edited:
            time.sleep(TICK)
            listed.write_bytes(b"V=9.9.9\n")
            edited.append(True)
        real_link(source, destination, **options)

    monkeypatch.setattr(os, "link", edit_then_link)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert edited
    assert caught.value.problems == (
        "VERSION: changed by another process during the bump; that change is kept; every file was restored",
    )
    assert contents(root) == {"pyproject.toml": listed_pyproject("1.0.0", ("VERSION",)), "VERSION": b"V=9.9.9\n"}
