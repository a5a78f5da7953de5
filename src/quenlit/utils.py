"""Reading and writing pyproject.toml, and parsing version strings."""

import os
import re

# tomlkit is imported by the functions that use it, and the version pattern is compiled at its
# first use, so that importing this module costs next to nothing. Annotations are quoted for the
# same reason: no `__future__` import at run time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    from tomlkit import TOMLDocument

_version_pattern = None


def _compile_version_pattern() -> "re.Pattern[str]":
    global _version_pattern
    _version_pattern = re.compile(r"(\d+)\.(\d+)\.(\d+)(?:(a|b|rc)(\d+))?", re.ASCII)
    return _version_pattern


def load_config(path: "str | os.PathLike[str]") -> "TOMLDocument":
    """Parse the TOML file at ``path`` into a document that keeps its formatting."""
    import tomlkit

    # Decoding the raw bytes ourselves keeps CRLF line endings as they are in the file.
    with open(path, "rb") as file:
        return tomlkit.parse(file.read().decode("utf-8"))


def render_config(config: "Mapping[str, object]") -> bytes:
    """The bytes `save_config` writes for ``config``."""
    import tomlkit

    return tomlkit.dumps(config).encode("utf-8")


def save_config(config: "Mapping[str, object]", path: "str | os.PathLike[str]") -> None:
    """Write ``config`` to ``path`` atomically, keeping the file's permission bits.

    A symbolic link is followed, so the file it points to is replaced and the link
    stays. If anything fails, the file is left as it was and the error is raised.
    """
    # Rendering and encoding fail before anything touches the disk.
    data = render_config(config)
    target = os.path.realpath(path)
    try:
        mode = os.stat(target).st_mode & 0o7777
    except FileNotFoundError:
        mode = None
    directory, name = os.path.split(target)
    temporary = os.path.join(directory, f".{name}.{os.urandom(6).hex()}.tmp")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with open(descriptor, "wb") as file:
            if mode is not None:
                os.fchmod(file.fileno(), mode)
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass  # the error that got us here matters more
        raise


def parse_prerelease(version: str) -> "dict[str, int | str | bool | None]":
    """Split ``MAJOR.MINOR.PATCH`` with an optional ``a``/``b``/``rc`` tag and number.

    Raises ``ValueError`` for any other text, or for a value that is not a ``str``.
    """
    pattern = _version_pattern or _compile_version_pattern()
    match = pattern.fullmatch(version) if isinstance(version, str) else None
    if match is None:
        raise ValueError(f"Invalid version: {version!r}")
    major, minor, patch, prerelease_type, prerelease_version = match.groups()
    return {
        "major": int(major),
        "minor": int(minor),
        "patch": int(patch),
        "prerelease_type": prerelease_type,
        "prerelease_version": None if prerelease_version is None else int(prerelease_version),
        "has_prerelease": prerelease_type is not None,
    }
