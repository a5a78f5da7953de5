"""What a bump tells the user as it goes, on stderr beside the class's records: each step once it
has happened (INFO), and with -v each git command, lock and record too (DEBUG). A line is given
only after its step succeeded, never before, so that every line is true.

Of the foundation: git, the folders' locks and the command tell the user through it."""

import logging
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable

log = logging.getLogger("quenlit")


def since(start: float) -> str:
    """The time from `start`, a `time.monotonic()` reading, as the lines give it."""
    return f"{time.monotonic() - start:.2f} s"


def command_line(argv: "Iterable[str]") -> str:
    """`argv` as a user would type it, on one line."""
    return " ".join(map(shell_quote, argv))


def shell_quote(argument: str) -> str:
    """An argument as a POSIX shell reads it back, on one line: a message's newline as $'\\n'."""
    import shlex

    if argument.isprintable():
        return shlex.quote(argument)
    escaped = "".join(
        character if character.isprintable() and character not in "\\'" else _escape(character)
        for character in argument
    )
    return f"$'{escaped}'"


def _escape(character: str) -> str:
    named = {"\n": "\\n", "\t": "\\t", "\\": "\\\\", "'": "\\'"}
    return named.get(character) or (
        f"\\x{ord(character):02x}" if ord(character) < 0x100 else f"\\u{ord(character):04x}"
    )


def ran_git(argv: "Iterable[str]", start: float) -> None:
    """With -v: a git command has ended, `start` being when it began."""
    if log.isEnabledFor(logging.DEBUG):
        log.debug("Ran %s (%s)", command_line(argv), since(start))
