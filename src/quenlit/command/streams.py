"""Of the command layer: where the command writes. Data (a version, a JSON document) goes to stdout
alone, flushed, so that a stdout that cannot take it is told; errors and records go to stderr,
coloured as `--color` says (`quenlit.command.colour` does the painting).
"""

import sys

# Whether stderr is coloured, once the arguments have said.
_colour = False
_colour_set = False


def set_colour(mode: str) -> None:
    """Colour stderr for `--color` MODE: always, never, or auto, which takes FORCE_COLOR, then
    NO_COLOR and TERM=dumb, then whether stderr is a terminal."""
    global _colour, _colour_set
    _colour_set = True
    if mode == "auto":
        import os  # loaded by the interpreter at start-up: free

        if os.environ.get("FORCE_COLOR"):
            _colour = True
        elif os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
            _colour = False
        else:
            _colour = sys.stderr.isatty()
    else:
        _colour = mode == "always"


def colour_chosen() -> bool:
    """Whether `set_colour` has been called: a usage error found before it asks `--color` itself."""
    return _colour_set


def coloured() -> bool:
    return _colour


def error_prefix(prefix: str) -> str:
    """`prefix`, such as `quenlit: error:`, coloured where stderr is."""
    if not _colour:
        return prefix
    from quenlit.command import colour

    return colour.error(prefix)


def print_data(text: str, end: str = "\n") -> None:
    """Write `text` on stdout, flushed, so that a stdout that cannot take it is known here, not at exit;
    raises BumpError then."""
    from quenlit.errors import BumpError

    reason = "it is closed"
    if sys.stdout is not None:
        try:
            sys.stdout.write(text + end)
            sys.stdout.flush()
            return
        except OSError as error:
            reason = error.strerror or str(error)
            _discard_stdout()
        except ValueError:
            pass  # closed
    raise BumpError(f"stdout: cannot be written, so nothing was printed on it: {reason}")


def _discard_stdout() -> None:
    """Send what stdout still buffers to /dev/null, where the flush at exit can write it: else the
    interpreter reports that flush's failure too, and ends with status 120."""
    import os

    try:
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        try:
            os.dup2(null, sys.stdout.fileno())
        finally:
            os.close(null)
    except (OSError, ValueError):
        pass  # the status and the line already said what matters


def print_problems(problems: "tuple[str, ...] | list[str]") -> None:
    prefix = error_prefix("quenlit: error:")
    for problem in problems:
        print(f"{prefix} {problem}", file=sys.stderr)


def configure_logging(level: int) -> None:
    """Records to stderr as `LEVEL: message`, the level coloured where stderr is."""
    import logging

    if not _colour:
        logging.basicConfig(format="%(levelname)s: %(message)s", level=level, stream=sys.stderr, force=True)
        return
    from quenlit.command import colour

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(colour.LevelFormatter("%(levelname)s: %(message)s"))
    logging.basicConfig(handlers=[handler], level=level, force=True)
