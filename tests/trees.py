"""Project trees on disk, and the command run on them as a user runs it."""

import os
import subprocess
import sys
from pathlib import Path


def write_files(root: Path, files: "dict[str, str | bytes]") -> None:
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")


def snapshot(root: Path) -> "dict[str, object]":
    """Every entry under `root`, hidden ones included: file bytes and modification times, link targets, folders."""
    entries: dict[str, object] = {}
    for folder, names, filenames in os.walk(root):
        for name in names + filenames:
            path = Path(folder, name)
            key = str(path.relative_to(root))
            if path.is_symlink():
                entries[key] = ("link", os.readlink(path))
            elif path.is_file():
                entries[key] = (path.read_bytes(), path.stat().st_mtime_ns, path.stat().st_mode)
            else:
                entries[key] = ("other", path.lstat().st_mode)
    return entries


def run_quenlit(*args: str, cwd: Path, timeout: float = 60) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(
        [sys.executable, "-m", "quenlit", *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )
