"""The class's collaborators while a plan runs: `load_config`, `save_config`, `Path` and `logger`.

Of the class's contract, below the plan: it knows a plan only by what it asks of one (`Plan`).

The class looks these names up in its module's namespace at every use, and that namespace is one
for the whole process (the module is initialised once per process). So the plan's stand-ins are
bound there while at least one plan runs: the first plan to start binds them, the last to end
puts back exactly what was bound before (unless someone rebound a name meanwhile, whose binding
is then kept). A stand-in finds the plan of the calling thread or task through a context variable;
a caller with no plan passes through to what was bound before.

What the plan relies on, from how the class calls these (and what a stand-in refuses otherwise):

- the constructor calls `load_config(pyproject_path)` once;
- a real `bump_version` calls `save_config(document, pyproject_path)` once, then walks the file
  entries in order: for each whose `filename` is true and is not "pyproject.toml" it calls
  `Path(filename)`, then on that object `exists()`, `read_text(encoding="utf-8")` and, when the
  text changed, `write_text(text, encoding="utf-8")`, nothing else;
- it logs through `logger.debug`, `logger.info` and `logger.warning`, each with one message text.
"""

import contextlib
import contextvars
import logging
import threading

from quenlit import version_managment as native

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any, Protocol

    class Plan(Protocol):
        """What a stand-in asks of the plan it routes the class's calls to."""

        def load_config(self, path: object) -> object: ...
        def stage_config(self, document: object, path: object) -> None: ...
        def open_entry(self, filename: object) -> object: ...
        def note_from_class(self, level: int, message: str) -> None: ...


_active_plan: "contextvars.ContextVar[Plan | None]" = contextvars.ContextVar("quenlit_active_plan", default=None)


class Refused(RuntimeError):
    """The class made a call that the plan does not expect of it, so the plan cannot vouch for its outcome."""


class _Unbound:
    """What a name the module did not hold passes through to."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __call__(self, *args: object, **kwargs: object) -> None:
        raise NameError(f"name '{self.name}' is not defined")

    def __getattr__(self, attribute: str) -> None:
        raise NameError(f"name '{self.name}' is not defined")


class _Seam:
    # Whatever the module held before, user's rebinding included: nothing is known of its type.
    def __init__(self, fallback: "Any") -> None:
        self.fallback = fallback


class _LoadConfig(_Seam):
    def __call__(self, path: object) -> object:
        plan = _active_plan.get()
        return self.fallback(path) if plan is None else plan.load_config(path)


class _SaveConfig(_Seam):
    def __call__(self, config: object, path: object) -> None:
        plan = _active_plan.get()
        if plan is None:
            self.fallback(config, path)
            return None
        plan.stage_config(config, path)
        return None


class _Path(_Seam):
    def __call__(self, filename: object) -> object:
        plan = _active_plan.get()
        return self.fallback(filename) if plan is None else plan.open_entry(filename)


class _Logger(_Seam):
    def __getattr__(self, name: str) -> object:
        if _active_plan.get() is not None:
            raise Refused(f"the class used logger.{name}, which the plan does not expect")
        return getattr(self.fallback, name)

    def _log(self, level: int, message: object, *rest: object) -> None:
        plan = _active_plan.get()
        if plan is None:
            self.fallback.log(level, message, *rest)
        elif rest or not isinstance(message, str):
            raise Refused("the class logged something other than one message text")
        else:
            plan.note_from_class(level, message)

    def debug(self, message: object, *rest: object) -> None:
        self._log(logging.DEBUG, message, *rest)

    def info(self, message: object, *rest: object) -> None:
        self._log(logging.INFO, message, *rest)

    def warning(self, message: object, *rest: object) -> None:
        self._log(logging.WARNING, message, *rest)


_SEAMS: "dict[str, type[_Seam]]" = {
    "load_config": _LoadConfig,
    "save_config": _SaveConfig,
    "Path": _Path,
    "logger": _Logger,
}

# Guards the three below: the count of plans running, the stand-ins bound, and what each displaced.
_binding_lock = threading.Lock()
_plans_running = 0
_bound: "dict[str, _Seam]" = {}
_displaced: "dict[str, object]" = {}
_MISSING = object()  # a name the module did not hold


@contextlib.contextmanager
def active(plan: "Plan") -> "Iterator[None]":
    """Route the class's calls on this thread or task to `plan` while the block runs."""
    _bind()
    token = _active_plan.set(plan)
    try:
        yield
    finally:
        _active_plan.reset(token)
        _unbind()


def _bind() -> None:
    global _plans_running
    namespace = vars(native)
    with _binding_lock:
        if _plans_running == 0:
            for name, seam_class in _SEAMS.items():
                _displaced[name] = namespace.get(name, _MISSING)
                fallback = _displaced[name]
                _bound[name] = namespace[name] = seam_class(_Unbound(name) if fallback is _MISSING else fallback)
        _plans_running += 1


def _unbind() -> None:
    global _plans_running
    namespace = vars(native)
    with _binding_lock:
        _plans_running -= 1
        if _plans_running:
            return
        for name, seam in _bound.items():
            if namespace.get(name) is not seam:
                continue  # rebound by someone else while the plans ran: theirs stays
            if _displaced[name] is _MISSING:
                del namespace[name]
            else:
                namespace[name] = _displaced[name]
        _bound.clear()
        _displaced.clear()


def report(notes: "list[tuple[int, str]]", *, dry_run: bool) -> None:
    """Pass a plan's notes on to the log, now that they are true (or marked as what a dry run would do)."""
    logger = vars(native).get("logger")
    target = logger.fallback if isinstance(logger, _Logger) else logger
    for level, message in notes:
        target.log(level, f"(dry run) {message}" if dry_run else message)  # type: ignore[union-attr]
