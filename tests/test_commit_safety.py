"""A bump is all or nothing when it is killed, interrupted, raced or starved of disk; its signal
handlers go with it; and what it wrote is on the disk before its record goes.

Real processes, real signals and real files throughout: what each test asserts is what is on disk
afterwards, byte for byte.
"""

import collections
import errno
import fcntl
import os
import random
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
from commands import run_quenlit, run_signalled, run_traced, start_quenlit, traced_calls, unsynced_when_removed
from projects import listed_file, listed_pyproject, make_project, project_at
from skips import needs_strace
from trees import contents, leftovers, snapshot, write_files

from quenlit.errors import BumpError, display_path
from quenlit.files import RECORD_NAME as RECORD
from quenlit.transaction.project_bump import bump

# --- kills at random moments ----------------------------------------------------------------------

KILL_RUNS = 24
SEED = int(os.environ.get("QUENLIT_TEST_SEED") or random.SystemRandom().randrange(2**32))


# The kill moments are drawn from one timed bump, which stands for the later ones only while the
# machine's load stays as it was.
@pytest.mark.huge
@pytest.mark.serial
@pytest.mark.parametrize("kill", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_killed_bump_leaves_every_file_wholly_old_or_wholly_new(new_project, kill: signal.Signals) -> None:
    listed = {"big.txt": (b"y" * 99 + b"\n") * 400_000}  # 40 MB
    root = new_project(project_at("1.0.0", listed))
    started = time.perf_counter()
    assert run_quenlit("patch", cwd=root).returncode == 0
    duration = time.perf_counter() - started
    rng = random.Random(SEED)
    version = [1, 0, 1]
    outcomes = collections.Counter()

    for run in range(KILL_RUNS):
        old_version = ".".join(map(str, version))
        new_version = ".".join(map(str, [*version[:2], version[2] + 1]))
        old, new = project_at(old_version, listed), project_at(new_version, listed)
        delay = rng.uniform(0, duration * 1.1)
        context = f"seed {SEED} (QUENLIT_TEST_SEED replays it), run {run}, {kill.name} after {delay:.3f} s"

        process = start_quenlit("patch", cwd=root)
        time.sleep(delay)
        process.send_signal(kill)
        _, stderr = process.communicate(timeout=60)

        states = {}
        for name in old:
            data = (root / name).read_bytes()
            assert data in (old[name], new[name]), f"{context}: {name} is neither old nor new ({len(data)} bytes)"
            states[name] = "new" if data == new[name] else "old"
        finished = process.returncode == 0
        outcomes[process.returncode, *sorted(set(states.values()))] += 1
        if finished:
            assert set(states.values()) == {"new"}, f"{context}: exit 0, but {states}"
        if kill == signal.SIGTERM:
            assert process.returncode in (0, 128 + signal.SIGTERM, -signal.SIGTERM), f"{context}: {stderr}"
            # Before the commit it ends the process, during it the commit rolls back, and once the
            # files are replaced the command finishes: any exit but 0 leaves every file old.
            if not finished:
                assert set(states.values()) == {"old"}, f"{context}: {states} {stderr}"
            if process.returncode == 128 + signal.SIGTERM:
                assert "every file was restored" in stderr, context
        if set(states.values()) == {"new"}:
            version[2] += 1
        elif len(set(states.values())) > 1:
            # A kill between two renames: each file whole, but pyproject.toml ahead of big.txt,
            # which a strict bump would then refuse. Start the next run from the old state.
            for name, data in old.items():
                (root / name).write_bytes(data)

    print(f"{kill.name}, seed {SEED}, bump {duration:.2f} s: (exit status, states) {dict(outcomes)}")
    result = run_quenlit("patch", cwd=root)
    assert result.returncode == 0, result.stderr
    final = ".".join(map(str, [*version[:2], version[2] + 1]))
    assert result.stdout == final + "\n"
    assert contents(root) == project_at(final, listed)


# --- signals at each step of the commit -----------------------------------------------------------

SIGNALS = pytest.mark.parametrize(
    "number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"]
)
THREE_FILES = {"src/app/__init__.py": b"# app\n", "README.md": b"pip install app\n"}
# The three changed files, the record and its folder, then the two folders once the backups are
# linked and again once all are renamed.
COMMIT_FSYNCS = 9


