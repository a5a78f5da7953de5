"""A bump raced, refused or redirected: other projects sharing its files, other processes editing
them, folders swapped for links, rollbacks that cannot finish, users without the files' owner."""

import errno
import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
from commands import finished, run_quenlit, run_quenlit_through, start_quenlit
from git_repos import add_hook, git, isolate_git
from projects import listed_file, listed_pyproject, make_project, project_at
from skips import as_user, needs_chattr, needs_linux, needs_root, needs_to_run_as
from trees import contents, leftovers, snapshot, write_files

from quenlit import files, version_managment
from quenlit.errors import BumpError
from quenlit.files import RECORD_NAME as RECORD
from quenlit.git import step as git_step
from quenlit.transaction.project_bump import bump

# --- a rollback that cannot finish ----------------------------------------------------------------


@pytest.fixture
def immutable_folders():
    """Folders made immutable by the test or its hook; made mutable again at the end, whatever happened."""
    made: list[Path] = []
    yield made.append
    for folder in made:
        subprocess.run(["chattr", "-i", str(folder)], check=False)


@needs_root
@needs_chattr
def test_a_rollback_that_cannot_finish_keeps_the_old_bytes_and_the_next_bump_finishes_it(
    new_project, immutable_folders
) -> None:
    listed = {"sub/VERSION": b"# sub\n", "README.md": b"# app\n"}
    repo = new_project(project_at("1.0.0", listed), name="repo", repo=True)
    sub = repo / "sub"
    immutable_folders(sub)
    # The hook makes a folder the bump wrote in immutable, then refuses the commit.
    add_hook(repo, "pre-commit", f"chattr +i '{sub}'\nexit 1\n")

    refused = run_quenlit("patch", "--commit", cwd=repo)

    lines = refused.stderr.splitlines()
    assert refused.returncode == 1
    unrestored = [line for line in lines if line.startswith("quenlit: error: sub/VERSION: not restored")]
    assert len(unrestored) == 1, lines
    backup = unrestored[0].rsplit("its old bytes are in ", 1)[1]
    assert (repo / backup).read_bytes() == listed_file("1.0.0", listed["sub/VERSION"])
    assert lines[-1] == "quenlit: the rollback is unfinished; its record is kept, and the next bump tries again"
    assert "Traceback" not in refused.stderr
    # What could be restored was; the record stays for the rest.
    assert (repo / "README.md").read_bytes() == listed_file("1.0.0", listed["README.md"])
    assert (repo / RECORD).exists()

    subprocess.run(["chattr", "-i", str(sub)], check=True)
    (repo / ".git/hooks/pre-commit").unlink()
    shown = run_quenlit("show", cwd=repo)
    assert "the next bump will roll it back" in shown.stderr

    after = run_quenlit("patch", "--commit", cwd=repo)

    assert after.returncode == 0, after.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in after.stderr
    assert after.stdout == "1.0.1\n"
    assert {name: data for name, data in contents(repo).items() if not name.startswith(".git/")} == project_at(
        "1.0.1", listed
    )
    assert git(repo, "status", "--porcelain") == ""
    assert git(repo, "log", "--format=%s") == "Bump version: 1.0.0 → 1.0.1\nFirst"


# --- projects that share files --------------------------------------------------------------------


def test_overlapping_projects_bumped_at_once_take_turns_and_a_refused_commit_restores_all(
    new_project,
) -> None:
    root_config = (
        '[project]\nname = "root"\nversion = "1.0.0"\n\n[[tool.bumpversion.file]]\nfilename = "sub/shared.txt"\n'
        'search = "root={current_version}"\nreplace = "root={new_version}"\n'
    )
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


# --- owner and group --------------------------------------------------------------------------------


def refuse_owner(refused: "set[str]"):
    """An fchown that the process may not make: giving the owner ("owner"), or any group ("group")."""
    real = os.fchown

    def fchown(descriptor: int, uid: int, gid: int) -> None:
        if ("owner" in refused and uid != -1) or ("group" in refused and gid != -1):
            raise PermissionError(errno.EPERM, "Operation not permitted")
        real(descriptor, uid, gid)

    return fchown


@needs_root
@pytest.mark.parametrize(("refused", "group_kept"), [({"owner"}, True), ({"owner", "group"}, False)])
def test_the_group_is_kept_where_the_owner_cannot_be_and_losing_both_is_told(
    new_project, monkeypatch, caplog, refused: "set[str]", group_kept: bool
) -> None:
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    os.chown(root / "VERSION", 4243, 4242)
    monkeypatch.setattr(os, "fchown", refuse_owner(refused))

    with caplog.at_level(logging.WARNING, logger="quenlit"):
        bump("patch", config=root / "pyproject.toml")

    status = (root / "VERSION").stat()
    assert (status.st_gid == 4242) is group_kept
    warnings = [record.getMessage() for record in caplog.records if "keeps neither" in record.getMessage()]
    assert warnings == (
        []
        if group_kept
        else ["VERSION: the new file keeps neither the owner (4243) nor the group (4242) of the old one; it has 0:0"]
    )


def fchown_failing_with(number: int):
    def fchown(descriptor: int, uid: int, gid: int) -> None:
        raise OSError(number, os.strerror(number))

    return fchown


@pytest.mark.parametrize(
    ("number", "kept"), [(errno.ENOSYS, True), (errno.EOPNOTSUPP, True), (errno.EINVAL, True), (errno.EIO, False)]
)
def test_a_file_system_that_keeps_no_owners_is_bumped_and_a_real_failure_is_not(
    new_project, monkeypatch, number: int, kept: bool
) -> None:
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    # A FUSE file system answers every fchown so.
    monkeypatch.setattr(os, "fchown", fchown_failing_with(number))

    if kept:
        bump("patch", config=root / "pyproject.toml")
        assert contents(root) == project_at("1.0.1", {"VERSION": b""})
        return
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")
    assert caught.value.problems == (f"pyproject.toml: {os.strerror(number)}; every file was restored",)
    assert contents(root) == project_at("1.0.0", {"VERSION": b""})


USER, STAFF = 4243, 4242


@needs_to_run_as(USER, USER)
def test_an_ordinary_user_in_a_group_writable_project_keeps_the_group() -> None:
    root = Path(tempfile.mkdtemp(prefix="quenlit-group-"))
    try:
        os.chmod(root, 0o755)
        project = root / "project"
        make_project(project, project_at("1.0.0", {"VERSION": b"", "mine.txt": b"", "own.txt": b""}))
        for path in (project, project / "pyproject.toml", project / "VERSION"):
            os.chown(path, 0, STAFF)
            os.chmod(path, 0o775 if path.is_dir() else 0o664)
        # A file of a group the user is not in: neither its owner nor its group can be kept.
        os.chown(project / "mine.txt", 0, 0)
        os.chmod(project / "mine.txt", 0o644)
        # The user's own file in such a group keeps its owner, which is no loss to warn of.
        os.chown(project / "own.txt", USER, 0)
        os.chmod(project / "own.txt", 0o664)
        result = run_quenlit_through(as_user(USER, USER, f"--groups={STAFF}"), "patch", cwd=project)
        assert result.returncode == 0, result.stderr
        for name in ("pyproject.toml", "VERSION"):
            assert (project / name).stat().st_gid == STAFF
        warnings = [line for line in result.stderr.splitlines() if "keeps neither" in line]
        assert warnings == [
            f"WARNING: mine.txt: the new file keeps neither the owner (0) nor the group (0) of the old one; it has {USER}:{USER}"
        ]
    finally:
        shutil.rmtree(root)


# --- faults a suite must notice ---------------------------------------------------------------------


def test_a_rollback_without_hard_links_puts_the_old_bytes_back(new_project, monkeypatch) -> None:
    root = new_project(project_at("1.0.0", {"a/VERSION": b"# a\n", "b/VERSION": b"# b\n"}))
    before = contents(root)

    def no_links(*args: object, **kwargs: object) -> None:
        raise OSError(errno.EPERM, "Operation not permitted")

    real_replace = os.replace
    renames = []

    def second_rename_fails(*args: object, **kwargs: object) -> None:
        renames.append(args)
        if len(renames) == 2:
            raise OSError(errno.EIO, "Input/output error")
        real_replace(*args, **kwargs)  # type: ignore[arg-type]

    monkeypatch.setattr(os, "link", no_links)
    monkeypatch.setattr(os, "replace", second_rename_fails)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert caught.value.problems[0].endswith("Input/output error; every file was restored")
    assert contents(root) == before


