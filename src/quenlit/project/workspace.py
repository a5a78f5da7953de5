"""The projects of one repository released together: its members, and those a run chooses.

The workspace is declared in the top pyproject.toml, the one in the repository's top folder (the
first folder upwards holding `.git`; without a repository, the highest pyproject.toml upwards that
declares members): `[tool.uv.workspace]` `members` and `exclude` globs, or, without uv,
`projects` under `[tool.bumpversion]`. A glob match without a pyproject.toml is skipped, as uv
skips it, and the top project is a member when it has a name.

Only reading happens here, and only what `show` needs is imported: git is asked nothing unless a
run chooses the members that changed.
"""

import os
import re

from quenlit.errors import BumpError, display_path, quote, unreadable
from quenlit.project.pyproject import CONFIG_LIMIT, CONFIG_NAME, bumpversion_table, upwards_to_repository

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    # A pyproject.toml as read: its bytes and its document.
    Read = tuple[bytes, Mapping[str, object]]

UPDATE_PINS = ("exact", "lower-bounds")

_EXAMPLE_GLOBS = '["packages/*"]'
_DECLARED_BY = "[tool.uv.workspace] members, or projects under [tool.bumpversion]"


class Member:
    """A project of the workspace: its name as PEP 503 normalises it, its folder and its pyproject.toml,
    with the bytes and the document read from it when it was found (a bump reads it again under its
    locks: what it writes is made from that read)."""

    __slots__ = ("name", "folder", "config_path", "data", "document")

    def __init__(self, name: str, folder: str, config_path: str, data: bytes, document: "Mapping[str, object]") -> None:
        self.name = name
        self.folder = folder
        self.config_path = config_path
        self.data = data
        self.document = document

    def __repr__(self) -> str:
        return f"Member({self.name!r}, {self.folder!r})"


class Workspace:
    """The top pyproject.toml, with the bytes and the document read from it; the members (sorted by
    folder) and how the pins on them are moved."""

    __slots__ = ("top", "data", "document", "members", "update_pins")

    def __init__(
        self, top: str, data: bytes, document: "Mapping[str, object]", members: "list[Member]", update_pins: str
    ) -> None:
        self.top = top
        self.data = data
        self.document = document
        self.members = sorted(members, key=lambda member: member.folder)
        self.update_pins = update_pins

    def member(self, name: str) -> "Member | None":
        wanted = normalise(name)
        return next((member for member in self.members if member.name == wanted), None)

    def containing(self, path: str) -> "Member | None":
        """The member whose folder holds `path`, the deepest where members are nested."""
        path = os.path.abspath(path)
        holding = [member for member in self.members if _inside(path, member.folder)]
        return max(holding, key=lambda member: len(member.folder), default=None)


def normalise(name: str) -> str:
    """A project's name as PEP 503 compares it."""
    return re.sub(r"[-_.]+", "-", name).lower()


def find(start: str, known: "Mapping[str, Read] | None" = None) -> "Workspace | None":
    """The workspace `start` lies in; None where none is declared. A malformed declaration, or a
    member without a name or with another's, raises BumpError, one line naming the file. `known`:
    the bytes and the document of pyproject.toml files read already, by absolute path, taken as they are."""
    known = known or {}
    found = _top_declaration(start, known)
    if found is None:
        return None
    return _workspace_from(*found, known)


def require(start: str) -> Workspace:
    """The workspace `start` lies in; BumpError, one line naming the top file looked for, where none is."""
    workspace = find(start)
    if workspace is not None:
        return workspace
    where = os.path.abspath(start)
    repository = _repository_top(start)
    if repository is None:
        raise BumpError(f"{where} is not in a workspace: no {CONFIG_NAME} there or above declares {_DECLARED_BY}")
    top = os.path.join(repository, CONFIG_NAME)
    label = display_path(top)
    looked_at = f"{label}, at the repository's top, declares no {_DECLARED_BY}"
    if not os.path.isfile(top):
        looked_at = f"there is no {label} at the repository's top"
    raise BumpError(f"{where} is not in a workspace: {looked_at}")


def choose(workspace: Workspace, names: "list[str]", *, every: bool, changed: bool) -> "list[Member]":
    """The members a run asked for, in member order: those `names` names (every one with `every`,
    which takes no names), then with `changed` only those changed since the tag of their version."""
    if every:
        chosen = list(workspace.members)
    elif names:
        wanted = {normalise(name) for name in names}
        unknown = sorted(wanted.difference(member.name for member in workspace.members))
        if unknown:
            listed = ", ".join(member.name for member in workspace.members) or "none"
            raise BumpError(
                f"{display_path(workspace.top)}: no member named {', '.join(map(quote, unknown))}; its members are {listed}"
            )
        chosen = [member for member in workspace.members if member.name in wanted]
    else:
        chosen = list(workspace.members) if changed else []
    return _changed(workspace, chosen) if changed and chosen else chosen


