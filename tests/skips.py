"""Marks that skip a test where the machine lacks what it needs: root, or a tool of the system."""

import os
import shutil
import subprocess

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
