"""The command run as a user runs it, alone or beside others, and threads released together."""

import os
import re
import subprocess
import sys
import threading
import time
from collections.abc import Mapping, Sequence
from pathlib import Path

QUENLIT = ("-m", "quenlit")


def run_quenlit(*args: str, cwd: Path, timeout: float = 60) -> "subprocess.CompletedProcess[str]":
    return run_python(*QUENLIT, *args, cwd=cwd, timeout=timeout)


def run_quenlit_through(
    prefix: "Sequence[str]",
    *args: str,
    cwd: Path,
    timeout: float = 60,
    env: "Mapping[str, str] | None" = None,
) -> "subprocess.CompletedProcess[str]":
    """The command run by `prefix`, a program that runs another (a tracer, a change of user)."""
    return run_python(*QUENLIT, *args, cwd=cwd, timeout=timeout, env=env, prefix=prefix)


def run_python(
    *args: str,
    cwd: "Path | None" = None,
    timeout: float = 60,
    env: "Mapping[str, str] | None" = None,
    prefix: "Sequence[str]" = (),
) -> "subprocess.CompletedProcess[str]":
    """A fresh interpreter, this one's, given `args`: a script of the test's, or `-c` and its code;
    run by `prefix` where one is given."""
    return subprocess.run(
        [*prefix, sys.executable, *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=timeout,
        stdin=subprocess.DEVNULL,
        env=env,
    )


def run_killed_at(
    calls: str, at: int, *args: str, cwd: Path, follow: bool = False, via: "Sequence[str]" = QUENLIT
) -> "subprocess.CompletedProcess[str]":
    """The command, killed by SIGKILL at its `at`th system call of `calls` (strace counts each kind of
    call on its own); with `follow`, the calls of the processes it starts count too. `via` runs a
    script of the test's instead (`-c` and its code)."""
    strace = ["strace", *(["-f"] if follow else []), "-o", os.devnull, "-e", f"inject={calls}:signal=SIGKILL:when={at}"]
    # Without bytecode written, the interpreter's own renames do not count among the command's.
    quiet = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    return run_python(*via, *args, cwd=cwd, timeout=120, env=quiet, prefix=strace)


def run_traced(trace: Path, *args: str, cwd: Path) -> "subprocess.CompletedProcess[str]":
    """The command under strace, which writes to `trace` each sync, rename and removal it makes,
    with the paths of the descriptors they go through. The command's own process only: up to a few
    files, its syncs run there too."""
    strace = ["strace", "-y", "-o", str(trace), "-e", "trace=fsync,fdatasync,renameat,renameat2,unlinkat"]
    quiet = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}  # no renames of the interpreter's own
    return run_quenlit_through(strace, *args, cwd=cwd, env=quiet)


# A descriptor as `strace -y` shows it, its path in <>, and the name given relative to it, if any.
_TRACED_PATH = re.compile(r'(?:\d+|AT_FDCWD)<((?:[^>\\]|\\.)*)>(?:, "((?:[^"\\]|\\.)*)")?')


def traced_calls(trace: Path) -> "list[tuple[str, list[str]]]":
    """Each call in the log of `run_traced` that succeeded, with the paths it names."""
    calls = []
    for line in trace.read_text().splitlines():
        call, _, rest = line.partition("(")
        if rest.endswith(" = 0"):
            paths = [os.path.join(folder, name) if name else folder for folder, name in _TRACED_PATH.findall(rest)]
            calls.append((call, paths))
    return calls


def unsynced_when_removed(calls: "list[tuple[str, list[str]]]", removed: str) -> "list[tuple[list[str], list[str]]]":
    """For each removal of the file `removed` in `calls`: the files renamed into place since the one
    before, and what of them was not durable when it went, by path. A new file is durable once its
    bytes were synced (under its temporary name before the rename, or under its own after it), and
    its name once its folder was synced after the rename. A backup renamed back holds bytes the
    bump did not write: only its name is asked for."""
    removals = []
    start = 0
    for index, (call, paths) in enumerate(calls):
        if call != "unlinkat" or paths != [removed]:
            continue
        renamed, missing = [], []
        for at in range(start, index):
            call, paths = calls[at]
            if not call.startswith("renameat"):
                continue
            source, target = paths
            renamed.append(target)
            synced_before = {paths[0] for call, paths in calls[start:at] if call in ("fsync", "fdatasync")}
            synced_after = {paths[0] for call, paths in calls[at + 1 : index] if call in ("fsync", "fdatasync")}
            if not source.endswith(".bak") and source not in synced_before and target not in synced_after:
                missing.append(f"{target}: its bytes")
            if os.path.dirname(target) not in synced_after:
                missing.append(f"{target}: its name")
        removals.append((renamed, missing))
        start = index + 1
    return removals


def start_quenlit(
    *args: str, cwd: Path, via: "tuple[str, ...]" = QUENLIT, own_session: bool = False
) -> "subprocess.Popen[str]":
    """Starts the command without waiting for it; `via` runs it through a script of the test's instead.
    In a session of its own, a signal sent to its process group reaches it as a terminal's Ctrl-C would."""
    return subprocess.Popen(
        [sys.executable, *via, *args],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        encoding="utf-8",
        start_new_session=own_session,
    )


def finished(processes: "list[subprocess.Popen[str]]") -> "list[tuple[int, str, str]]":
    """Each process's exit status, stdout and stderr, once all have ended."""
    outputs = [process.communicate(timeout=120) for process in processes]
    return [(process.returncode, *output) for process, output in zip(processes, outputs, strict=True)]


def wait_for(path: Path, timeout: float = 30) -> None:
    """Waits until `path` exists: a hook or a helper process touches it to say it has got that far."""
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} never appeared"
        time.sleep(0.01)


def run_together(functions):
    """Runs each function on a thread of its own, all released at once; gives their results."""
    barrier = threading.Barrier(len(functions))
    results = [None] * len(functions)
    errors = []

    def run(index, function):
        barrier.wait()
        try:
            results[index] = function()
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=item) for item in enumerate(functions)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    if errors:
        raise errors[0]
    return results


def shadow_program(monkeypatch, folder: Path, name: str, script: str) -> Path:
    """A shell script of the test's own, named `name` in `folder`, found on PATH before the real
    program (which it may still run by its full path)."""
    program = folder / name
    folder.mkdir(parents=True, exist_ok=True)
    program.write_text("#!/bin/sh\n" + script)
    program.chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
    return program


# Run as `python -c SIGNAL_AT WHERE AT NUMBER ARGS...`: the command, which sends itself signal NUMBER
# from inside the AT-th call of the os function WHERE that quenlit.files makes (or, for "record",
# the AT-th record the class makes, as it is reported), then carries on.
SIGNAL_AT = """\
import logging, os, signal, sys
import quenlit.files
from quenlit.command.cli import main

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


def run_signalled(where: str, at: int, number: int, *args: str, cwd: Path) -> "subprocess.CompletedProcess[str]":
    """The command, signalled by itself at a moment of its work (see SIGNAL_AT); waits for it."""
    return run_python("-c", SIGNAL_AT, where, str(at), str(number), *args, cwd=cwd)
