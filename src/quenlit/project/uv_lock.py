"""Keeping uv.lock in step: the version the lock records for the project itself follows the bump.

A lock may run to megabytes, so only the project's own `[[package]]` block is found (by a scan
for its header) and read; the edit is the version's value alone, every other byte kept.
"""

import os
import posixpath
import re

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping

LOCK_NAME = "uv.lock"

# uv writes each package as `[[package]]` then its name on the next line, a table per line. The
# patterns are compiled at their first use (and kept by re), so that a bump without a lock pays nothing.
_PACKAGE = r'\[\[package\]\]\r?\nname = "([^"\\\r\n]*)"'
_NEXT_TABLE = r"^\["
_VERSION = r'^version = "([^"\\\r\n]*)"'


class LockedProject:
    """Where a project's version stands in a lock's text, what it is, and the name the lock gives it."""

    __slots__ = ("start", "end", "version", "name")

    def __init__(self, start: int, end: int, version: str, name: str) -> None:
        self.name = name
        self.start = start
        self.end = end
        self.version = version


def find(project_dir: str) -> "str | None":
    """The nearest uv.lock beside a pyproject.toml, from `project_dir` up to the repository's top."""
    folder = os.path.abspath(project_dir)
    while True:
        lock = os.path.join(folder, LOCK_NAME)
        if os.path.isfile(lock) and os.path.isfile(os.path.join(folder, "pyproject.toml")):
            return lock
        parent = os.path.dirname(folder)
        if parent == folder or os.path.exists(os.path.join(folder, ".git")):
            return None
        folder = parent


def normalise_name(name: str) -> str:
    """A distribution name as PEP 503 compares it."""
    lowered = name.lower()
    if "_" in lowered or "." in lowered or "--" in lowered:
        return re.sub(r"[-_.]+", "-", lowered)
    return lowered


def locate(text: str, name: str, member: str) -> "LockedProject | None":
    """The version of the package `name` whose source is editable or virtual at `member`.

    `member` is the project's folder relative to the lock's, with slashes ("." when they are the
    same). None when the lock holds no such package, or records no version for it.
    """
    wanted = normalise_name(name)
    # uv writes names normalised: look for the project's own header first, and read every
    # header only in a lock written otherwise.
    exact = f'[[package]]\nname = "{wanted}"'
    start = text.find(exact)
    while start >= 0:
        located = _located(text, start, start + len(exact), member)
        if located is not None:
            return located
        start = text.find(exact, start + 1)
    for header in re.finditer(_PACKAGE, text):
        if normalise_name(header.group(1)) == wanted:
            located = _located(text, header.start(), header.end(), member)
            if located is not None:
                return located
    return None


def _located(text: str, start: int, end: int, member: str) -> "LockedProject | None":
    """The version in the block whose header spans `start` to `end`, if its source is `member`."""
    import tomlkit  # loaded already by the configuration's load; it reads the one block

    if start and text[start - 1] != "\n":
        return None
    following = re.compile(_NEXT_TABLE, re.MULTILINE).search(text, end)
    block = text[start : following.start() if following else len(text)]
    try:
        package = tomlkit.parse(block)["package"][0]
    except (ValueError, KeyError, IndexError):
        return None  # not a block uv wrote; not ours to edit
    source = package.get("source")
    if not isinstance(source, dict):
        return None
    paths = [source.get(kind) for kind in ("editable", "virtual")]
    if not any(isinstance(path, str) and posixpath.normpath(path) == member for path in paths):
        return None
    version = re.search(_VERSION, block, re.MULTILINE)
    if version is None:
        return None
    return LockedProject(start + version.start(1), start + version.end(1), version.group(1), str(package["name"]))


def member_path(lock: str, project_dir: str) -> str:
    """The project's folder as the lock names it, relative to the lock's own folder."""
    relative = os.path.relpath(os.path.realpath(project_dir), os.path.realpath(os.path.dirname(lock)))
    return relative.replace(os.sep, "/")


def with_version(text: str, located: LockedProject, new_version: str) -> str:
    return text[: located.start] + new_version + text[located.end :]


def with_versions(text: str, versions: "Iterable[tuple[LockedProject, str]]") -> str:
    """`text` with the version of each located project replaced by its new one, in one pass: a
    workspace's members share one lock."""
    pieces = []
    kept = 0
    for located, new_version in sorted(versions, key=lambda pair: pair[0].start):
        assert located.start >= kept, "one package located twice"
        pieces += [text[kept : located.start], new_version]
        kept = located.end
    pieces.append(text[kept:])
    return "".join(pieces)


def project_in(text: str, document: "Mapping[str, object]", lock: str, project_dir: str) -> "LockedProject | None":
    """Where the lock's `text` records the version of the project that `document` configures."""
    project = document.get("project")
    name = project.get("name") if isinstance(project, dict) else None
    if not isinstance(name, str):  # a project without a name has no place in a lock
        return None
    return locate(text, name, member_path(lock, project_dir))
