"""Formatting a template: the configuration's search and replace texts and git's settings
(the message, the tag's name, the hooks' arguments) alike.

Below both the configuration and git; it imports only the wording of errors.
"""

from quenlit.errors import listed, quote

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
    would make a huge text: a width or precision past MAX_WIDTH, or a field inside a field's format.
    """
    import re
    import string

    formatter = string.Formatter()
    try:
        for _, field, field_format, _ in formatter.parse(template):
            if field is None:
                continue
            _check_field(field, values)
            for _, nested, _, _ in formatter.parse(field_format or ""):
                if nested is not None:
                    _check_field(nested, values)
                    raise TemplateError("the format after a field's colon cannot hold another field")
            if any(len(digits) > 4 or int(digits) > MAX_WIDTH for digits in re.findall(r"\d+", field_format or "")):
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


def render(setting: str, template: str, values: "dict[str, str]", problems: "list[str]") -> "str | None":
    """A git setting's `template` formatted with `values`; None, its problem added, where it cannot be."""
    try:
        return render_template(template, values)
    except TemplateError as error:
        hint = f"; the fields are {listed(['{' + name + '}' for name in values])}" if error.unknown else ""
        # A stray brace (a brace itself is written {{ or }}), or a bad format after a field's colon, in git's own words.
        problems.append(f"{setting} {quote(template)}: {error}{hint}")
    return None
