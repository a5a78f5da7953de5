"""Checking the [tool.bumpversion] table before a bump: its shape, its entries, and every template in it.

Of the configuration's entries layer: it builds the entries of `quenlit.project.entries`, below it, and
the bump's plan and `check` read what it found.
"""

import logging

from quenlit.errors import QUOTE_LIMIT, quote, quote_text
from quenlit.git import settings as git_settings
from quenlit.project.entries import Entry, Literal, PlanEntry, Regex
from quenlit.templates import TemplateError, render_template
from quenlit.words import BUMP_TYPES

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping


log = logging.getLogger("quenlit")

# `files` lists entries as `file` does, after them; current_version is checked and kept in step.
ENTRY_TABLES = ("file", "files")
BUMPVERSION_KEYS = (
    *ENTRY_TABLES,
    "current_version",
    "update_lock",
    *git_settings.GIT_KEYS,
    # Read from the top pyproject.toml of a workspace (quenlit.project.workspace).
    "projects",
    "update_pins",
)
ENTRY_KEYS = ("filename", "glob", "search", "replace", "regex")

# An entry's templates where it gives none, as the class defaults its own.
DEFAULT_TEMPLATES = {"search": "{current_version}", "replace": "{new_version}"}

_SKIP_MISSING = "quenlit stops at a listed file or search text that is missing; --skip-missing warns and skips instead"
_OWN_TEMPLATES = "each entry gives its own {key} (default: {default}); set it in the entries"

# Keys that ask for what quenlit does not do, with what it does instead: refused, since a bump that
# left them unheeded would be a different release from the one asked for (git's: REFUSED_GIT_KEYS).
UNSUPPORTED_KEYS = {
    "parse": "quenlit reads versions by PEP 440's rules; remove it",
    "serialize": "quenlit writes the new version in PEP 440's normal form; remove it",
    "parts": f"quenlit bumps with its own bump types ({', '.join(BUMP_TYPES)}); remove it",
    "search": _OWN_TEMPLATES.format(key="search", default="the bare current version"),
    "replace": _OWN_TEMPLATES.format(key="replace", default="the bare new version"),
    "regex": _OWN_TEMPLATES.format(key="regex", default="false"),
    "ignore_missing_version": _SKIP_MISSING,
    "ignore_missing_files": _SKIP_MISSING,
    "setup_hooks": "quenlit runs no command before the bump; before_commit runs commands after the files are rewritten",
}
# Values of those keys that ask for what quenlit does anyway, which are let be.
WHAT_QUENLIT_DOES: "dict[str, object]" = {
    **DEFAULT_TEMPLATES,
    "regex": False,
    "ignore_missing_version": False,
    "ignore_missing_files": False,
    "ignore_missing_file": False,
    "setup_hooks": [],
    "exclude_bumps": [],
}
UNSUPPORTED_ENTRY_KEYS = {
    "key_path": "quenlit edits the file as text; give search and replace",
    "include_bumps": "quenlit applies every entry on every bump; remove it",
    "exclude_bumps": "quenlit applies every entry on every bump; remove it",
    "ignore_missing_version": _SKIP_MISSING,
    "ignore_missing_file": _SKIP_MISSING,
    "parse": UNSUPPORTED_KEYS["parse"],
    "serialize": UNSUPPORTED_KEYS["serialize"],
}


class Settings:
    """What the check of [tool.bumpversion] found: the entries, the request of git, the problems."""

    def __init__(self) -> None:
        self.entries: list[Entry] = []
        # What the configuration asks of git: commit, tag, their templates, push, signing, hooks.
        self.git_request = git_settings.GitRequest()
        self.problems: list[str] = []
        # Whether the class can walk the entries to the end: with a fault in their shape or a
        # template, its walk would stop at that entry with an exception.
        self.walkable = True
        self.update_lock = True
        # The entries the class does not know, applied by the plan (quenlit.project.entries), and the
        # tables of the others, which are all the class is shown when there are such entries.
        self.plan_entries: list[PlanEntry] = []
        self.class_tables: list[object] = []
        self.has_plan_entries = False  # even one with a problem, or under `files`: the class must not see the table
        self.table_version = False  # whether the table records current_version, which the plan sets


