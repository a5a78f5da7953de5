import logging as logging
import os
from pathlib import Path as Path
from typing import Optional as Optional
from typing import overload

from tomlkit import TOMLDocument

from .utils import load_config as load_config
from .utils import parse_prerelease as parse_prerelease
from .utils import save_config as save_config
from .words import VersionType

logger: logging.Logger
__test__: dict[str, object]

class VersionManager:
    """Version Manager"""

    # Whatever the constructor was given: load_config reads any path.
    pyproject_path: str | os.PathLike[str]
    toml_config: TOMLDocument

    def __init__(self, pyproject_path: str | os.PathLike[str]) -> None: ...
    def get_current_version(self) -> str: ...
    @staticmethod
    def resolve_new_version(current_version: str, version_type: VersionType) -> str: ...
    # The version type is read only when there is no new version to take.
    @overload
    def bump_version(self, version_type: VersionType, new_version: None = None, dry_run: bool = False) -> str: ...
    @overload
    def bump_version(self, version_type: str, new_version: str, dry_run: bool = False) -> str: ...
    def update_bumpversion_files(self, current_version: str, new_version: str) -> None:
        """Update files configured in [tool.bumpversion.file] section."""
