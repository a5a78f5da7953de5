"""Entries with `regex = true`: the search is a regular expression, the replace a template that may
refer to its groups.

Both templates are formatted with the two versions first: into the search they go escaped, so that
the dot of 1.2.7 matches only a dot; into the replace they go as text, never read as part of a
group reference, so that `\\1{new_version}` stays group 1 followed by the version.
"""

import re
import string

_formatter = string.Formatter()


class Expression:
    """A compiled search and replace; raises ValueError saying what is wrong with either."""

    __slots__ = ("pattern", "_pieces")

    def __init__(self, search: str, replace: str, versions: "dict[str, str]") -> None:
        escaped = {field: re.escape(version) for field, version in versions.items()}
        expression = search.format(**escaped)
        try:
            # ^ and $ match at every line's ends, as a reader of the file expects.
            self.pattern = re.compile(expression, re.MULTILINE)
        except re.error as error:
            raise ValueError(f"the expression {expression!r} does not compile: {error}") from None
        if self.pattern.search("") is not None:
            raise ValueError(f"the expression {expression!r} matches an empty text, so it would change every line")
        # The replace as alternating pieces: a group template between the fields, then a field's text.
        self._pieces: list[tuple[bool, str]] = []
        for literal, field, field_format, conversion in _formatter.parse(replace):
            if literal:
                try:
                    self.pattern.sub(literal, "")  # compiles the template, group references checked
                except (re.error, IndexError) as error:
                    raise ValueError(f"the replace {replace!r} is not a valid template: {error}") from None
                self._pieces.append((True, literal))
            if field is not None:
                field_text = (
                    "{"
                    + field
                    + (f"!{conversion}" if conversion else "")
                    + (f":{field_format}" if field_format else "")
                    + "}"
                )
                self._pieces.append((False, field_text.format(**versions)))

    def apply(self, text: str) -> "tuple[str, int]":
        """`text` with every match replaced, and the number of matches."""
        return self.pattern.subn(self._substitute, text)

    def _substitute(self, match: "re.Match[str]") -> str:
        return "".join(match.expand(piece) if is_template else piece for is_template, piece in self._pieces)