def test_a_restore_that_is_refused_keeps_the_backup_where_removing_it_would_work(new_project, monkeypatch) -> None:
    root = new_project(project_at("1.0.0", {"a/VERSION": b"# a\n", "b/VERSION": b"# b\n"}))
    before = contents(root)
    real_replace = os.replace
    renames = []

    def refused_rename(source: str, *args: object, **kwargs: object) -> None:
        renames.append(source)
        if source.endswith(".bak"):
            raise OSError(errno.EPERM, "Operation not permitted")
        if len(renames) == 2:
            raise OSError(errno.EIO, "Input/output error")
        real_replace(source, *args, **kwargs)  # type: ignore[arg-type]

    monkeypatch.setattr(os, "replace", refused_rename)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert caught.value.unfinished
    unrestored = [problem for problem in caught.value.problems if "not restored" in problem]
    assert len(unrestored) == 1, caught.value.problems
    backup = unrestored[0].rsplit("its old bytes are in ", 1)[1]
    assert (root / backup).read_bytes() == before["pyproject.toml"]
    assert (root / RECORD).exists()

    monkeypatch.undo()
    assert bump("patch", config=root / "pyproject.toml").new_version == "1.0.1"
    assert contents(root) == project_at("1.0.1", {"a/VERSION": b"# a\n", "b/VERSION": b"# b\n"})


def test_a_backup_that_cannot_go_after_the_commit_is_removed_by_the_next_bump(new_project, monkeypatch, caplog) -> None:
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    real_unlink = os.unlink

    def backups_stay(name: str, *args: object, **kwargs: object) -> None:
        if name.endswith(".bak"):
            raise OSError(errno.EBUSY, "Device or resource busy")
        real_unlink(name, *args, **kwargs)  # type: ignore[arg-type]

    monkeypatch.setattr(os, "unlink", backups_stay)
    with caplog.at_level(logging.WARNING, logger="quenlit"):
        assert bump("patch", config=root / "pyproject.toml").new_version == "1.0.1"
    assert "Some backups of the old files could not be removed; the next bump removes them" in caplog.messages
    assert (root / RECORD).exists()

    monkeypatch.undo()
    assert bump("patch", config=root / "pyproject.toml").new_version == "1.0.2"
    assert leftovers(root) == [] and not (root / RECORD).exists()
    assert contents(root) == project_at("1.0.2", {"VERSION": b""})


@pytest.mark.parametrize("name", ["../project2/VERSION", "../proj/../project2/VERSION"])
def test_a_sibling_folder_whose_name_starts_like_the_project_is_outside_it(tmp_path: Path, name: str) -> None:
    make_project(tmp_path / "proj", {"pyproject.toml": listed_pyproject("1.0.0", (name,))})
    make_project(tmp_path / "project2", {"VERSION": listed_file("1.0.0")})

    with pytest.raises(BumpError) as caught:
        bump("patch", config=tmp_path / "proj/pyproject.toml")

    assert "outside the project folder" in caught.value.problems[0]
    assert (tmp_path / "project2/VERSION").read_bytes() == listed_file("1.0.0")


def test_the_signal_handlers_are_those_of_before_once_a_bump_ends(new_project) -> None:
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    numbers = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    received: list[int] = []
    mine = lambda number, frame: received.append(number)  # noqa: E731
    previous = {number: signal.signal(number, mine) for number in numbers}
    real_unlink, real_replace = os.unlink, os.replace

    def signal_then_unlink(name: str, *args: object, **kwargs: object) -> None:
        if name.endswith(".bak") and not received:
            os.kill(os.getpid(), signal.SIGTERM)
        real_unlink(name, *args, **kwargs)  # type: ignore[arg-type]

    def refused(source: str, *args: object, **kwargs: object) -> None:
        if not source.endswith(".bak"):
            raise OSError(errno.EIO, "Input/output error")
        real_replace(source, *args, **kwargs)  # type: ignore[arg-type]

    try:
        bump("patch", config=root / "pyproject.toml")
        assert all(signal.getsignal(number) is mine for number in numbers)
        with pytest.MonkeyPatch.context() as patch:
            # Once the files are replaced a signal ends nothing: the caller's handler has it after the bump.
            patch.setattr(os, "unlink", signal_then_unlink)
            assert bump("patch", config=root / "pyproject.toml").new_version == "1.0.2"
        assert received == [signal.SIGTERM]
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(os, "replace", refused)
            with pytest.raises(BumpError, match="every file was restored"):
                bump("patch", config=root / "pyproject.toml")
        assert all(signal.getsignal(number) is mine for number in numbers)
        (root / "pyproject.toml").write_bytes(listed_pyproject("1.0.1", ("missing",)))
        with pytest.raises(BumpError):
            bump("patch", config=root / "pyproject.toml")
        assert all(signal.getsignal(number) is mine for number in numbers)
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def test_what_git_could_not_undo_is_reported_and_the_record_kept(new_project, tmp_path: Path, monkeypatch) -> None:
    repo = new_project(project_at("1.0.0", {"VERSION": b""}), name="repo", repo=True)
    add_hook(repo, "pre-commit", "exit 1\n")

    def undo_fails(self: object) -> None:
        raise BumpError("tag v1.0.1: could not be deleted: cannot lock ref")

    monkeypatch.setattr(git_step.GitStep, "undo", undo_fails)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=repo / "pyproject.toml", commit=True)

    assert caught.value.unfinished
    assert "tag v1.0.1: could not be deleted: cannot lock ref" in caught.value.problems
    assert (repo / RECORD).exists()
    monkeypatch.undo()
    (repo / ".git/hooks/pre-commit").unlink()
    isolate_git(monkeypatch, tmp_path)  # undone with the rest
    assert bump("patch", config=repo / "pyproject.toml").new_version == "1.0.1"
    assert not (repo / RECORD).exists() and leftovers(repo) == []


