"""VersionManager as an ordinary Python module: the yardstick for the native one.

It behaves as the native class does, exact-str argument checks included, and looks its
module-level names (parse_prerelease, save_config, load_config, Path, logger) up at each use,
as any Python function does. A malformed call gets the interpreter's own count and keyword
messages. Never shipped.

The version words are written as literals, as a plain implementation would have them: read from
quenlit.words they would cost a global lookup at each comparison and slow the baseline the native
class is measured against. run.py compares the two classes on every word of quenlit.words before
it times anything, so a word that drifts stops the benchmark.
"""

from __future__ import annotations

import logging
from pathlib import Path

from quenlit.utils import load_config, parse_prerelease, save_config

logger = logging.getLogger(__name__)


def incorrect_type(name: str, value: object) -> TypeError:
    return TypeError(f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})")


class VersionManager:
    """Version Manager"""

    def __init__(self, pyproject_path: Path) -> None:
        self.pyproject_path = pyproject_path
        self.toml_config = load_config(pyproject_path)

    def get_current_version(self) -> str:
        return str(self.toml_config["project"]["version"])

    @staticmethod
    def resolve_new_version(current_version: str, version_type: str) -> str:
        if type(current_version) is not str:
            raise incorrect_type("current_version", current_version)
        if type(version_type) is not str:
            raise incorrect_type("version_type", version_type)
        version_info = parse_prerelease(current_version)
        major = version_info["major"]
        minor = version_info["minor"]
        patch = version_info["patch"]
        prerelease_type = version_info["prerelease_type"]
        prerelease_version = version_info["prerelease_version"]
        has_prerelease = version_info["has_prerelease"]

        if version_type == "patch":
            prerelease_type = None
            patch += 1
        elif version_type == "minor":
            minor += 1
            patch = 0
            prerelease_type = None
        elif version_type == "major":
            major += 1
            minor = 0
            patch = 0
            prerelease_type = None
        elif version_type == "alpha":
            if has_prerelease and prerelease_type == "a":
                prerelease_version += 1
            else:
                prerelease_type = "a"
                prerelease_version = 1
        elif version_type == "beta":
            if not has_prerelease or prerelease_type == "a":
                prerelease_type = "b"
                prerelease_version = 1
            elif prerelease_type == "b":
                prerelease_version += 1
            else:
                prerelease_type = "b"
                prerelease_version = 1
        elif version_type == "rc":
            if not has_prerelease or prerelease_type == "a" or prerelease_type == "b":
                prerelease_type = "rc"
                prerelease_version = 1
            elif prerelease_type == "rc":
                prerelease_version += 1
            else:
                prerelease_type = "rc"
                prerelease_version = 1
        else:
            raise ValueError("Invalid version type: " + version_type)

        if prerelease_type:
            new_version = f"{major}.{minor}.{patch}{prerelease_type}{prerelease_version}"
        else:
            new_version = f"{major}.{minor}.{patch}"
        return new_version

    def bump_version(self, version_type: str, new_version: str | None = None, dry_run: bool = False) -> str:
        if type(version_type) is not str:
            raise incorrect_type("version_type", version_type)
        if new_version is not None and type(new_version) is not str:
            raise incorrect_type("new_version", new_version)
        current_version = self.get_current_version()
        if new_version is None:
            new_version = self.resolve_new_version(current_version, version_type)
            if new_version is not None and type(new_version) is not str:
                raise TypeError(f"Expected str, got {type(new_version).__name__}")
        if not dry_run:
            self.toml_config["project"]["version"] = new_version
            save_config(self.toml_config, self.pyproject_path)
            self.update_bumpversion_files(current_version, new_version)
        logger.info(f"Version bumped from {current_version} to {new_version}")
        return new_version

    def update_bumpversion_files(self, current_version: str, new_version: str) -> None:
        """Update files configured in [tool.bumpversion.file] section."""
        if type(current_version) is not str:
            raise incorrect_type("current_version", current_version)
        if type(new_version) is not str:
            raise incorrect_type("new_version", new_version)
        bumpversion_config = self.toml_config.get("tool", {}).get("bumpversion", {})
        files = bumpversion_config.get("file", [])
        if isinstance(files, dict):
            files = [files]
        for file_config in files:
            filename = file_config.get("filename")
            if filename == "pyproject.toml":
                continue
            search = file_config.get("search", "{current_version}")
            replace = file_config.get("replace", "{new_version}")
            if not filename:
                logger.warning("Skipping bumpversion file entry with no 'filename'")
                continue
            file_path = Path(filename)
            if not file_path.exists():
                logger.warning(f"File {filename} not found, skipping.")
                continue
            content = file_path.read_text(encoding="utf-8")
            old_str = search.format(current_version=current_version)
            new_str = replace.format(new_version=new_version)
            if isinstance(old_str, str) and not old_str:
                logger.warning(f"Search pattern is empty for {filename}, skipping.")
                continue
            if old_str not in content:
                logger.warning(f"Search pattern '{old_str}' not found in {filename}, skipping.")
                continue
            new_content = content.replace(old_str, new_str)
            if new_content != content:
                file_path.write_text(new_content, encoding="utf-8")
                logger.info(f"Updated {filename}: '{old_str}' → '{new_str}'")
            else:
                logger.debug(f"No changes needed in {filename}")
