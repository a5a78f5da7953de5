"""The processes a bump starts that can change the repository or the remote: the hooks, git's
commands that make the commit and the tag, and the push.

Each runs in a process group of its own, whose id is its leader's pid, so that one signal reaches
everything it started. `run` waits for it within a bound, asking a checkpoint ten times a second,
and stops the whole group (TERM, then KILL) when the bound passes or the checkpoint raises (a held
SIGINT, say). `Child` is what a record keeps of one (a hook's, the push's): its pid and its start
time, read from /proc, so that a later run after a kill of ours tells the process for ours and
never takes a pid reused since for it; `find` knows one by its arguments and its folder instead
(git's commands, which a record line each would slow down, and a push a kill left unnamed).
Before a bump is taken back, here or by that later run, its children are `settle`d: a group still
running is stopped, a push is waited for, so that neither lands after the rollback. Where /proc
cannot tell a start time, nothing is known for ours, and nothing is settled.
"""

import os
import signal
import subprocess
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable

# How long a child told to stop may take before it is killed.
STOP_GRACE = 5.0
# How often a running child's checkpoint is asked.
_SLICE = 0.1

KINDS = ("hook", "git", "push")


class Child:
    """A started child process, as the record keeps it: its kind (one of KINDS), its pid (its group's
    id too) and its start time in clock ticks after boot (None where that cannot be read)."""

    __slots__ = ("kind", "pid", "start")

    def __init__(self, kind: str, pid: int, start: "int | None") -> None:
        self.kind = kind
        self.pid = pid
        self.start = start

    def as_json(self) -> "dict[str, object]":
        return {"kind": self.kind, "pid": self.pid, "start": self.start}

    @classmethod
    def from_json(cls, recorded: object) -> "Child":
        """The child `as_json` described; raises ValueError for anything else."""
        if not isinstance(recorded, dict):
            raise ValueError("not a child process")
        kind, pid, start = recorded.get("kind"), recorded.get("pid"), recorded.get("start")
        if not (kind in KINDS and type(pid) is int and pid > 1 and (start is None or type(start) is int)):
            raise ValueError("not a child process")
        return cls(str(kind), pid, start)

    def running(self) -> bool:
        """Whether anything of its group still runs that is ours: the child itself, as its start
        time tells; once it has gone, a member of its group that started no earlier than it did,
        since neither its pid nor its group's id is given to another process while any of its
        members lives."""
        if self.start is None:
            return False
        leader = _stat(self.pid)
        if leader is not None and leader[2] != self.start:
            return False  # given to another process since, which is only done once nothing was left of it
        if leader is not None and leader[0] not in "ZX":
            return True
        return _any_in_group(self.pid, self.start)


def start_time(pid: int) -> "int | None":
    """When the process `pid` started, in clock ticks after boot; None where it cannot be told."""
    found = _stat(pid)
    return None if found is None else found[2]


def _stat(pid: int) -> "tuple[str, int, int] | None":
    """A process's state letter (Z for one that has ended but is not reaped yet), process group
    and start time, from /proc; None when there is no such process or it cannot be read."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as file:
            data = file.read()
    except OSError:
        return None
    # The name in parentheses may hold anything, parentheses and spaces included.
    fields = data[data.rfind(b")") + 2 :].split()
    try:
        state, group, start = fields[0].decode(), int(fields[2]), int(fields[19])
    except (IndexError, ValueError):
        return None
    return state, group, start


def _any_in_group(group: int, started_by: int) -> bool:
    """Whether a running process of process group `group` started no earlier than `started_by`."""
    for pid in _process_ids():
        found = _stat(pid)
        if found is not None and found[0] not in "ZX" and found[1] == group and found[2] >= started_by:
            return True
    return False


def _process_ids() -> "list[int]":
    try:
        return [int(name) for name in os.listdir("/proc") if name.isdigit()]
    except OSError:
        return []


def find(cwd: str, kinds: "dict[str, Callable[[list[str]], bool]]") -> "list[Child]":
    """This user's running processes in the folder `cwd` whose arguments one of `kinds` takes for
    its own, each as a child of that kind: how a later run knows a child that the record does not
    name (a kill came between its start and the record's line of it, or none is written for it)."""
    found = []
    for pid in _process_ids():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                argv = [os.fsdecode(argument) for argument in file.read().split(b"\0")[:-1]]
            kind = next((kind for kind, runs in kinds.items() if runs(argv)), None)
            if kind is None or os.readlink(f"/proc/{pid}/cwd") != cwd:
                continue
        except OSError:
            continue  # ended meanwhile, or not this user's
        start = start_time(pid)
        if start is not None:
            found.append(Child(kind, pid, start))
    return found


def run(
    argv: "list[str] | tuple[str, ...]",
    *,
    kind: str,
    cwd: str,
    env: "dict[str, str]",
    timeout: float,
    checkpoint: "Callable[[], object] | None" = None,
    started: "Callable[[Child], object] | None" = None,
    input: "bytes | None" = None,
    capture: bool = True,
    session: bool = False,
    parent_death: bool = False,
) -> "subprocess.CompletedProcess[bytes] | None":
    """Run `argv` in a process group of its own (in a session of its own with `session`: no terminal
    to prompt on), its output captured, or else sent to stderr; None when it ran past `timeout`
    seconds and was stopped.

    `started` is given the `Child` as soon as it exists, for the record. `checkpoint` is asked while
    it runs; what it raises stops the child first. With `parent_death`, the child is sent SIGTERM
    when this process dies, where the platform can tell it so. Raises OSError when it cannot start.
    """
    process = subprocess.Popen(
        argv,
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL if input is None else subprocess.PIPE,
        stdout=subprocess.PIPE if capture else 2,
        stderr=subprocess.PIPE if capture else 2,
        process_group=None if session else 0,
        start_new_session=session,
        preexec_fn=_parent_death_signal() if parent_death else None,
    )
    exits = _exit_descriptor(process.pid)
    terminal = _hand_terminal(process.pid) if kind == "git" else None
    try:
        if started is not None:
            started(Child(kind, process.pid, start_time(process.pid)))
        deadline = time.monotonic() + timeout
        stdout = stderr = b""
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                _stop(process, exits)
                return None
            wait = remaining if checkpoint is None else min(remaining, _SLICE)
            if capture:
                try:
                    stdout, stderr = process.communicate(input, timeout=wait)
                    break
                except subprocess.TimeoutExpired:
                    input = None  # what was not written yet is still being written
            elif _ended(process, wait, exits):
                process.wait()
                break
            if checkpoint is not None:
                checkpoint()
        return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)
    except BaseException:
        _stop(process, exits)
        raise
    finally:
        if terminal is not None:
            _take_terminal_back(terminal)
        if exits is not None:
            os.close(exits)


