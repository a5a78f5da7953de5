"""Bump the version of a Python project kept in pyproject.toml, and of the files that repeat it.

`quenlit.bump` (in `quenlit.transaction.project_bump`) does a whole bump, all or nothing; the class
`quenlit.version_managment.VersionManager` holds the rules it runs.
"""

__version__ = "0.1.0"

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.transaction.project_bump import bump as bump


def __getattr__(name: str) -> object:
    # The transaction loads tomlkit and the native module: only a caller that bumps pays for them.
    if name == "bump":
        from quenlit.transaction.project_bump import bump

        return bump
    raise AttributeError(f"module 'quenlit' has no attribute {name!r}")
