"""The pins one workspace member holds on others: moved with a release, and checked against the members.

A member's requirements are those of `[project] dependencies`, every group of `[project]
optional-dependencies` and every group of `[dependency-groups]`. tomllib finds them; a requirement
that moves is edited in the file's text itself, in the characters of the versions it names, so that
every other byte of the requirement (quoting, escapes, spaces, extras, markers, other clauses) and
of the file stays. tomlkit would keep them too, but its parse costs several times tomllib's, and a
workspace release reads every member's file.

A clause moves only where it held for the member's old version: one that did not is stale or meant,
not the release's to change. `==` and `===` then name the new version; `~=` keeps the number of
release parts it had (`~=1.2` becomes `~=1.3` for 1.3.0, `~=1.2.3` becomes `~=1.3.0`) with the new
version's pre-release, so that it still admits it; `>=` names the new version with `lower_bounds`.
A wildcard (`==1.2.*`) is a range the user drew and stays. A requirement the new version does not
satisfy once moved is a problem: the user widens it, since quenlit cannot tell what it means. A
pre-release counts as any version here: whether an installer picks one is its own policy.
"""

import re

from quenlit.errors import quote_text

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Mapping

    from packaging.requirements import Requirement

    Edit = tuple[int, int, str]  # the span of characters from, to, and what replaces them

# The name a requirement begins with, as PEP 508 spells it: read before packaging is asked, so that
# only the requirements on members pay for its parse.
_NAME = r"\s*([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*(?:\[[^\]]*\])?"
_CLAUSE = r"(~=|===|==|!=|<=|>=|<|>)\s*([^\s,;()]+)"
# Every string and comment of a TOML text, in the order they come: a quote inside a comment, or a
# `#` inside a string, is then never mistaken for the start of the other.
_TOKEN = (
    r"""#[^\n]*|\"\"\"(?:[^\\"]|\\[\s\S]|"(?!""))*\"\"\""{0,2}|'''[\s\S]*?'''(?:''?)?|"(?:[^"\\\n]|\\.)*"|'[^'\n]*'"""
)
_BARE_KEY = r"[A-Za-z0-9_-]+"


def move(
    text: str, label: str, bumped: "Mapping[str, tuple[str, str]]", *, lower_bounds: bool
) -> "tuple[str | None, list[str]]":
    """`text` (a member's pyproject.toml, shown as `label`) with its pins on the `bumped` members
    (normalised name -> (old version, new version)) moved, or None where none moves; and one line
    for each requirement that the new version of a bumped member would not satisfy."""
    import tomllib

    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        return None, [f"{label}: not valid TOML ({error}); its pins cannot be moved"]
    problems = []
    moves: dict[str, list[Edit]] = {}
    edited = []
    for position, where, entry, name in _requirements_on_members(document, bumped):
        old, new = bumped[name]
        outcome = _moves(entry, old, new, lower_bounds=lower_bounds)
        if outcome is None:
            problems.append(
                f"{label}: {where} {quote_text(entry)} names {name}, which this release bumps, but is not a "
                "requirement quenlit can read; correct it by hand"
            )
        elif not outcome[1]:
            problems.append(
                f"{label}: {where} {quote_text(entry)} excludes {name} {new}, which this release makes; "
                "change it by hand"
            )
        elif outcome[0]:
            moves[entry] = outcome[0]
            edited.append(position)
    return (_rewritten(text, edited, moves) if edited else None), problems


def drifted(text: str, label: str, versions: "Mapping[str, str]") -> "list[str]":
    """One line for each requirement in `text` (a member's pyproject.toml, shown as `label`) on a
    member (normalised name -> current version) that the member's current version does not satisfy."""
    import tomllib

    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        return [f"{label}: not valid TOML ({error}); its pins cannot be checked"]
    problems = []
    for _, where, entry, name in _requirements_on_members(document, versions):
        requirement = _requirement(entry)
        if requirement is None:
            problems.append(
                f"{label}: {where} {quote_text(entry)} names the member {name}, but is not a requirement "
                "quenlit can read; correct it by hand"
            )
        elif requirement.url is None and not requirement.specifier.contains(versions[name], prereleases=True):
            problems.append(
                f"{label}: {where} {quote_text(entry)} excludes {name} {versions[name]}, the version the "
                "workspace holds; change it by hand"
            )
    return problems


def _entries(document: "Mapping[str, object]") -> "Iterator[tuple[str, object]]":
    """Every entry of the lists of requirements, in one order, each with its table as a problem names it."""
    project = document.get("project")
    if isinstance(project, dict):
        yield from _listed("[project] dependencies", project.get("dependencies"))
        yield from _grouped("[project.optional-dependencies]", project.get("optional-dependencies"))
    yield from _grouped("[dependency-groups]", document.get("dependency-groups"))


def _grouped(table: str, groups: object) -> "Iterator[tuple[str, object]]":
    if isinstance(groups, dict):
        for group, entries in groups.items():
            shown = group if re.fullmatch(_BARE_KEY, group) else quote_text(group)
            yield from _listed(f"{table} {shown}", entries)


def _listed(where: str, entries: object) -> "Iterator[tuple[str, object]]":
    # Tables such as `{include-group = "test"}` are yielded too, so that two walks of documents
    # with one shape meet at the same positions; they name no project.
    if isinstance(entries, list):
        for entry in entries:
            yield where, entry


def _requirements_on_members(
    document: "Mapping[str, object]", members: "Mapping[str, object]"
) -> "Iterator[tuple[int, str, str, str]]":
    """The requirements that name one of `members`: each with its position among the entries, its
    table, and the name normalised."""
    from packaging.utils import canonicalize_name

    named = re.compile(_NAME)
    for position, (where, entry) in enumerate(_entries(document)):
        if not isinstance(entry, str):
            continue
        spelled = named.match(entry)
        name = str(canonicalize_name(spelled.group(1))) if spelled is not None else ""
        if name in members:
            yield position, where, entry, name


