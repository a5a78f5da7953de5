"""Checking the [tool.bumpversion] table before a bump: its shape, its entries, and every template in it."""

import logging

from quenlit.errors import quote

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

log = logging.getLogger("quenlit")

BUMPVERSION_KEYS = ("file", "commit", "tag", "tag_name", "message")
ENTRY_KEYS = ("filename", "search", "replace")

# What other tools keep under [tool.bumpversion], with what we read in its place.
FOREIGN_KEYS = {"files": "[[tool.bumpversion.file]]", "current_version": "project.version"}


class Entry:
    """A [[tool.bumpversion.file]] entry as the plan sees it: where it is, and what became of it."""

    def __init__(self, label: str, filename: str, old_text: str) -> None:
        self.label = label
        self.filename = filename
        self.old_text = old_text
        self.missing = False
        self.failed = False

    def absence(self) -> str:
        """Why the class skipped this entry with a warning."""
        if self.missing:
            return "file not found"
        if not self.old_text:
            return "the search text is empty, so the entry would change nothing"
        return f"search text {quote(self.old_text)} not found"


class Settings:
    def __init__(self) -> None:
        self.entries: list[Entry] = []
        self.commit = False
        self.tag = False
        self.templates: dict[str, str] = {}  # tag_name and message, where the configuration sets them
        self.problems: list[str] = []
        # Whether the class can walk the entries to the end: with a fault in their shape or a
        # template, its walk would stop at that entry with an exception.
        self.walkable = True


def check_configuration(
    document: "Mapping[str, object]", shown: str, current_version: str, new_version: str
) -> Settings:
    """Check the [tool.bumpversion] table's shape and templates; `problems` of the result names every fault."""
    settings = Settings()
    problems = settings.problems
    tool = document.get("tool", {})
    bumpversion = tool.get("bumpversion", {}) if isinstance(tool, dict) else None
    if not isinstance(bumpversion, dict):
        problems.append(f"{shown}: [tool.bumpversion] must be a table")
        settings.walkable = False
        return settings
    for key in bumpversion:
        if key not in BUMPVERSION_KEYS:
            instead = FOREIGN_KEYS.get(key)
            log.warning(
                "%s: [tool.bumpversion] %s is not read by quenlit%s",
                shown,
                quote(key)[1:-1],
                f"; it reads {instead} instead" if instead else "",
            )
    for key in ("commit", "tag"):
        value = bumpversion.get(key, False)
        if not isinstance(value, bool):
            problems.append(f"{shown}: [tool.bumpversion] {key} must be true or false")
        setattr(settings, key, value is True)
    for key in ("tag_name", "message"):
        value = bumpversion.get(key)
        if isinstance(value, str):
            settings.templates[key] = value
        elif value is not None:
            problems.append(f"{shown}: [tool.bumpversion] {key} must be a string")

    entries = bumpversion.get("file", [])
    if isinstance(entries, dict):
        entries = [entries]
    if not isinstance(entries, list):
        problems.append(
            f"{shown}: [tool.bumpversion] file must be a table or an array of tables ([[tool.bumpversion.file]])"
        )
        settings.walkable = False
        entries = []
    for number, entry in enumerate(entries, 1):
        label = f"{shown}: [[tool.bumpversion.file]] entry {number}"
        if not isinstance(entry, dict):
            problems.append(f"{label} must be a table")
            settings.walkable = False
            continue
        filename = entry.get("filename")
        if filename == "pyproject.toml":
            continue  # the class passes it over without reading anything else of the entry
        before = len(problems)
        if isinstance(filename, str) and filename:
            # A control character in a name must not rewrite the user's terminal line.
            label += f" ({filename})" if filename.isprintable() and len(filename) <= 80 else f" ({quote(filename)})"
        else:
            problems.append(f"{label}: filename must be a non-empty string")
        problems.extend(
            f"{label}: unknown key {quote(key)}; an entry has filename, search and replace"
            for key in entry
            if key not in ENTRY_KEYS
        )
        old_text = _entry_template(entry, "search", "current_version", current_version, label, problems)
        _entry_template(entry, "replace", "new_version", new_version, label, problems)
        if len(problems) > before:
            settings.walkable = False
        elif isinstance(filename, str):
            settings.entries.append(Entry(label, filename, old_text or ""))
    return settings


def _entry_template(
    entry: "Mapping[str, object]", key: str, field: str, value: str, label: str, problems: list[str]
) -> "str | None":
    template = entry.get(key, "{" + field + "}")
    if not isinstance(template, str):
        problems.append(f"{label}: {key} must be a string")
        return None
    try:
        return render_template(template, {field: value})
    except TemplateError as error:
        problems.append(
            f"{label}: {key} template {quote(template)} is invalid ({error}); it may use {{{field}}}, and {{{{ for a brace"
        )
    return None


# Past this, a width or a precision only makes a text too large to show or to search for.
MAX_WIDTH = 1000


class TemplateError(ValueError):
    """Why a template cannot be formatted; `unknown` when it names a field it is not given."""

    def __init__(self, reason: str, unknown: bool = False) -> None:
        super().__init__(reason)
        self.unknown = unknown


def render_template(template: str, values: "dict[str, str]") -> str:
    """`template` formatted with `values` as keywords, as the class and git's settings format theirs.

    Raises TemplateError for any template that would fail, and refuses before formatting what
    would make a huge text: a width or precision past MAX_WIDTH, or a field in a format spec.
    """
    import re
    import string

    formatter = string.Formatter()
    try:
        for _, field, spec, _ in formatter.parse(template):
            if field is None:
                continue
            _check_field(field, values)
            for _, nested, _, _ in formatter.parse(spec or ""):
                if nested is not None:
                    _check_field(nested, values)
                    raise TemplateError("a format specification cannot hold a field")
            if any(len(digits) > 4 or int(digits) > MAX_WIDTH for digits in re.findall(r"\d+", spec or "")):
                raise TemplateError(f"a width or precision past {MAX_WIDTH}")
        return template.format(**values)
    except TemplateError:
        raise
    except (KeyError, IndexError, ValueError, AttributeError, TypeError) as error:
        raise TemplateError(str(error) or type(error).__name__) from None


def _check_field(field: str, values: "dict[str, str]") -> None:
    name = field.split(".", 1)[0].split("[", 1)[0]
    if name not in values:
        raise TemplateError(f"unknown field {{{quote(name)[1:-1]}}}", unknown=True)
