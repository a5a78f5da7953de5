"""A bump is all or nothing when it is killed, interrupted, raced, starved of disk or threaded.

Real processes, real signals and real files throughout: what each test asserts is what is on disk
afterwards, byte for byte.
"""

import collections
import fcntl
import logging
import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from commands import run_quenlit
from test_threads import run_together
from trees import snapshot, write_files

from quenlit.errors import BumpError
from quenlit.project import display_path
from quenlit.transaction import bump


def pyproject(version: str, listed: "tuple[str, ...]" = ()) -> bytes:
    entries = "".join(
        f'\n[[tool.bumpversion.file]]\nfilename = "{name}"\nsearch = "V={{current_version}}"\nreplace = "V={{new_version}}"\n'
        for name in listed
    )
    return f'[project]\nname = "app"\n# kept\nversion = "{version}"\n{entries}'.encode()


def listed_file(version: str, padding: bytes = b"") -> bytes:
    # The version last, so that a file cut short anywhere loses it.
    return padding + f"V={version}\n".encode()


def project_at(version: str, listed: "dict[str, bytes]") -> dict[str, bytes]:
    """The files of a project at `version`: pyproject.toml and those it lists (name: what comes before the version)."""
    contents = {"pyproject.toml": pyproject(version, tuple(listed))}
    contents.update((name, listed_file(version, padding)) for name, padding in listed.items())
    return contents


def write_project(root: Path, version: str, listed: "dict[str, bytes]") -> None:
    write_files(root, project_at(version, listed))


def contents(root: Path) -> dict[str, bytes]:
    """Every file under `root`, hidden ones included, by its name within it."""
    return {str(path.relative_to(root)): path.read_bytes() for path in root.rglob("*") if path.is_file()}


def leftovers(root: Path) -> list[str]:
    return sorted(str(path.relative_to(root)) for path in root.rglob("*") if ".quenlit-" in path.name)


def quenlit(*args: str, cwd: Path, via: "tuple[str, ...]" = ("-m", "quenlit")) -> "subprocess.Popen[str]":
    """Starts the command without waiting for it; `via` runs it through a script of the test's instead."""
    return subprocess.Popen(
        [sys.executable, *via, *args],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        encoding="utf-8",
    )


@pytest.fixture
def folder_lock():
    """Takes the flock a bump takes, on a descriptor of the project folder; gives what releases it,
    which the end of the test does at the latest."""
    held = []

    def take(folder: Path, operation: int = fcntl.LOCK_EX):
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        held.append(descriptor)
        fcntl.flock(descriptor, operation)
        return lambda: fcntl.flock(descriptor, fcntl.LOCK_UN)

    yield take
    for descriptor in held:
        os.close(descriptor)


# --- kills at random moments ----------------------------------------------------------------------

KILL_RUNS = 24
SEED = int(os.environ.get("QUENLIT_TEST_SEED") or random.SystemRandom().randrange(2**32))