@SIGNALS
@pytest.mark.parametrize("at", range(1, COMMIT_FSYNCS + 1), ids=lambda at: f"fsync{at}")
def test_signal_during_the_commit_rolls_every_file_back(new_project, number: signal.Signals, at: int) -> None:
    root = new_project(project_at("1.2.7", THREE_FILES))
    (root / "README.md").chmod(0o640)
    before = snapshot(root)

    result = run_signalled("fsync", at, number, "patch", cwd=root)

    assert result.returncode == 128 + number, result.stderr
    assert "quenlit: interrupted by a signal; every file was restored" in result.stderr.splitlines()
    assert result.stdout == ""
    assert "Version bumped" not in result.stderr
    assert snapshot(root) == before


@SIGNALS
@pytest.mark.parametrize(
    ("where", "at"),
    [
        pytest.param("unlink", 1, id="removing-the-backups"),
        pytest.param("record", 1, id="reporting"),
    ],
)
def test_signal_once_the_files_are_replaced_leaves_the_bump_done_and_says_so(
    new_project, number: signal.Signals, where: str, at: int
) -> None:
    root = new_project(project_at("1.2.7", THREE_FILES))

    result = run_signalled(where, at, number, "patch", cwd=root)

    # Past the last rename nothing is undone; a status or message that says otherwise makes a
    # script run the bump again.
    assert contents(root) == project_at("1.2.8", THREE_FILES)
    assert "no file was changed" not in result.stderr
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.2.8\n"


def test_interrupt_before_the_commit_says_so_on_stderr_and_changes_nothing(new_project) -> None:
    root = new_project(project_at("1.2.7", THREE_FILES))
    before = snapshot(root)

    # The first listdir looks for what a killed run left, before anything is written.
    result = run_signalled("listdir", 1, signal.SIGINT, "patch", cwd=root)

    assert result.returncode == 130, result.stderr
    assert result.stdout == ""
    assert result.stderr.splitlines()[-1] == "quenlit: interrupted; no file was changed"
    assert snapshot(root) == before


# --- leftovers of a killed run ----------------------------------------------------------------------


def test_real_bump_removes_only_temporary_files_a_killed_one_left_and_a_dry_run_none(new_project) -> None:
    root = new_project(project_at("1.2.7", {"src/app/__init__.py": b""}))
    ours = [".pyproject.toml.quenlit-0123456789ab.tmp", "src/app/.__init__.py.quenlit-ba9876543210.tmp"]
    not_ours = [
        ".pyproject.toml.quenlit-0123.tmp",  # not a name we make
        "pyproject.toml.quenlit-0123456789ab.tmp",
        ".pyproject.toml.quenlit-0123456789ab.tmp.orig",
        "docs/.index.md.quenlit-0123456789ab.tmp",  # a folder the bump does not write
        # A backup may be the only copy of a file's old bytes (of another project's interrupted
        # bump, say): it goes only through the record that names it.
        ".pyproject.toml.quenlit-0123456789ab.bak",
        "src/app/.__init__.py.quenlit-ba9876543210.bak",
    ]
    write_files(root, dict.fromkeys(ours + not_ours, b"half a file"))
    before = snapshot(root)

    dry = run_quenlit("patch", "--dry-run", cwd=root)
    assert dry.returncode == 0, dry.stderr
    assert snapshot(root) == before

    real = run_quenlit("patch", cwd=root)
    assert real.returncode == 0, real.stderr
    assert leftovers(root) == sorted(not_ours)
    for name in ours:
        assert f"INFO: Removed {name}, left by an interrupted bump" in real.stderr.splitlines()
    assert (root / "src/app/__init__.py").read_bytes() == listed_file("1.2.8")


# --- concurrent bumps -----------------------------------------------------------------------------

RACERS = 10


def test_concurrent_bumps_take_turns_and_none_is_lost(new_project, folder_lock) -> None:
    listed = {"big.txt": b"z" * 2_000_000 + b"\n", "src/app/__init__.py": b"# app\n"}
    root = new_project(project_at("1.2.7", listed))
    # All of them queue on the lock the test holds, then go at once.
    release = folder_lock(root)
    processes = [start_quenlit("patch", cwd=root) for _ in range(RACERS)]
    time.sleep(0.5)
    release()
    results = [(process.communicate(timeout=60), process.returncode) for process in processes]

    for (stdout, stderr), returncode in results:
        assert returncode == 0, stderr
        # Each bumps from the version the one before it wrote.
        bumped = [line for line in stderr.splitlines() if "Version bumped" in line]
        previous = f"1.2.{int(stdout.split('.')[2]) - 1}"
        assert bumped == [f"INFO: Version bumped from {previous} to {stdout.strip()}"], stderr
    printed = sorted(stdout.strip() for (stdout, _), _ in results)
    assert printed == sorted(f"1.2.{patch}" for patch in range(8, 8 + RACERS))
    # No lock file, no leftover: the same files as before, all at the last version.
    assert contents(root) == project_at(f"1.2.{7 + RACERS}", listed)


