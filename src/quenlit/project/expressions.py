"""Entries with `regex = true`: the search is a regular expression, the replace a template that may
refer to its groups.

Both templates are formatted with the two versions first: into the search they go escaped, so that
the dot of 1.2.7 matches only a dot; into the replace they go as text, never read as part of a
group reference, so that `\\1{new_version}` stays group 1 followed by the version.

A match is bounded in time: an expression that backtracks without end (`(a+)+$` on a long line of
a's) is stopped by a timer signal, which the matching engine checks for as it runs.
"""

import re
import string

from quenlit.errors import quote_text, shorten

_formatter = string.Formatter()

# Far past what an ordinary expression takes on any file a project lists.
TIME_LIMIT = 10.0


class Overran(ValueError):
    """An expression's matching ran past TIME_LIMIT and was stopped."""

    def __init__(self, expression: str) -> None:
        super().__init__(
            f"the expression {quote_text(expression)} was stopped after {TIME_LIMIT:g} s, as it backtracks without end; "
            "nest no repetition in another that matches the same text"
        )


class Expression:
    """A compiled search and replace; raises ValueError saying what is wrong with either."""

    __slots__ = ("search", "pattern", "_pieces")

    def __init__(self, search: str, replace: str, versions: "dict[str, str]") -> None:
        self.search = search  # as the user wrote it, which is how messages show it
        escaped = {field: re.escape(version) for field, version in versions.items()}
        expression = search.format(**escaped)
        try:
            # ^ and $ match at every line's ends, as a reader of the file expects.
            self.pattern = re.compile(expression, re.MULTILINE)
        except (re.error, OverflowError, RecursionError) as error:
            # Besides its syntax: a repetition past what re counts, groups nested past its parser's depth.
            reason = "its groups nest too deeply" if isinstance(error, RecursionError) else error
            raise ValueError(f"the expression {quote_text(search)} does not compile: {reason}") from None
        if self.pattern.search("") is not None:
            raise ValueError(
                f"the expression {quote_text(search)} matches an empty text, so it would change every line"
            )
        # The replace as alternating pieces: a group template between the fields, then a field's text.
        self._pieces: list[tuple[bool, str]] = []
        for literal, field, field_format, conversion in _formatter.parse(replace):
            if literal:
                try:
                    self.pattern.sub(literal, "")  # compiles the template, group references checked
                except (re.error, IndexError) as error:
                    raise ValueError(
                        f"the replace {quote_text(replace)} is not a valid template: {shorten(str(error))}"
                    ) from None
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
        """`text` with every match replaced, and the number of matches; raises Overran."""
        with _TimeLimit(self.search):
            return self.pattern.subn(self._substitute, text)

    def _substitute(self, match: "re.Match[str]") -> str:
        return "".join(match.expand(piece) if is_template else piece for is_template, piece in self._pieces)


class _Stopped(BaseException):
    """Raised by the timer's handler; a BaseException, so that nothing on the way catches it."""


class _TimeLimit:
    """Raises Overran in place of the block once it has run TIME_LIMIT seconds.

    Only the main thread receives signals, and a timer someone else has set is left alone: there,
    and in a thread, the block runs unbounded.
    """

    __slots__ = ("_expression", "_armed", "_displaced")

    def __init__(self, expression: str) -> None:
        self._expression = expression
        self._armed = False
        self._displaced: object = None  # SIGALRM's handler before, None for one not set from Python

    def __enter__(self) -> None:
        import signal
        import threading

        if threading.current_thread() is threading.main_thread() and signal.getitimer(signal.ITIMER_REAL)[0] == 0:
            self._displaced = signal.signal(signal.SIGALRM, _stop)
            self._armed = True
            signal.setitimer(signal.ITIMER_REAL, TIME_LIMIT)

    def __exit__(self, kind: object, error: object, traceback: object) -> None:
        if self._armed:
            import signal

            try:
                signal.setitimer(signal.ITIMER_REAL, 0)
            except _Stopped:
                kind = _Stopped  # it went off just as the block ended
            self._armed = False
            displaced = signal.SIG_DFL if self._displaced is None else self._displaced
            signal.signal(signal.SIGALRM, displaced)  # type: ignore[arg-type]
        if kind is _Stopped:
            raise Overran(self._expression) from None


def _stop(number: int, frame: object) -> None:
    raise _Stopped()