# The kill moments are drawn from one timed bump, which stands for the later ones only while the
# machine's load stays as it was.
@pytest.mark.huge
@pytest.mark.serial
@pytest.mark.parametrize("kill", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_killed_bump_leaves_every_file_wholly_old_or_wholly_new(tmp_path: Path, kill: signal.Signals) -> None:
    listed = {"big.txt": (b"y" * 99 + b"\n") * 400_000}  # 40 MB
    write_project(tmp_path, "1.0.0", listed)
    started = time.perf_counter()
    assert run_quenlit("patch", cwd=tmp_path).returncode == 0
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

        process = quenlit("patch", cwd=tmp_path)
        time.sleep(delay)
        process.send_signal(kill)
        _, stderr = process.communicate(timeout=60)

        states = {}
        for name in old:
            data = (tmp_path / name).read_bytes()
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
                (tmp_path / name).write_bytes(data)

    print(f"{kill.name}, seed {SEED}, bump {duration:.2f} s: (exit status, states) {dict(outcomes)}")
    result = run_quenlit("patch", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    final = ".".join(map(str, [*version[:2], version[2] + 1]))
    assert result.stdout == final + "\n"
    assert contents(tmp_path) == project_at(final, listed)


# --- signals at each step of the commit -----------------------------------------------------------

# Sends the signal to itself from inside the Nth call of an os function that the commit makes
# (or the Nth record the class made, as it is reported), then carries on.
SIGNAL_AT = """\
import logging, os, signal, sys
import quenlit.files
from quenlit.cli import main

# A background job of a shell starts with SIGINT ignored; run as a terminal starts the command.
signal.signal(signal.SIGINT, signal.default_int_handler)

where, at, number = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
calls = 0

def signal_at(passed):
    global calls
    calls += 1
    if calls == at:
        os.kill(os.getpid(), number)
    return passed

if where == "record":
    logging.getLogger("quenlit.version_managment").addFilter(signal_at)
else:
    real = getattr(quenlit.files.os, where)
    setattr(quenlit.files.os, where, lambda *args, **kwargs: real(*signal_at(args), **kwargs))
sys.exit(main(sys.argv[4:]))
"""

SIGNALS = pytest.mark.parametrize(
    "number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"]
)
THREE_FILES = {"src/app/__init__.py": b"# app\n", "README.md": b"pip install app\n"}
# The three changed files, the record and its folder, then the two folders once the backups are
# linked and again once all are renamed.
COMMIT_FSYNCS = 9


def signalled_bump(root: Path, where: str, at: int, number: int) -> subprocess.CompletedProcess[str]:
    process = quenlit(where, str(at), str(number), "patch", cwd=root, via=("-c", SIGNAL_AT))
    stdout, stderr = process.communicate(timeout=60)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


@SIGNALS
@pytest.mark.parametrize("at", range(1, COMMIT_FSYNCS + 1), ids=lambda at: f"fsync{at}")
def test_signal_during_the_commit_rolls_every_file_back(tmp_path: Path, number: signal.Signals, at: int) -> None:
    write_project(tmp_path, "1.2.7", THREE_FILES)
    (tmp_path / "README.md").chmod(0o640)
    before = snapshot(tmp_path)

    result = signalled_bump(tmp_path, "fsync", at, number)

    assert result.returncode == 128 + number, result.stderr
    assert "quenlit: interrupted by a signal; every file was restored" in result.stderr.splitlines()
    assert result.stdout == ""
    assert "Version bumped" not in result.stderr
    assert snapshot(tmp_path) == before


@SIGNALS
@pytest.mark.parametrize(
    ("where", "at"),
    [
        pytest.param("unlink", 1, id="removing-the-backups"),
        pytest.param("record", 1, id="reporting"),
    ],
)
def test_signal_once_the_files_are_replaced_leaves_the_bump_done_and_says_so(
    tmp_path: Path, number: signal.Signals, where: str, at: int
) -> None:
    write_project(tmp_path, "1.2.7", THREE_FILES)

    result = signalled_bump(tmp_path, where, at, number)

    # Past the last rename nothing is undone; a status or message that says otherwise makes a
    # script run the bump again.
    assert contents(tmp_path) == project_at("1.2.8", THREE_FILES)
    assert "no file was changed" not in result.stderr
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.2.8\n"


def test_interrupt_before_the_commit_says_so_on_stderr_and_changes_nothing(tmp_path: Path) -> None:
    write_project(tmp_path, "1.2.7", THREE_FILES)
    before = snapshot(tmp_path)

    # The first listdir looks for what a killed run left, before anything is written.
    result = signalled_bump(tmp_path, "listdir", 1, signal.SIGINT)

    assert result.returncode == 130, result.stderr
    assert result.stdout == ""
    assert result.stderr.splitlines()[-1] == "quenlit: interrupted; no file was changed"
    assert snapshot(tmp_path) == before


# --- leftovers of a killed run ----------------------------------------------------------------------


def test_real_bump_removes_only_temporary_files_a_killed_one_left_and_a_dry_run_none(tmp_path: Path) -> None:
    write_project(tmp_path, "1.2.7", {"src/app/__init__.py": b""})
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
    write_files(tmp_path, dict.fromkeys(ours + not_ours, b"half a file"))
    before = snapshot(tmp_path)

    dry = run_quenlit("patch", "--dry-run", cwd=tmp_path)
    assert dry.returncode == 0, dry.stderr
    assert snapshot(tmp_path) == before

    real = run_quenlit("patch", cwd=tmp_path)
    assert real.returncode == 0, real.stderr
    assert leftovers(tmp_path) == sorted(not_ours)
    for name in ours:
        assert f"INFO: Removed {name}, left by an interrupted bump" in real.stderr.splitlines()
    assert (tmp_path / "src/app/__init__.py").read_bytes() == listed_file("1.2.8")


# --- concurrent bumps -----------------------------------------------------------------------------

RACERS = 10


def test_concurrent_bumps_take_turns_and_none_is_lost(tmp_path: Path, folder_lock) -> None:
    listed = {"big.txt": b"z" * 2_000_000 + b"\n", "src/app/__init__.py": b"# app\n"}
    write_project(tmp_path, "1.2.7", listed)
    # All of them queue on the lock the test holds, then go at once.
    release = folder_lock(tmp_path)
    processes = [quenlit("patch", cwd=tmp_path) for _ in range(RACERS)]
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
    assert contents(tmp_path) == project_at(f"1.2.{7 + RACERS}", listed)


THREAD_ROUNDS = 30


def test_threads_bumping_two_projects_keep_their_versions_and_records_apart(tmp_path: Path, caplog) -> None:
    caplog.set_level(logging.INFO, logger="quenlit.version_managment")
    projects = {"1.0": tmp_path / "one", "7.3": tmp_path / "seven"}
    for (series, root), name in zip(projects.items(), ("one.txt", "seven.txt"), strict=True):
        write_project(root, f"{series}.0", {name: b""})
    configs = [str(root / "pyproject.toml") for root in projects.values()]

    for round_ in range(THREAD_ROUNDS):
        results = run_together([lambda config=config: bump("patch", config=config) for config in configs])
        assert [result.new_version for result in results] == [f"{series}.{round_ + 1}" for series in projects]

    records = collections.Counter(
        record.getMessage() for record in caplog.records if record.name == "quenlit.version_managment"
    )
    wanted = collections.Counter()
    for series, name in zip(projects, ("one.txt", "seven.txt"), strict=True):
        for patch in range(THREAD_ROUNDS):
            old, new = f"{series}.{patch}", f"{series}.{patch + 1}"
            wanted[f"Updated {name}: 'V={old}' → 'V={new}'"] += 1
            wanted[f"Version bumped from {old} to {new}"] += 1
    assert records == wanted
    for (series, root), name in zip(projects.items(), ("one.txt", "seven.txt"), strict=True):
        assert contents(root) == project_at(f"{series}.{THREAD_ROUNDS}", {name: b""})


def test_threads_bumping_one_project_take_turns(tmp_path: Path) -> None:
    write_project(tmp_path, "2.0.0", {"VERSION": b""})
    config = str(tmp_path / "pyproject.toml")

    printed = []
    for _ in range(THREAD_ROUNDS):
        printed += [result.new_version for result in run_together([lambda: bump("patch", config=config)] * 2)]

    assert sorted(printed, key=lambda version: int(version.split(".")[2])) == [
        f"2.0.{patch}" for patch in range(1, 2 * THREAD_ROUNDS + 1)
    ]
    assert contents(tmp_path) == project_at(f"2.0.{2 * THREAD_ROUNDS}", {"VERSION": b""})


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
    tmp_path: Path, folder_lock, held: int, dry_run: bool, waits: bool
) -> None:
    write_project(tmp_path, "1.2.7", {"VERSION": b""})
    before = snapshot(tmp_path)
    folder_lock(tmp_path, held)

    started = time.monotonic()
    if waits:
        with pytest.raises(BumpError) as caught:
            bump("patch", config=tmp_path / "pyproject.toml", dry_run=dry_run, lock_timeout=0.3)
        assert caught.value.problems == (
            f"{display_path(str(tmp_path))}: another bump of this project has been running for over 0.3 s; try again once it has ended",
        )
        assert 0.3 <= time.monotonic() - started < 5
    else:
        assert bump("patch", config=tmp_path / "pyproject.toml", dry_run=True, lock_timeout=0.3).new_version == "1.2.8"
    assert snapshot(tmp_path) == before


def test_bump_goes_ahead_once_the_lock_is_released(tmp_path: Path, folder_lock) -> None:
    write_project(tmp_path, "1.2.7", {"VERSION": b""})
    threading.Timer(0.3, folder_lock(tmp_path)).start()

    started = time.monotonic()
    assert bump("patch", config=tmp_path / "pyproject.toml", lock_timeout=10).new_version == "1.2.8"
    assert time.monotonic() - started >= 0.3
    assert (tmp_path / "VERSION").read_bytes() == listed_file("1.2.8")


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
    write_project(small_disk, "1.2.7", listed)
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