# --- the lock's bounded wait ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("held", "dry_run", "waits"),
    [
        pytest.param(fcntl.LOCK_EX, False, True, id="bump-behind-a-bump"),
        pytest.param(fcntl.LOCK_SH, False, True, id="bump-behind-a-dry-run"),
        pytest.param(fcntl.LOCK_EX, True, True, id="dry-run-behind-a-bump"),
        pytest.param(fcntl.LOCK_SH, True, False, id="dry-runs-side-by-side"),
    ],
)
def test_bump_waits_for_the_lock_a_bounded_time(
    new_project, folder_lock, held: int, dry_run: bool, waits: bool
) -> None:
    root = new_project(project_at("1.2.7", {"VERSION": b""}))
    before = snapshot(root)
    folder_lock(root, held)

    started = time.monotonic()
    if waits:
        with pytest.raises(BumpError) as caught:
            bump("patch", config=root / "pyproject.toml", dry_run=dry_run, lock_timeout=0.3)
        assert caught.value.problems == (
            f"{display_path(str(root))}: another bump of this project has been running for over 0.3 s; try again once it has ended",
        )
        assert 0.3 <= time.monotonic() - started < 5
    else:
        assert bump("patch", config=root / "pyproject.toml", dry_run=True, lock_timeout=0.3).new_version == "1.2.8"
    assert snapshot(root) == before


def test_bump_goes_ahead_once_the_lock_is_released(new_project, folder_lock) -> None:
    root = new_project(project_at("1.2.7", {"VERSION": b""}))
    threading.Timer(0.3, folder_lock(root)).start()

    started = time.monotonic()
    assert bump("patch", config=root / "pyproject.toml", lock_timeout=10).new_version == "1.2.8"
    assert time.monotonic() - started >= 0.3
    assert (root / "VERSION").read_bytes() == listed_file("1.2.8")


# --- a full disk ------------------------------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path: Path):
    """A 1 MiB tmpfs, unmounted at the end; skips where it cannot be mounted."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)], capture_output=True, text=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True)


def test_full_disk_changes_nothing_and_a_rerun_succeeds_once_space_is_freed(small_disk: Path) -> None:
    listed = {"big.txt": (b"c" * 399 + b"\n") * 1000}  # 400 KB
    make_project(small_disk, project_at("1.2.7", listed))
    (small_disk / "filler").write_bytes(b"f" * 400_000)
    before = snapshot(small_disk)

    result = run_quenlit("patch", cwd=small_disk)

    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "quenlit: error: big.txt: No space left on device; every file was restored",
        "quenlit: no file was changed",
    ]
    assert snapshot(small_disk) == before
    (small_disk / "filler").unlink()
    rerun = run_quenlit("patch", cwd=small_disk)
    assert rerun.returncode == 0, rerun.stderr
    assert contents(small_disk) == project_at("1.2.8", listed)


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


# --- durable before the record goes ---------------------------------------------------------------


@needs_strace
def test_each_new_file_and_its_folder_are_synced_before_the_record_goes(new_project, tmp_path: Path) -> None:
    listed = {"src/app/__init__.py": b"# app\n", "README.md": b"# app\n"}
    root = new_project(project_at("1.0.0", listed))
    trace = tmp_path / "trace"

    result = run_traced(trace, "patch", cwd=root)

    assert result.returncode == 0, result.stderr
    real = os.path.realpath(root)
    [(renamed, unsynced)] = unsynced_when_removed(traced_calls(trace), os.path.join(real, RECORD))
    # The record is a new file too, in place before the first original is replaced.
    assert renamed[0] == os.path.join(real, RECORD)
    assert sorted(renamed[1:]) == [
        os.path.join(real, name) for name in ("README.md", "pyproject.toml", "src/app/__init__.py")
    ]
    assert unsynced == []
