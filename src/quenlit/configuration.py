"""Checking the [tool.bumpversion] table before a bump: its shape, its entries and their templates."""

import logging

from quenlit.errors import BumpError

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
        return f"search text {self.old_text!r} not found"


class Settings:
    def __init__(self) -> None:
        self.entries: list[Entry] = []
        self.commit = False
        self.tag = False
        self.templates: dict[str, str] = {}  # tag_name and message, where the configuration sets them


def check_configuration(document, shown: str, current_version: str, new_version: str) -> Settings:
    """Check the [tool.bumpversion] table's shape and templates; raise BumpError naming every fault."""
    settings = Settings()
    problems = []
    tool = document.get("tool", {})
    bumpversion = tool.get("bumpversion", {}) if isinstance(tool, dict) else None
    if not isinstance(bumpversion, dict):
        raise BumpError(f"{shown}: [tool.bumpversion] must be a table")
    for key in bumpversion:
        if key not in BUMPVERSION_KEYS:
            instead = FOREIGN_KEYS.get(key)
            log.warning(
                "%s: [tool.bumpversion] %s is not read by quenlit%s",
                shown,
                key,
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
        entries = []
    for number, entry in enumerate(entries, 1):
        label = f"{shown}: [[tool.bumpversion.file]] entry {number}"
        if not isinstance(entry, dict):
            problems.append(f"{label} must be a table")
            continue
        filename = entry.get("filename")
        if isinstance(filename, str) and filename:
            # A control character in a name must not rewrite the user's terminal line.
            label += f" ({filename})" if filename.isprintable() else f" ({filename!r})"
        else:
            problems.append(f"{label}: filename must be a non-empty string")
        problems.extend(
            f"{label}: unknown key {key!r}; an entry has filename, search and replace"
            for key in entry
            if key not in ENTRY_KEYS
        )
        old_text = check_template(entry, "search", "current_version", current_version, label, problems)
        check_template(entry, "replace", "new_version", new_version, label, problems)
        # pyproject.toml itself is the class's to pass over; only ./pyproject.toml and the like are read.
        if isinstance(filename, str) and filename and filename != "pyproject.toml":
            settings.entries.append(Entry(label, filename, old_text or ""))
    if problems:
        raise BumpError(*problems)
    return settings


def check_template(entry, key: str, field: str, value: str, label: str, problems: list[str]) -> "str | None":
    template = entry.get(key, "{" + field + "}")
    if not isinstance(template, str):
        problems.append(f"{label}: {key} must be a string")
        return None
    try:
        return template.format(**{field: value})
    except KeyError as error:
        reason = f"unknown field {{{error.args[0]}}}"
    except (IndexError, ValueError, AttributeError) as error:
        reason = str(error)
    problems.append(
        f"{label}: {key} template {template!r} is invalid ({reason}); it may use {{{field}}}, and {{{{ for a brace"
    )
    return None