def _requirement(entry: str) -> "Requirement | None":
    from packaging.requirements import InvalidRequirement, Requirement

    try:
        return Requirement(entry)
    except InvalidRequirement:
        return None


def _moves(entry: str, old: str, new: str, *, lower_bounds: bool) -> "tuple[list[Edit], bool] | None":
    """The edits of `entry` that move its clauses which held for `old` to `new`, in order, and
    whether `new` satisfies it once they are made; None where it does not read."""
    from packaging.specifiers import Specifier

    requirement = _requirement(entry)
    if requirement is None:
        return None
    if requirement.url is not None:
        return [], True  # a project from a place, not a version
    head = re.match(_NAME, entry)
    assert head is not None  # a requirement packaging reads begins with its name
    end = entry.find(";", head.end())
    clauses = list(re.compile(_CLAUSE).finditer(entry, head.end(), len(entry) if end < 0 else end))
    written = sorted((clause.group(1), clause.group(2)) for clause in clauses)
    if written != sorted((specifier.operator, specifier.version) for specifier in requirement.specifier):
        return None
    edits = []
    satisfied = True
    for clause in clauses:
        operator, version = clause.groups()
        specifier = Specifier(f"{operator}{version}")
        if not specifier.contains(old, prereleases=True):
            moved = version
        elif operator in ("==", "===") and not version.endswith(".*") or operator == ">=" and lower_bounds:
            moved = new
        elif operator == "~=":
            moved = _compatible(version, new)
        else:
            moved = version
        if moved != version:
            edits.append((clause.start(2), clause.end(2), moved))
            specifier = Specifier(f"{operator}{moved}")
        satisfied = satisfied and specifier.contains(new, prereleases=True)
    return edits, satisfied


def _applied(text: str, edits: "Iterable[Edit]") -> str:
    pieces = []
    kept = 0
    for start, end, replacement in edits:
        pieces += [text[kept:start], replacement]
        kept = end
    pieces.append(text[kept:])
    return "".join(pieces)


def _compatible(written: str, new: str) -> str:
    """The version of a `~=` clause written `written` once moved to `new`: as many release parts as
    `written` has, then the rest of `new` (a pre-release stays, so that the clause admits it)."""
    from packaging.version import Version

    version = Version(new)
    parts = len(Version(written).release)
    release = (version.release + (0,) * parts)[:parts]
    epoch = f"{version.epoch}!" if version.epoch else ""
    pre = "".join(map(str, version.pre)) if version.pre else ""
    post = f".post{version.post}" if version.post is not None else ""
    dev = f".dev{version.dev}" if version.dev is not None else ""
    return epoch + ".".join(map(str, release)) + pre + post + dev


def _rewritten(text: str, edited: "list[int]", moves: "Mapping[str, list[Edit]]") -> str:
    """`text` with the requirements at the `edited` positions of `_entries` moved, each edited in
    place inside its TOML string."""
    import tomllib

    tokens = [token for token in re.finditer(_TOKEN, text) if token.group()[0] != "#"]
    spelled = [_value(token.group()) for token in tokens]
    chosen = [number for number, value in enumerate(spelled) if value in moves]
    if len(chosen) != len(edited):
        # The same string stands elsewhere too (another table, a key). Which one sits at which
        # position is asked of tomllib itself: each is replaced by a mark of its own, and the marks
        # are read back at the positions.
        marks = [(tokens[number].start(), tokens[number].end(), f'"\\u0000{number}"') for number in chosen]
        marked = dict(enumerate(_entries(tomllib.loads(_applied(text, marks)))))
        chosen = sorted(int(str(marked[position][1])[1:]) for position in edited)
    return _applied(
        text,
        (
            (tokens[number].start(), tokens[number].end(), _respelled(tokens[number].group(), moves[spelled[number]]))
            for number in chosen
        ),
    )


def _value(token: str) -> str:
    """The string a TOML string token spells."""
    if token[:3] not in ('"""', "'''") and (token[0] == "'" or "\\" not in token):
        return token[1:-1]
    import tomllib

    return str(tomllib.loads(f"value = {token}")["value"])


def _respelled(token: str, edits: "list[Edit]") -> str:
    """The TOML string `token` with `edits` (of the characters it spells) made in its own text."""
    offsets = _offsets(token)
    return _applied(token, ((offsets[start], offsets[end], replacement) for start, end, replacement in edits))


def _offsets(token: str) -> "list[int]":
    """Where each character that the TOML string `token` spells begins in it, and where its last ends."""
    quote = token[:3] if token[:3] in ('"""', "'''") else token[0]
    multiline = len(quote) == 3
    basic = quote[0] == '"'
    index = len(quote)
    end = len(token) - len(quote)
    if multiline:  # a newline right after the opening quotes is not part of the string
        index += 2 if token.startswith("\r\n", index) else 1 if token.startswith("\n", index) else 0
    offsets = []
    while index < end:
        if basic and token[index] == "\\":
            following = token[index + 1]
            if multiline and following in " \t\r\n":  # a line-ending backslash, with the blanks after it
                index += 1
                while token[index] in " \t\r\n":
                    index += 1
                continue
            offsets.append(index)
            index += {"u": 6, "U": 10}.get(following, 2)
        else:  # a newline (which TOML reads as one character where written as two) is never in a requirement
            offsets.append(index)
            index += 1
    offsets.append(end)
    return offsets
