"""The command run as a user runs it, alone or beside others, and threads released together."""

import subprocess
import sys
import threading
import time
from pathlib import Path

QUENLIT = ("-m", "quenlit")


def run_quenlit(*args: str, cwd: Path, timeout: float = 60) -> "subprocess.CompletedProcess[str]":
    return run_python(*QUENLIT, *args, cwd=cwd, timeout=timeout)


def run_python(*args: str, cwd: "Path | None" = None, timeout: float = 60) -> "subprocess.CompletedProcess[str]":
    """A fresh interpreter, this one's, given `args`: a script of the test's, or `-c` and its code."""
    return subprocess.run(
        [sys.executable, *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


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