# --- discovery ------------------------------------------------------------------------------------


def _repository_top(start: str) -> "str | None":
    folders, found = upwards_to_repository(start)
    return folders[-1] if found else None


def _top_declaration(start: str, known: "Mapping[str, Read]") -> "tuple[str, Read] | None":
    """The top pyproject.toml that declares members, and what was read from it; None where there is none."""
    folders, in_repository = upwards_to_repository(start)
    found = None
    # In a repository, its top folder's; without one, the highest that declares members.
    for folder in folders[-1:] if in_repository else folders:
        candidate = os.path.join(folder, CONFIG_NAME)
        if os.path.isfile(candidate):
            read = _load(candidate, known)
            if _declares(read[1]):
                found = (candidate, read)
    return found


def _declares(document: "Mapping[str, object]") -> bool:
    return _table(document, "tool", "uv", "workspace") is not None or "projects" in bumpversion_table(document)


def _workspace_from(top: str, read: "Read", known: "Mapping[str, Read]") -> Workspace:
    label = display_path(top)
    data, document = read
    uv = _table(document, "tool", "uv", "workspace")
    bumpversion = bumpversion_table(document)
    problems = declaration_problems(bumpversion, f"{label}: [tool.bumpversion]")
    if problems:
        raise BumpError(*problems)
    if uv is not None and "projects" in bumpversion:
        raise BumpError(f"{label}: members are declared twice, by [tool.uv.workspace] and by projects; keep one")
    if uv is not None:
        if not isinstance(uv, dict):
            raise BumpError(f"{label}: [tool.uv.workspace] must be a table")
        included = _globs(uv, "members", f"{label}: [tool.uv.workspace]")
        excluded = _globs(uv, "exclude", f"{label}: [tool.uv.workspace]")
    else:
        included = _globs(bumpversion, "projects", f"{label}: [tool.bumpversion]")
        excluded = []
    root = os.path.dirname(top)
    paths = _matches(root, included).difference(_matches(root, excluded))
    config_paths = [os.path.join(root, path) for path in sorted(paths)]
    members = [_member(path, _load(path, known), required=True) for path in config_paths]
    if os.path.normpath(CONFIG_NAME) not in paths:
        members.append(_member(top, read, required=False))
    named = [member for member in members if member is not None]
    _refuse_shared_names(named)
    return Workspace(top, data, document, named, str(bumpversion.get("update_pins", "exact")))


def declaration_problems(bumpversion: "Mapping[str, object]", where: str) -> "list[str]":
    """What is wrong with the shape of the table's `projects` and `update_pins`, a line each."""
    problems = []
    projects = bumpversion.get("projects")
    if projects is not None and not (isinstance(projects, list) and all(isinstance(glob, str) for glob in projects)):
        problems.append(f"{where} projects must be a list of globs, such as {_EXAMPLE_GLOBS}")
    update_pins = bumpversion.get("update_pins")
    if update_pins is not None and update_pins not in UPDATE_PINS:
        problems.append(f"{where} update_pins must be {' or '.join(map(quote, UPDATE_PINS))}")
    return problems


def _globs(table: "Mapping[str, object]", key: str, where: str) -> "list[str]":
    globs = table.get(key, [])
    if not isinstance(globs, list) or not all(isinstance(glob, str) and glob for glob in globs):
        raise BumpError(f"{where} {key} must be a list of globs, such as {_EXAMPLE_GLOBS}")
    for glob in globs:
        parts = glob.split("/")
        if glob.startswith("/") or os.pardir in parts or "\0" in glob:
            raise BumpError(f"{where} {key}: {quote(glob)} must name folders inside the top folder, relative to it")
    return globs


def _matches(root: str, globs: "list[str]") -> "set[str]":
    """The pyproject.toml files of the folders `globs` name, relative to `root`."""
    from quenlit.project.globs import expand

    return {os.path.normpath(path) for glob in globs for path in expand(root, f"{glob.rstrip('/')}/{CONFIG_NAME}")}


def _member(config_path: str, read: "Read", *, required: bool) -> "Member | None":
    document = read[1]
    name, where = None, ""
    for keys in (("project",), ("tool", "poetry")):
        table = _table(document, *keys)
        if isinstance(table, dict) and "name" in table:
            name, where = table["name"], ".".join(keys)
            break
    if isinstance(name, str) and name.strip():
        return Member(normalise(name.strip()), os.path.dirname(config_path), config_path, *read)
    if name is not None:
        raise BumpError(f"{display_path(config_path)}: [{where}] name must be a non-empty string")
    if required:
        raise BumpError(f"{display_path(config_path)}: a workspace member needs a name: set [project] name")
    return None


