"""What is on disk under a folder: written from a table of files, and read back to compare."""

import os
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


def contents(root: Path) -> "dict[str, bytes]":
    """Every file under `root`, hidden ones included, by its name within it."""
    return {str(path.relative_to(root)): path.read_bytes() for path in root.rglob("*") if path.is_file()}


def leftovers(root: Path) -> "list[str]":
    """What a bump left of its own under `root`: temporary files, backups, records."""
    return sorted(str(path.relative_to(root)) for path in root.rglob("*") if ".quenlit-" in path.name)


def work_tree(repo: Path) -> "dict[str, bytes | str]":
    """Every file outside .git, by its bytes (a link by its target): what a release may change there."""
    tree: dict[str, bytes | str] = {}
    for path in sorted(repo.rglob("*")):
        name = str(path.relative_to(repo))
        if name == ".git" or name.startswith(".git/"):
            continue
        if path.is_symlink():
            tree[name] = f"-> {os.readlink(path)}"
        elif path.is_file():
            tree[name] = path.read_bytes()
        else:
            tree[name] = "folder"
    return tree
