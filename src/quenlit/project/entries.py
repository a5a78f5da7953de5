"""The configuration's entries layer, at its bottom: each [[tool.bumpversion.file]] (or .files) entry as the plan sees
it, and how the plan applies those the class does not know (`PlanEntry`): the entries with a
`glob` in place of a `filename`, and those with `regex = true`.

The configuration's check builds them; the plan names their files first (`named_files`), reads
them with every other file, and applies the entries (`apply_entry`) to the same staged contents
as the class's entries, in the configuration's order: a file listed by several entries gets each
change in turn, and all of it is written, or none, by the same commit.
"""

import logging

from quenlit.errors import quote_text

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Protocol

    from quenlit.project.expressions import Expression


class Entry:
    """A [[tool.bumpversion.file]] (or .files) entry as the plan sees it: where it is, and what became of it."""

    def __init__(self, label: str, filename: str, old_text: str, number: int = 0) -> None:
        self.number = number  # its place in the configuration, from 1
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
        return f"search text {quote_text(self.old_text)} not found"


class Literal:
    """The class's own rule, for the files of a pattern: every occurrence of the search text."""

    __slots__ = ("old", "new")

    def __init__(self, old: str, new: str) -> None:
        self.old = old
        self.new = new

    def apply(self, text: str) -> "tuple[str, int]":
        count = text.count(self.old) if self.old else 0
        return (text.replace(self.old, self.new) if count else text), count

    def describe(self, count: int) -> str:
        return f"'{self.old}' → '{self.new}'"

    def unmatched(self) -> str:
        return f"search text {quote_text(self.old)} not found"  # as the class's entries say it


class Regex:
    """An expression's search and replace."""

    __slots__ = ("expression",)

    def __init__(self, expression: "Expression") -> None:
        self.expression = expression

    def apply(self, text: str) -> "tuple[str, int]":
        return self.expression.apply(text)

    def describe(self, count: int) -> str:
        return f"{count} match{'es' if count > 1 else ''} of {quote_text(self.expression.search)}"

    def unmatched(self) -> str:
        return f"the expression {quote_text(self.expression.search)} matches nothing"


class PlanEntry(Entry):
    """An entry the plan applies: a file (`filename`) or a `pattern`, and what to do in it."""

    def __init__(
        self, number: int, label: str, filename: str, pattern: "str | None", replacement: "Literal | Regex"
    ) -> None:
        super().__init__(label, filename, "", number)
        self.pattern = pattern
        self.replacement = replacement
        self.targets: list[tuple[str, str]] = []  # (name, real path) of each file, as the plan resolved it


if TYPE_CHECKING:

    class StagedFiles(Protocol):
        """What the plan offers: the files it read, staged contents over them, and its reports."""

        project_dir: str

        def exists(self, entry: Entry, real: "str | None") -> bool: ...
        def read_text(self, real: str) -> str: ...
        def stage(self, real: str, text: str) -> None: ...
        def problem(self, entry: Entry, reason: str) -> None: ...
        def note(self, level: int, message: str) -> None: ...


def named_files(entry: PlanEntry, project_dir: str) -> "list[str]":
    """The names of the files `entry` is for: its file, or what its pattern matches, sorted."""
    if entry.pattern is None:
        return [entry.filename]
    from quenlit.project import globs

    return globs.expand(project_dir, entry.pattern)


def apply_entry(entry: PlanEntry, files: "StagedFiles", *, strict: bool) -> None:
    """Stage what `entry` changes; a problem, or in lenient mode a warning, when it finds nothing to change."""
    found = False
    for name, real in entry.targets:
        if not files.exists(entry, real):
            continue
        text = files.read_text(real)
        try:
            new_text, count = entry.replacement.apply(text)
        except ValueError as error:  # an expression stopped in mid-match (expressions.Overran)
            files.problem(entry, f"in {name}: {error}")
            return
        if not count:
            continue
        found = True
        if new_text != text:
            files.stage(real, new_text)
            files.note(logging.INFO, f"Updated {name}: {entry.replacement.describe(count)}")
        else:
            files.note(logging.DEBUG, f"No changes needed in {name}")
    if found or entry.failed:
        return
    reason = _absence(entry, bool(entry.targets))
    if strict:
        files.problem(entry, reason)
    else:
        files.note(logging.WARNING, f"{entry.label}: {reason}; skipped")


def _absence(entry: PlanEntry, matched: bool) -> str:
    unmatched = entry.replacement.unmatched()
    if entry.pattern is None:
        return "file not found" if entry.missing else unmatched
    if not matched:
        return f"no file matches {quote_text(entry.pattern)}"
    return f"{unmatched} in the files matching {quote_text(entry.pattern)}"
