"""The error a user's project or arguments can cause: reported as lines, never as a traceback; and
how those lines show what they name (a value, a text of the user's, a path, a file unread).

Of the foundation every layer stands on; it imports nothing of ours."""

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

QUOTE_LIMIT = 80


def quote(value: object) -> str:
    """`value` as a message quotes it: its repr, cut to about 80 characters with an ellipsis."""
    text = repr(value)
    return text if len(text) <= QUOTE_LIMIT else f"{text[: QUOTE_LIMIT - 4]}...{text[-1]}"


def quote_text(text: str) -> str:
    """A text of the user's (an expression, a search text, a glob) quoted as they wrote it, cut as
    `quote` cuts: a backslash stays one backslash, and only what would reach the terminal as a
    control (a newline, an escape) is written as an escape."""
    mark = '"' if "'" in text and '"' not in text else "'"
    shown = "".join(
        ("\\" + mark if character == mark else character) if character.isprintable() else repr(character)[1:-1]
        for character in text
    )
    quoted = f"{mark}{shown}{mark}"
    return quoted if len(quoted) <= QUOTE_LIMIT else f"{quoted[: QUOTE_LIMIT - 4]}...{mark}"


def not_utf8(error: UnicodeDecodeError) -> str:
    """Why a file's bytes could not be read as text, and where."""
    return f"not valid UTF-8 ({error.reason} at byte {error.start})"


def shorten(text: str) -> str:
    """A text of the user's (or made from it) cut to about 80 characters with an ellipsis."""
    return text if len(text) <= QUOTE_LIMIT else f"{text[: QUOTE_LIMIT - 3]}..."


def display_path(path: str) -> str:
    """`path` as a user would type it from the working folder."""
    relative = os.path.relpath(path)
    return path if relative.startswith(os.pardir) else relative


def unreadable(error: "ValueError | RecursionError", data: "bytes | None" = None) -> str:
    """Why a configuration could not be read as TOML, in a line: a parse error, bytes that are not
    UTF-8, nesting too deep, a number too long for Python. Given the file's `data`, a parse error is
    told in tomllib's words, the line `show` gives, whichever parser met it first."""
    if data is not None and not isinstance(error, UnicodeDecodeError):
        error = _tomllib_refusal(data) or error
    if isinstance(error, RecursionError):
        return "nested too deeply to read as TOML"
    if isinstance(error, UnicodeDecodeError):
        return not_utf8(error)
    text = str(error)
    if "Exceeds the limit" in text or "integer string conversion" in text:
        return f"not readable: it holds a number of more than {sys.get_int_max_str_digits()} digits"
    return f"not valid TOML: {shorten(text)}"


def _tomllib_refusal(data: bytes) -> "ValueError | RecursionError | None":
    """What tomllib raises for `data`; None where it reads it (where tomlkit, the class's parser, is stricter)."""
    import tomllib

    try:
        tomllib.loads(data.decode("utf-8"))
    except (ValueError, RecursionError) as error:
        return error
    return None


class BumpError(Exception):
    """Stops a bump before it changes anything, or after undoing what it changed.

    `problems` holds one line for each problem found, each naming the file or the
    configuration entry at fault, so that every problem is reported in one run. `unfinished`
    is true when a rollback failed at something it can do again: its record is kept, and the
    next bump tries again. `left` is true when a rollback ended, but left files or refs that had
    moved since the bump touched them as they are: the problems name each, with where its old
    bytes are, and nothing will be done with them.
    """

    def __init__(self, *problems: str, unfinished: bool = False, left: bool = False) -> None:
        super().__init__("\n".join(problems))
        self.problems = problems
        self.unfinished = unfinished
        self.left = left


class Interrupted(BumpError):
    """SIGINT, SIGTERM or SIGHUP arrived while a bump was being committed, and the project was rolled back."""

    def __init__(self, signal_number: int) -> None:
        super().__init__("interrupted by a signal; every file was restored")
        self.signal_number = signal_number


def listed(names: "Sequence[str]") -> str:
    """Names as a message lists them: `a`, `a and b`, `a, b and c`."""
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"