# --- the class's namespace --------------------------------------------------------------------------


def test_the_module_holds_its_own_names_between_bumps_and_a_users_rebinding_is_kept(new_project) -> None:
    import pathlib

    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    namespace = vars(version_managment)
    names = ("Path", "save_config", "load_config", "logger")
    before = {name: namespace[name] for name in names}

    bump("patch", config=root / "pyproject.toml")
    assert {name: namespace[name] for name in names} == before
    assert isinstance(namespace["logger"], logging.Logger) and namespace["Path"] is pathlib.Path

    class UsersPath(pathlib.PosixPath):
        pass

    namespace["Path"] = UsersPath
    try:
        seen = []
        with_plan = threading.Event()

        def bump_in_a_thread() -> None:
            bump("patch", config=root / "pyproject.toml")
            with_plan.set()

        thread = threading.Thread(target=bump_in_a_thread)
        thread.start()
        # A caller without a plan goes through to what was bound before, even while one runs.
        seen.append(version_managment.Path("x"))
        thread.join(60)
        assert with_plan.is_set()
        assert all(type(path) is UsersPath for path in seen)
        assert namespace["Path"] is UsersPath
    finally:
        namespace["Path"] = before["Path"]


def test_the_stand_ins_are_bound_while_any_plan_runs_refuse_other_uses_and_go_however_plans_end() -> None:
    import pathlib

    from quenlit import seams

    namespace = vars(version_managment)
    names = ("Path", "save_config", "load_config", "logger")
    before = {name: namespace[name] for name in names}
    plan = object()  # never called here

    with pytest.raises(RuntimeError, match="a plan that fails"):
        with seams.active(plan):  # type: ignore[arg-type]
            with seams.active(plan):  # type: ignore[arg-type]
                pass
            assert all(namespace[name] is not before[name] for name in names)
            with pytest.raises(seams.Refused):
                version_managment.logger.error("not a call the class makes")
            raise RuntimeError("a plan that fails")
    assert {name: namespace[name] for name in names} == before

    class UsersPath(pathlib.PosixPath):
        pass

    try:
        with seams.active(plan):  # type: ignore[arg-type]
            namespace["Path"] = UsersPath
        assert namespace["Path"] is UsersPath
    finally:
        namespace["Path"] = before["Path"]


@needs_linux("the Linux branch of the durable sync")
def test_a_durable_sync_on_linux_is_an_fsync_of_files_and_folders_alike(new_project, monkeypatch) -> None:
    synced = []
    real = os.fsync
    monkeypatch.setattr(os, "fsync", lambda descriptor: (synced.append(os.fstat(descriptor).st_ino), real(descriptor)))
    root = new_project(project_at("1.0.0", {"VERSION": b""}))

    bump("patch", config=root / "pyproject.toml")

    folder = root.stat().st_ino
    # Each new file (the two replacements and the record) once; the folder around the backup
    # links, after the renames, and for the record.
    assert synced.count(folder) == 3
    assert len(synced) == 6
