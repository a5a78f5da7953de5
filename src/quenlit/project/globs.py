"""Entries with `glob = "docs/**/*.md"`: the files a pattern names in the project folder."""

import os
from fnmatch import fnmatchcase

_MAGIC = frozenset("*?[")


def expand(project_dir: str, pattern: str) -> "list[str]":
    """The regular files `pattern` names, relative to `project_dir` as the pattern is, sorted.

    `**` as a whole component stands for any number of folders; a wildcard never matches a hidden
    name (one starting with a dot), though the pattern may name one itself, as `.github/*.yml`
    and `docs/.*.md` do. `**` does not descend into linked folders: a link to a folder above
    would make the walk endless. Where a match lies, inside the project or not, is for the caller
    to judge.
    """
    parts = pattern.split("/")
    start = "/" if parts[0] == "" else ""
    parts = [part for part in parts if part]
    matches: set[str] = set()
    if parts:
        _walk(project_dir, start, parts, matches)
    return sorted(matches)


def _walk(project_dir: str, folder: str, parts: "list[str]", matches: "set[str]") -> None:
    part, rest = parts[0], parts[1:]
    if not _MAGIC.intersection(part):
        path = os.path.join(folder, part)
        if rest:
            _walk(project_dir, path, rest, matches)
        elif os.path.isfile(os.path.join(project_dir, path)):
            matches.add(path)
        return
    if part == "**" and rest:
        _walk(project_dir, folder, rest, matches)  # no folder at all
    hidden_too = part.startswith(".")
    try:
        with os.scandir(os.path.join(project_dir, folder) or os.curdir) as entries:
            # Only what can match is kept, so a folder of other files costs no memory; the folders
            # are walked once the listing is closed, so that a deep walk holds one descriptor.
            folders = []
            for entry in entries:
                name = entry.name
                if name.startswith(".") and not hidden_too:
                    continue  # hidden, unless the pattern itself starts with a dot there
                if part == "**":
                    if entry.is_dir(follow_symlinks=False):
                        folders.append(name)
                    elif not rest and _is_file(entry):
                        matches.add(os.path.join(folder, name))  # a last `**` names the files too
                elif not fnmatchcase(name, part):
                    continue
                elif rest:
                    folders.append(name)
                elif _is_file(entry):
                    matches.add(os.path.join(folder, name))
    except OSError:
        return  # not a folder, or not one we may read: it names nothing
    for name in folders:
        _walk(project_dir, os.path.join(folder, name), parts if part == "**" else rest, matches)


def _is_file(entry: "os.DirEntry[str]") -> bool:
    """Whether a listed name is a regular file, a link followed: a stat only for a link."""
    try:
        return entry.is_file()
    except OSError:
        return False
