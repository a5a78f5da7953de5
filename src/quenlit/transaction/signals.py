"""SIGINT, SIGTERM and SIGHUP deferred while a bump commits or recovers, so that they end it at a step boundary."""

import contextlib
import contextvars
import threading

TYPE_CHECKING = False
if TYPE_CHECKING:
    import signal
    from collections.abc import Callable, Iterator, Mapping
    from types import FrameType

    _Handler = Callable[[int, FrameType | None], object] | int | signal.Handlers | None

_ends_with_the_bump: "contextvars.ContextVar[bool]" = contextvars.ContextVar(
    "quenlit_ends_with_the_bump", default=False
)


@contextlib.contextmanager
def process_ends_with_the_bump() -> "Iterator[None]":
    """For a process that exits once the bump is over, as the command does: from the moment the
    files are replaced, SIGINT, SIGTERM and SIGHUP are ignored instead of raised again, so that the process
    ends as the bump did rather than as if it had been stopped before it."""
    token = _ends_with_the_bump.set(True)
    try:
        yield
    finally:
        _ends_with_the_bump.reset(token)


@contextlib.contextmanager
def deferred() -> "Iterator[list[int]]":
    """Defer SIGINT, SIGTERM and SIGHUP (the terminal closed), so that they end the commit at a
    step boundary, by a rollback. The handlers in place before are back once the block has ended."""
    received: list[int] = []
    if threading.current_thread() is not threading.main_thread():
        yield received  # signals reach the main thread only
        return
    import signal

    handled = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    previous = {number: signal.getsignal(number) for number in handled}
    for number in handled:
        signal.signal(number, lambda number, frame: received.append(number))
    try:
        yield received
    except BaseException:
        _restore_handlers(previous)
        raise
    if _ends_with_the_bump.get():
        for number in handled:
            signal.signal(number, signal.SIG_IGN)
        return
    _restore_handlers(previous)
    if received:
        # Arrived once nothing could be undone any more: the process gets it now.
        signal.raise_signal(received[0])


def _restore_handlers(handlers: "Mapping[signal.Signals, _Handler]") -> None:
    import signal

    for number, handler in handlers.items():
        signal.signal(number, signal.SIG_DFL if handler is None else handler)
