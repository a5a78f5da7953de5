"""The class's collaborators while a plan runs: `Path`, `save_config` and `logger` in its module's namespace."""

import contextlib
import contextvars
import logging
import threading

from quenlit import version_managment as native

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.plan import Plan

# The module looks Path, save_config and logger up in its namespace at every use. These stand in
# for them for good, once, and find the plan of the calling thread or task through a context
# variable; with no plan active they pass every call to what was bound before.

_active_plan: "contextvars.ContextVar[Plan | None]" = contextvars.ContextVar("quenlit_active_plan", default=None)
_seams_installed = threading.Lock()


class _PathSeam:
    def __init__(self, fallback) -> None:
        self.fallback = fallback

    def __call__(self, filename):
        plan = _active_plan.get()
        return self.fallback(filename) if plan is None else plan.open_entry(filename)


class _SaveConfigSeam:
    def __init__(self, fallback) -> None:
        self.fallback = fallback

    def __call__(self, config, path) -> None:
        plan = _active_plan.get()
        if plan is None:
            return self.fallback(config, path)
        plan.stage_config(config, path)


class _LoggerSeam:
    def __init__(self, fallback) -> None:
        self.fallback = fallback

    def __getattr__(self, name: str):
        return getattr(self.fallback, name)

    def _log(self, level: int, message: str) -> None:
        plan = _active_plan.get()
        if plan is None:
            self.fallback.log(level, message)
        else:
            plan.record(level, message)

    def debug(self, message: str) -> None:
        self._log(logging.DEBUG, message)

    def info(self, message: str) -> None:
        self._log(logging.INFO, message)

    def warning(self, message: str) -> None:
        self._log(logging.WARNING, message)


_SEAMS = {"Path": _PathSeam, "save_config": _SaveConfigSeam, "logger": _LoggerSeam}


@contextlib.contextmanager
def active(plan: "Plan"):
    """Route the class's calls on this thread or task to `plan` while the block runs."""
    _install()
    token = _active_plan.set(plan)
    try:
        yield
    finally:
        _active_plan.reset(token)


def _install() -> None:
    namespace = vars(native)
    with _seams_installed:
        for name, seam in _SEAMS.items():
            current = namespace.get(name)
            if type(current) is not seam:
                namespace[name] = seam(current)


def report(records: list[tuple[int, str]], dry_run: bool) -> None:
    """Pass the class's records on, now that they are true (or marked as what a dry run would do)."""
    logger = vars(native)["logger"]
    target = logger.fallback if isinstance(logger, _LoggerSeam) else logger
    for level, message in records:
        target.log(level, f"(dry run) {message}" if dry_run else message)
