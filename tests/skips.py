"""Marks that skip a test where the machine lacks what it needs: root, Linux, or a tool of the system."""

import os
import shutil
import subprocess
import sys

import pytest


def _strace_works() -> "str | None":
    if shutil.which("strace") is None:
        return "needs strace"
    probe = subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True, text=True)
    return None if probe.returncode == 0 else f"strace cannot trace here: {probe.stderr.strip()}"


_STRACE_MISSING = _strace_works()

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")
needs_chattr = pytest.mark.skipif(shutil.which("chattr") is None, reason="needs chattr")
needs_prlimit = pytest.mark.skipif(shutil.which("prlimit") is None, reason="needs prlimit")
needs_script = pytest.mark.skipif(shutil.which("script") is None, reason="needs script for a pseudo-terminal")
needs_setpriv = pytest.mark.skipif(shutil.which("setpriv") is None, reason="needs setpriv")
needs_strace = pytest.mark.skipif(_STRACE_MISSING is not None, reason=_STRACE_MISSING or "")
needs_bash = pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
needs_zsh = pytest.mark.skipif(shutil.which("zsh") is None, reason="needs zsh")
needs_tcsh = pytest.mark.skipif(shutil.which("tcsh") is None, reason="needs tcsh")
needs_gpg = pytest.mark.skipif(shutil.which("gpg") is None, reason="gpg is not installed (Debian: gnupg)")
needs_patch = pytest.mark.skipif(shutil.which("patch") is None, reason="needs the patch program")


def needs_linux(why: str) -> pytest.MarkDecorator:
    """Skips off Linux; `why` says what of Linux the test needs."""
    return pytest.mark.skipif(not sys.platform.startswith("linux"), reason=why)


def as_user(uid: int, gid: int, groups: str) -> "list[str]":
    """The command prefix that runs a program as an ordinary user. The interpreter may live where only
    root can read (a version manager's folder under /root), so the user may read and search any
    folder; writes are judged as for any user, which is what the tests look at."""
    caps = "+dac_read_search"
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", groups, f"--inh-caps={caps}", f"--ambient-caps={caps}"]


def _cannot_run_as(uid: int, gid: int) -> "str | None":
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return "needs root and setpriv"
    probe = subprocess.run(
        [*as_user(uid, gid, "--clear-groups"), sys.executable, "-c", "import quenlit"],
        capture_output=True,
        text=True,
    )
    if probe.returncode:
        return f"an ordinary user cannot run this interpreter: {probe.stderr.strip()[-200:]}"
    return None


def needs_to_run_as(uid: int, gid: int) -> pytest.MarkDecorator:
    """Skips where this interpreter with quenlit cannot be run as the user `uid` (through `as_user`)."""
    reason = _cannot_run_as(uid, gid)
    return pytest.mark.skipif(reason is not None, reason=reason or "")
