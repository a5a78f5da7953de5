"""`[tool.bumpversion] current_version`: the version as that table records it, which must agree with
the version read, and is set to the new one in the same write as everything else."""

from quenlit.errors import quote

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping


def check(recorded: object, version: str, where: str) -> "str | None":
    """Why `recorded` (the table's current_version) cannot stand beside `version`; None when they agree.

    The same version may be spelled two ways (1.2.3-rc1 and 1.2.3rc1): where both are versions,
    their normal forms are compared; otherwise the texts.
    """
    if not isinstance(recorded, str):
        return f"{where} current_version must be a string, the version as the project gives it"
    if recorded == version:
        return None
    normal = _normal_form(version)
    if normal is not None and _normal_form(recorded) == normal:
        return None
    return (
        f"{where} current_version {quote(recorded)} disagrees with the project's version {quote(version)}; "
        "make them agree, or remove current_version"
    )


def _normal_form(version: str) -> "str | None":
    from packaging.version import InvalidVersion, Version

    try:
        return str(Version(version))
    except (InvalidVersion, ValueError):  # ValueError: a number of more digits than int() reads
        return None


def set_in(text: str, new_version: str) -> "str | None":
    """`text`, a pyproject.toml, with its current_version set to `new_version` and every other byte
    kept; None where it has none to set (it holds none, or `new_version` already, or is not TOML)."""
    import tomlkit

    try:
        document = tomlkit.parse(text)
    except (ValueError, RecursionError):
        return None  # what made it unreadable is told by the check of the rewritten configuration
    return tomlkit.dumps(document) if set_in_document(document, new_version) else None


def set_in_document(document: "Mapping[str, object]", new_version: str) -> bool:
    """Set current_version in `document`, as tomlkit parsed it; whether it changed."""
    tool = document.get("tool")
    table = tool.get("bumpversion") if isinstance(tool, dict) else None
    if not isinstance(table, dict) or not isinstance(table.get("current_version"), str):
        return False
    if table["current_version"] == new_version:
        return False
    # tomlkit keeps the string's quoting, its comment and the spacing around it.
    table["current_version"] = new_version
    return True
