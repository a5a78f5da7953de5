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
    matches: set[str] = set()
    _walk(project_dir, start, [part for part in parts if part], matches)
    return sorted(match for match in matches if os.path.isfile(os.path.join(project_dir, match)))


def _walk(project_dir: str, folder: str, parts: "list[str]", matches: "set[str]") -> None:
    if not parts:
        matches.add(folder)
        return
    part, rest = parts[0], parts[1:]
    if not _MAGIC.intersection(part):
        _walk(project_dir, os.path.join(folder, part), rest, matches)
        return
    try:
        with os.scandir(os.path.join(project_dir, folder) or os.curdir) as entries:
            listed = [(entry.name, entry.is_dir(follow_symlinks=False)) for entry in entries]
    except OSError:
        return  # not a folder, or not one we may read: it names nothing
    for name, is_folder in listed:
        if name.startswith(".") and not part.startswith("."):
            continue  # hidden, unless the pattern itself starts with a dot there
        if part == "**":
            if is_folder:
                _walk(project_dir, os.path.join(folder, name), parts, matches)
            elif not rest:
                matches.add(os.path.join(folder, name))  # a last `**` names the files too
        elif fnmatchcase(name, part):
            _walk(project_dir, os.path.join(folder, name), rest, matches)
    if part == "**":
        _walk(project_dir, folder, rest, matches)  # no folder at all
