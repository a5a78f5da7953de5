"""Finding a project's pyproject.toml, and reading its version where nothing is to be written."""

import os
import sys

from quenlit.errors import BumpError, not_utf8, shorten

CONFIG_NAME = "pyproject.toml"
# Far past any real configuration: a bound on what a bump or `show` reads and parses.
CONFIG_LIMIT = 16 << 20


def find_config(start: str) -> str:
    """The first pyproject.toml in `start` or a folder above it, as an absolute path."""
    folder = os.path.abspath(start)
    while True:
        candidate = os.path.join(folder, CONFIG_NAME)
        if os.path.isfile(candidate):
            return candidate
        parent = os.path.dirname(folder)
        if parent == folder:
            raise BumpError(f"no {CONFIG_NAME} in {os.path.abspath(start)} or any folder above it; use --config PATH")
        folder = parent


def display_path(path: str) -> str:
    """`path` as a user would type it from the working folder."""
    relative = os.path.relpath(path)
    return path if relative.startswith(os.pardir) else relative


def read_version(config: str) -> str:
    """`project.version` of `config`, read with the standard library alone."""
    import tomllib

    from quenlit.files import read_regular

    config_label = display_path(config)
    try:
        _, data = read_regular(config, limit=CONFIG_LIMIT)
        document = tomllib.loads(data.decode("utf-8"))
    except OSError as error:
        raise BumpError(f"{config_label}: {error.strerror or error}") from error
    except (ValueError, RecursionError) as error:
        raise BumpError(f"{config_label}: {unreadable(error)}") from None
    tagged = version_from_tags(document, os.path.dirname(os.path.abspath(config)), config_label)
    return version_of(document, config_label) if tagged is None else tagged


def unreadable(error: "ValueError | RecursionError") -> str:
    """Why a configuration could not be read as TOML, in a line: a parse error, bytes that are not
    UTF-8, nesting too deep, a number too long for Python."""
    if isinstance(error, RecursionError):
        return "nested too deeply to read as TOML"
    if isinstance(error, UnicodeDecodeError):
        return not_utf8(error)
    text = str(error)
    if "Exceeds the limit" in text or "integer string conversion" in text:
        return f"not readable: it holds a number of more than {sys.get_int_max_str_digits()} digits"
    return f"not valid TOML: {shorten(text)}"


def version_from_tags(document: "object", project_dir: str, config_label: str) -> "str | None":
    """None for a configuration that keeps its version (`version_of` reads it); else the version git
    tags give (`quenlit.vcs`), or the one-line problem of there being none."""
    try:
        version_of(document, config_label)
    except BumpError:
        from quenlit import vcs  # only for a configuration that keeps no version itself

        tagged = vcs.current_version(document, project_dir, config_label)
        if tagged is None:
            raise
        return tagged
    return None


def version_of(document: "object", config_label: str) -> str:
    """`project.version` of a parsed configuration, or the one-line problem of its absence."""
    project = document.get("project") if isinstance(document, dict) else None
    version = project.get("version") if isinstance(project, dict) else None
    if not isinstance(version, str):
        if isinstance(project, dict) and "version" in project.get("dynamic", ()):
            raise BumpError(
                f"{config_label}: the version is dynamic (set by the build backend); quenlit needs project.version"
            )
        tool = document.get("tool") if isinstance(document, dict) else None
        poetry = tool.get("poetry") if isinstance(tool, dict) else None
        hint = "; the one under [tool.poetry] is not read" if isinstance(poetry, dict) and "version" in poetry else ""
        raise BumpError(f"{config_label}: no version string in the [project] table{hint}")
    return str(version)