def _refuse_shared_names(members: "list[Member]") -> None:
    seen: dict[str, Member] = {}
    for member in members:
        other = seen.setdefault(member.name, member)
        if other is not member:
            raise BumpError(
                f"{display_path(member.config_path)}: the name {member.name!r} is {display_path(other.config_path)}'s "
                "too; members need names of their own"
            )


def _load(path: str, known: "Mapping[str, Read]") -> "Read":
    """The file's bytes and document: `known`'s where it holds them, else read now."""
    if path in known:
        return known[path]
    import tomllib

    from quenlit.files import read_regular

    try:
        _, data = read_regular(path, limit=CONFIG_LIMIT)
        return data, tomllib.loads(data.decode("utf-8"))
    except OSError as error:
        raise BumpError(f"{display_path(path)}: {error.strerror or error}") from error
    except (ValueError, RecursionError) as error:
        raise BumpError(f"{display_path(path)}: {unreadable(error)}") from None


def _table(document: "Mapping[str, object]", *keys: str) -> object:
    value: object = document
    for key in keys:
        value = value.get(key) if isinstance(value, dict) else None
    return value


def _inside(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


# --- changed members ------------------------------------------------------------------------------


def _changed(workspace: Workspace, members: "list[Member]") -> "list[Member]":
    """The `members` with commits touching their folder (less the members nested in it) or a file
    their entries list, since the tag of their current version; one without that tag counts as changed.

    git is asked once for every tag and once a member, all side by side."""
    from quenlit.git.runner import Git, reason
    from quenlit.git.settings import WORKSPACE_TAG_NAME

    root = os.path.dirname(workspace.top)
    label = display_path(workspace.top)
    if _repository_top(root) != root:
        raise BumpError(f"{label}: --changed reads the git history, and {root} is not a repository's top folder")
    template = bumpversion_table(workspace.document).get("tag_name", WORKSPACE_TAG_NAME)
    if not isinstance(template, str):
        raise BumpError(f"{label}: [tool.bumpversion] tag_name must be a string")
    tags = {member.name: _tag(template, member, label) for member in members}
    queries: list[tuple[str, ...]] = [("for-each-ref", "--format=%(refname)", "refs/tags")]
    queries += [
        ("log", "-1", "--format=%H", f"refs/tags/{tags[member.name]}..HEAD", "--", *_pathspecs(workspace, member))
        for member in members
    ]
    git = Git(root)
    try:
        listed, *logs = git.side_by_side(queries)
    except OSError as error:
        raise BumpError(f"{label}: --changed needs git, which cannot be run: {error.strerror or error}") from None
    if listed.returncode:
        raise BumpError(f"{label}: git cannot list the tags: {reason(listed)[0]}")
    existing = set(os.fsdecode(listed.stdout).splitlines())
    chosen = []
    for member, log in zip(members, logs, strict=True):
        if f"refs/tags/{tags[member.name]}" not in existing:
            chosen.append(member)
        elif log.returncode:
            raise BumpError(f"{display_path(member.config_path)}: git cannot read its history: {reason(log)[0]}")
        elif log.stdout.strip():
            chosen.append(member)
    return chosen


def _tag(template: str, member: Member, label: str) -> str:
    """The tag of the member's current version, named as the top table's tag_name `template` names it."""
    from quenlit.project.pyproject import read_version
    from quenlit.templates import TemplateError, render_template

    version, _ = read_version(member.config_path, (member.data, member.document))
    try:
        return render_template(template, {"name": member.name, "current_version": version, "new_version": version})
    except TemplateError as error:
        raise BumpError(f"{label}: [tool.bumpversion] tag_name {quote(template)} is invalid: {error}") from None


def _pathspecs(workspace: Workspace, member: Member) -> "list[str]":
    """What a change of the member touches, as git pathspecs from the top folder: its folder but the
    members' folders inside it, and the files its entries list."""
    root = os.path.dirname(workspace.top)
    specs = [f":(literal){os.path.relpath(member.folder, root)}"]
    specs += [
        f":(exclude,literal){os.path.relpath(other.folder, root)}"
        for other in workspace.members
        if other is not member and _inside(other.folder, member.folder)
    ]
    for entry in _entries(member.document):
        for key, magic in (("filename", "literal"), ("glob", "glob")):
            name = entry.get(key)
            if isinstance(name, str) and name and "\0" not in name:
                path = os.path.normpath(os.path.join(member.folder, name))
                if _inside(path, root) and not _inside(path, member.folder):
                    specs.append(f":({magic}){os.path.relpath(path, root)}")
    return specs


def _entries(document: "Mapping[str, object]") -> "list[Mapping[str, object]]":
    bumpversion = bumpversion_table(document)
    entries: list[Mapping[str, object]] = []
    for key in ("file", "files"):
        listed = bumpversion.get(key, [])
        listed = [listed] if isinstance(listed, dict) else listed
        entries += [entry for entry in listed if isinstance(entry, dict)] if isinstance(listed, list) else []
    return entries