def check_configuration(
    document: "Mapping[str, object]", config_label: str, current_version: str, new_version: str
) -> Settings:
    """Check the [tool.bumpversion] table's shape and templates; `problems` of the result names every fault."""
    settings = Settings()
    problems = settings.problems
    tool = document.get("tool", {})
    bumpversion = tool.get("bumpversion", {}) if isinstance(tool, dict) else None
    if not isinstance(bumpversion, dict):
        problems.append(f"{config_label}: [tool.bumpversion] must be a table")
        settings.walkable = False
        return settings
    where = f"{config_label}: [tool.bumpversion]"
    for key in bumpversion:
        if key in BUMPVERSION_KEYS:
            continue
        if key in git_settings.REFUSED_GIT_KEYS:
            instead = git_settings.refusal(key, bumpversion)
        elif key in UNSUPPORTED_KEYS:
            instead = None if _asks_what_quenlit_does(key, bumpversion[key]) else UNSUPPORTED_KEYS[key]
        else:
            nearest = _nearest(key, BUMPVERSION_KEYS)
            meant = f"; did you mean {quote(nearest)}?" if nearest else ""
            log.warning("%s %s is not read by quenlit%s", where, quote(key)[1:-1], meant)
            continue
        if instead is not None:
            problems.append(f"{where} {key} is not supported: {instead}")
    if "projects" in bumpversion or "update_pins" in bumpversion:
        from quenlit.project.workspace import declaration_problems

        problems.extend(declaration_problems(bumpversion, where))
    if "current_version" in bumpversion:
        from quenlit.project import table_version

        disagreement = table_version.check(bumpversion["current_version"], current_version, where)
        if disagreement is not None:
            problems.append(disagreement)
        settings.table_version = True
    settings.git_request = git_settings.check_git_keys(bumpversion, config_label, problems)
    update_lock = bumpversion.get("update_lock", True)
    if not isinstance(update_lock, bool):
        problems.append(f"{where} update_lock must be true or false")
    settings.update_lock = update_lock is True

    versions = {"current_version": current_version, "new_version": new_version}
    listed: list[tuple[str, object]] = []
    for key in ENTRY_TABLES:
        entries = bumpversion.get(key, [])
        if isinstance(entries, dict):
            entries = [entries]
        if not isinstance(entries, list):
            problems.append(f"{where} {key} must be a table or an array of tables ([[tool.bumpversion.{key}]])")
            settings.walkable = False
            continue
        listed += [(f"[[tool.bumpversion.{key}]] entry {place}", entry) for place, entry in enumerate(entries, 1)]
    if "files" in bumpversion:
        settings.has_plan_entries = True  # the class reads `file` alone, so it is shown the entries of both
    for number, (place, entry) in enumerate(listed, 1):
        label = f"{config_label}: {place}"
        if not isinstance(entry, dict):
            problems.append(f"{label} must be a table")
            settings.walkable = False
            continue
        filename = entry.get("filename")
        regex = entry.get("regex", False)
        # The class passes over an entry for "pyproject.toml": the plan applies it, to the document
        # the class has bumped, so that it is not skipped in silence.
        plan_applies = "glob" in entry or regex is True or filename == "pyproject.toml"
        before = len(problems)
        named_by = "glob" if "glob" in entry else "filename"
        name = entry.get(named_by)
        if isinstance(name, str) and name:
            # A control character in a name must not rewrite the user's terminal line.
            printable_name = name if name.isprintable() and len(name) <= QUOTE_LIMIT else quote(name)
            label += f" (glob {printable_name})" if named_by == "glob" else f" ({printable_name})"
        # A misspelt key first: it is why the key it stands for seems missing or wrong.
        meant_keys = _check_entry_keys(entry, label, problems)
        if isinstance(name, str) and name:
            if named_by == "glob":
                _check_pattern(name, label, problems)  # a filename is checked as the path it resolves to
        elif named_by in entry or not meant_keys & {"filename", "glob"}:
            problems.append(f"{label}: {named_by} must be a non-empty string")
        if named_by == "glob" and "filename" in entry:
            problems.append(f"{label}: has both filename and glob; an entry has one of them")
        if not isinstance(regex, bool):
            problems.append(f"{label}: regex must be true or false")
        if plan_applies:
            # The class never sees these: an error in one cannot stop its walk.
            settings.has_plan_entries = True
            plan_entry = _check_plan_entry(entry, number, label, name, versions, problems, regex=regex is True)
            if plan_entry is not None and len(problems) == before:
                settings.plan_entries.append(plan_entry)
            continue
        settings.class_tables.append(entry)
        old_text = _entry_template(entry, "search", {"current_version": current_version}, label, problems)
        _entry_template(entry, "replace", {"new_version": new_version}, label, problems)
        if len(problems) > before:
            settings.walkable = False
        elif isinstance(filename, str):
            settings.entries.append(Entry(label, filename, old_text or "", number))
    return settings