def _hand_terminal(group: int) -> "int | None":
    """Make the child's group the terminal's foreground while it runs, where this process has the
    terminal, so that a signer that asks for a passphrase there can read it rather than be stopped
    as a background job. Returns the terminal's descriptor, to take it back with; None otherwise."""
    try:
        terminal = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None  # no controlling terminal
    try:
        if os.tcgetpgrp(terminal) == os.getpgrp():
            os.tcsetpgrp(terminal, group)
            # One that read the terminal before it was handed over was stopped for it.
            _signal_group(group, signal.SIGCONT)
            return terminal
    except OSError:
        pass
    os.close(terminal)
    return None


def _take_terminal_back(terminal: int) -> None:
    # From the background, taking the terminal would stop this process, but for SIGTTOU held back.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTTOU})
    try:
        os.tcsetpgrp(terminal, os.getpgrp())
    except OSError:
        pass  # the terminal went, or the shell took it back
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        os.close(terminal)


def _exit_descriptor(pid: int) -> "int | None":
    """A descriptor that becomes readable when the child `pid` ends; None where there are none."""
    try:
        return os.pidfd_open(pid)
    except (AttributeError, OSError):
        return None


def _ended(process: "subprocess.Popen[bytes]", seconds: float, exits: "int | None") -> bool:
    """Whether the child has ended, waiting up to `seconds`. Where the system can tell without
    reaping it, it is not reaped: until it is, its group's id is given to no other group."""
    import select

    deadline = time.monotonic() + seconds
    poller = None
    if exits is not None:
        poller = select.poll()
        poller.register(exits, select.POLLIN)
    while not _has_ended(process):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        if poller is not None:
            poller.poll(remaining * 1000)
        else:
            time.sleep(min(remaining, 0.01))
    return True


def _has_ended(process: "subprocess.Popen[bytes]") -> bool:
    if process.returncode is not None:
        return True
    if hasattr(os, "waitid"):  # not on macOS, where Python leaves it out
        return os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    return process.poll() is not None


def _stop(process: "subprocess.Popen[bytes]", exits: "int | None") -> None:
    """Stop a child's whole group: TERM, then KILL to what is left once the child has ended or the
    grace has passed. The child is reaped last (unless the system reaped it to tell that it had
    ended: then what is left of its group is no longer known for ours)."""
    if process.returncode is None:
        _signal_group(process.pid, signal.SIGTERM)
        _ended(process, STOP_GRACE, exits)
    if process.returncode is None:
        _signal_group(process.pid, signal.SIGKILL)
    for pipe in (process.stdin, process.stdout, process.stderr):
        if pipe is not None:
            pipe.close()  # a process that left the group may hold the other end
    process.wait()


def _signal_group(group: int, number: int) -> None:
    try:
        os.killpg(group, number)
    except (ProcessLookupError, PermissionError):
        pass  # gone already, or none of its members is ours to signal


_prctl: "Callable[..., int] | None" = None


def _parent_death_signal() -> "Callable[[], None] | None":
    """What a child runs between fork and exec to be sent SIGTERM when this process dies (Linux's
    parent-death signal); None elsewhere. It calls the C library and makes system calls only: no
    import and no lock, which another thread of this process might have held when this one forked."""
    global _prctl
    import sys

    if not sys.platform.startswith("linux"):
        return None
    if _prctl is None:
        import ctypes

        try:
            _prctl = ctypes.CDLL(None, use_errno=True).prctl
        except (OSError, AttributeError):
            return None
    prctl, parent, number = _prctl, os.getpid(), int(signal.SIGTERM)

    def ask() -> None:
        prctl(1, number, 0, 0, 0)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            os._exit(1)  # this process died before it could be told

    return ask


def settle(recorded: "list[Child]", push_timeout: float) -> None:
    """What is done with the children a bump started before it is taken back, by this process or by
    a later run after a kill: a push still under way is waited for (up to `push_timeout` seconds,
    then stopped), so that the remote's answer is final; what else still runs is stopped."""
    for child in recorded:
        if child.kind == "push" and child.running():
            import logging

            logging.getLogger("quenlit").warning(
                "The interrupted bump's push (process %d) is still running; waiting up to %g s for it to end",
                child.pid,
                push_timeout,
            )
            _wait_while_running(child, push_timeout)
        _stop_group(child)


def _wait_while_running(child: Child, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while child.running() and time.monotonic() < deadline:
        time.sleep(0.02)


def _stop_group(child: Child) -> None:
    """Stop what still runs of a child's group, which may be no child of this process: TERM, then KILL."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        if not child.running():
            return
        _signal_group(child.pid, number)
        _wait_while_running(child, STOP_GRACE)
