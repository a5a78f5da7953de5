"""Finding a project's pyproject.toml, and reading its version, wherever it keeps it, where nothing is to be written."""

import os

from quenlit.errors import BumpError, display_path, not_utf8, unreadable

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any

    from quenlit.project.sources import VersionSource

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


def upwards_to_repository(start: str) -> "tuple[list[str], bool]":
    """The folders from `start` up to its repository's top, the first that holds .git (up to / where
    none does); and whether one does."""
    folders = [os.path.abspath(start)]
    while not os.path.lexists(os.path.join(folders[-1], ".git")):
        parent = os.path.dirname(folders[-1])
        if parent == folders[-1]:
            return folders, False
        folders.append(parent)
    return folders, True


def read_version(
    config: str, read: "tuple[bytes, Mapping[str, Any]] | None" = None
) -> "tuple[str, VersionSource | None]":
    """The version of the project `config` configures, and where it was read: None for
    `project.version`, else the source `quenlit.project.sources` finds (a file, read once, or git tags).
    `read`: the configuration's bytes and document, where they were read already."""
    from quenlit.files import read_regular

    config_label = display_path(config)
    document: "Mapping[str, Any]"
    if read is None:
        import tomllib

        try:
            _, data = read_regular(config, limit=CONFIG_LIMIT)
            document = tomllib.loads(data.decode("utf-8"))
        except OSError as error:
            raise BumpError(f"{config_label}: {error.strerror or error}") from error
        except (ValueError, RecursionError) as error:
            raise BumpError(f"{config_label}: {unreadable(error)}") from None
    else:
        data, document = read
    source = located(document, config, config_label)
    if source is None:
        return str(document["project"]["version"]), None
    from quenlit.project.sources import TagsSource  # loaded by `located` already

    if isinstance(source, TagsSource):
        return source.from_tags(document), source
    if source.path == config:
        return source.read(data.decode("utf-8")), source
    try:
        _, data = read_regular(source.path, limit=CONFIG_LIMIT)
        return source.read(data.decode("utf-8")), source
    except (FileNotFoundError, NotADirectoryError):
        raise source.unreachable("file not found") from None
    except OSError as error:
        raise source.unreachable(error.strerror or str(error)) from None
    except ValueError as error:  # not a regular file, too large, not UTF-8
        raise source.unreachable(not_utf8(error) if isinstance(error, UnicodeDecodeError) else str(error)) from None


def bumpversion_table(document: "Mapping[str, object]") -> "Mapping[str, object]":
    """The document's [tool.bumpversion] table; empty where it has none, or one that is no table."""
    tool = document.get("tool")
    table = tool.get("bumpversion") if isinstance(tool, dict) else None
    return table if isinstance(table, dict) else {}


def located(document: "object", config_path: str, config_label: str) -> "VersionSource | None":
    """Where the project keeps its version: None for `project.version`, which the class reads and
    sets itself (and for which nothing more is imported); else what `quenlit.project.sources` finds."""
    project = document.get("project") if isinstance(document, dict) else None
    if isinstance(project, dict) and isinstance(project.get("version"), str):
        return None
    from quenlit.project import sources

    return sources.locate(document, config_path, config_label)  # type: ignore[arg-type]


def project_description(config_path: str) -> str:
    return f"{os.path.basename(config_path)} [project] version"


def source_fields(source: "VersionSource | None", config_path: str) -> "dict[str, str]":
    """Where the version was read, as --json gives it: the kind of source, its file from the
    project folder, and what show and check print."""
    if source is None:
        return {
            "kind": "project",
            "file": os.path.basename(config_path),
            "description": project_description(config_path),
        }
    file = os.path.relpath(source.path, os.path.dirname(config_path))
    return {"kind": source.kind, "file": file, "description": source.description}