def _asks_what_quenlit_does(key: str, value: object) -> bool:
    if key not in WHAT_QUENLIT_DOES:
        return False
    default = WHAT_QUENLIT_DOES[key]
    return isinstance(value, type(default)) and value == default  # 0 is not false


def _check_entry_keys(entry: "Mapping[str, object]", label: str, problems: "list[str]") -> "set[str]":
    """Add a problem for each key of `entry` that quenlit does not read; the keys those plainly mean."""
    meant = set()
    for key in entry:
        if key in ENTRY_KEYS:
            continue
        instead = UNSUPPORTED_ENTRY_KEYS.get(key)
        nearest = _nearest(key, ENTRY_KEYS) if instead is None else None
        if nearest is not None:
            meant.add(nearest)
            problems.append(f"{label}: unknown key {quote(key)}; did you mean {quote(nearest)}?")
        elif instead is None:
            problems.append(
                f"{label}: unknown key {quote(key)}; an entry has filename or glob, search, replace and regex"
            )
        elif not _asks_what_quenlit_does(key, entry[key]):
            problems.append(f"{label}: {key} is not supported: {instead}")
    return meant


def _nearest(key: str, known: "tuple[str, ...]") -> "str | None":
    """The key of `known` that `key` plainly means, else None: the same but for case, dashes or a
    slip of a letter or two, else its last word (commit_message)."""
    import difflib

    spelled = key.lower().replace("-", "_")
    last_word = spelled.rsplit("_", 1)[-1]
    nearest = difflib.get_close_matches(spelled, known, n=1, cutoff=0.8)
    if not nearest and last_word in known:
        nearest = [last_word]
    return nearest[0] if nearest else None


# Deeper than any project's files lie: each folder on the way is opened, and walked, one level at a time.
MAX_DEPTH = 200


def _check_pattern(pattern: str, label: str, problems: "list[str]") -> None:
    if "\0" in pattern:
        problems.append(f"{label}: the glob holds a NUL byte, which no file name can")
    elif pattern.count("/") >= MAX_DEPTH:
        problems.append(f"{label}: the glob has more than {MAX_DEPTH} components, deeper than any project's files lie")


def _check_plan_entry(
    entry: "Mapping[str, object]",
    number: int,
    label: str,
    name: object,
    versions: dict[str, str],
    problems: list[str],
    *,
    regex: bool,
) -> "PlanEntry | None":
    """The entry the plan applies itself (quenlit.project.entries), or None with its problems added."""
    # An expression may use both versions in each template; a plain search, as the class's, one each.
    current = {"current_version": versions["current_version"]}
    new = {"new_version": versions["new_version"]}
    search = _entry_template(entry, "search", versions if regex else current, label, problems, raw=regex)
    replace = _entry_template(entry, "replace", versions if regex else new, label, problems, raw=regex)
    if search is None or replace is None or not isinstance(name, str) or not name:
        return None
    replacement: "Literal | Regex"
    if regex:
        from quenlit.project.expressions import Expression

        try:
            replacement = Regex(Expression(search, replace, versions))
        except ValueError as error:
            problems.append(f"{label}: {error}")
            return None
    elif not search:
        problems.append(f"{label}: the search text is empty, so the entry would change nothing")
        return None
    else:
        replacement = Literal(search, replace)
    filename, pattern = ("", name) if "glob" in entry else (name, None)
    return PlanEntry(number, label, filename, pattern, replacement)


def _entry_template(
    entry: "Mapping[str, object]",
    key: str,
    values: "dict[str, str]",
    label: str,
    problems: list[str],
    *,
    raw: bool = False,
) -> "str | None":
    """The template formatted with `values`, or with `raw` the template itself once it formats; None if invalid."""
    template = entry.get(key, DEFAULT_TEMPLATES[key])
    if not isinstance(template, str):
        problems.append(f"{label}: {key} must be a string")
        return None
    try:
        formatted = render_template(template, values)
    except TemplateError as error:
        fields = " and ".join(f"{{{field}}}" for field in values)
        problems.append(
            f"{label}: {key} template {quote_text(template)} is invalid ({error}); it may use {fields}, and {{{{ for a brace"
        )
        return None
    return template if raw else formatted
