import logging as logging
from pathlib import Path as Path
from typing import Literal
from typing import Optional as Optional

from tomlkit import TOMLDocument

from .utils import load_config as load_config
from .utils import parse_prerelease as parse_prerelease
from .utils import save_config as save_config

type _VersionType = Literal["major", "minor", "patch", "alpha", "beta", "rc"]

logger: logging.Logger
__test__: dict[str, object]

class VersionManager:
    """Version Manager"""

    pyproject_path: Path
    toml_config: TOMLDocument

    def __init__(self, pyproject_path: Path) -> None: ...
    def get_current_version(self) -> str: ...
    @staticmethod
    def resolve_new_version(current_version: str, version_type: _VersionType) -> str: ...
    def bump_version(
        self, version_type: _VersionType, new_version: str | None = None, dry_run: bool = False
    ) -> str: ...
    def update_bumpversion_files(self, current_version: str, new_version: str) -> None:
        """Update files configured in [tool.bumpversion.file] section."""
