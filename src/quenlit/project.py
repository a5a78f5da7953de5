"""Finding a project's pyproject.toml, and reading its version where nothing is to be written."""

import os

from quenlit.errors import BumpError

CONFIG_NAME = "pyproject.toml"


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

    shown = display_path(config)
    try:
        with open(config, "rb") as file:
            document = tomllib.load(file)
    except OSError as error:
        raise BumpError(f"{shown}: {error.strerror or error}") from error
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise BumpError(f"{shown}: not valid TOML: {error}") from error
    return version_of(document, shown)


def version_of(document: "object", shown: str) -> str:
    """`project.version` of a parsed configuration, or the one-line problem of its absence."""
    project = document.get("project") if isinstance(document, dict) else None
    version = project.get("version") if isinstance(project, dict) else None
    if not isinstance(version, str):
        if isinstance(project, dict) and "version" in project.get("dynamic", ()):
            raise BumpError(
                f"{shown}: the version is dynamic (set by the build backend); quenlit needs project.version"
            )
        poetry = document.get("tool", {}).get("poetry", {}) if isinstance(document, dict) else {}
        hint = "; the one under [tool.poetry] is not read" if isinstance(poetry, dict) and "version" in poetry else ""
        raise BumpError(f"{shown}: no version string in the [project] table{hint}")
    return str(version)
