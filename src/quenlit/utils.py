"""Reading and writing pyproject.toml, and parsing version strings.

Of the class's contract: the native module imports three of these when it is initialised and
calls whatever its namespace binds to those names then; the layers above use the same functions
rather than copying the rules."""

import os
import re
import sys

from quenlit.words import PRERELEASE_TAGS, TAG_SPELLINGS

# tomlkit and packaging are imported by the functions that use them, and the version patterns are
# compiled at their first use, so that importing this module costs next to nothing. Annotations are
# quoted for the same reason: no `__future__` import at run time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    from tomlkit import TOMLDocument

_canonical_pattern = None
_spelling_pattern = None

_ACCEPTED = "quenlit reads MAJOR.MINOR.PATCH with an optional a, b or rc pre-release, such as 1.2.3 or 1.2.3rc1"


def _compile_canonical_pattern() -> "re.Pattern[str]":
    global _canonical_pattern
    tags = "|".join(PRERELEASE_TAGS.values())
    _canonical_pattern = re.compile(rf"(\d+)\.(\d+)\.(\d+)(?:({tags})(\d+))?", re.ASCII)
    return _canonical_pattern


def _compile_spelling_pattern() -> "re.Pattern[str]":
    # The part of PEP 440 that a bump can carry, written as packaging.version reads it: the
    # surrounding whitespace is Unicode's, everything else ASCII.
    global _spelling_pattern
    words = "|".join(sorted(TAG_SPELLINGS, key=len, reverse=True))  # "preview" before "pre"
    _spelling_pattern = re.compile(
        rf"\s*v?(?a:(\d+)\.(\d+)\.(\d+)(?:[._-]?({words})[._-]?(\d*))?)\s*",
        re.IGNORECASE,
    )
    return _spelling_pattern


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
    """Write ``config`` to ``path`` atomically, keeping the file's permission bits and owner.

    A symbolic link is followed, so the file it points to is replaced and the link
    stays. If anything fails, the file is left as it was and the error is raised; a
    temporary file that a kill leaves behind is removed by the next bump of the project.
    """
    from quenlit import files

    # Rendering and encoding fail before anything touches the disk.
    data = render_config(config)
    target = os.path.realpath(path)
    folder_path, name = os.path.split(target)
    folder = files.open_folder(folder_path)
    try:
        try:
            like = os.stat(name, dir_fd=folder)
        except FileNotFoundError:
            like = None
        temporary, _ = files.write_beside(folder, name, data, like, os.fspath(path))
        try:
            os.replace(os.path.join(folder_path, temporary), target)
        except BaseException:
            files.remove_quietly(folder, temporary)
            raise
    finally:
        os.close(folder)


def parse_prerelease(version: str) -> "dict[str, int | str | bool | None]":
    """Split a version into its release numbers and its optional pre-release tag and number.

    Besides ``MAJOR.MINOR.PATCH`` with an optional ``a``, ``b`` or ``rc`` tag and number, the
    other PEP 440 spellings of such a version are read (``v1.2.3``, ``1.2.3-RC.1``,
    ``1.2.3beta``, ...), and the parts returned are the normalised ones. Raises ``ValueError``,
    saying what the value is, for anything else and for a value that is not a ``str``.
    """
    pattern = _canonical_pattern or _compile_canonical_pattern()
    match = pattern.fullmatch(version) if isinstance(version, str) else None
    if match is not None:
        major, minor, patch, prerelease_type, prerelease_version = match.groups()
    else:
        major, minor, patch, prerelease_type, prerelease_version = _read_other_spelling(version)
    try:
        return {
            "major": int(major),
            "minor": int(minor),
            "patch": int(patch),
            "prerelease_type": prerelease_type,
            "prerelease_version": None if prerelease_version is None else int(prerelease_version),
            "has_prerelease": prerelease_type is not None,
        }
    except ValueError:
        # A number with more digits than int() may read.
        raise _refusal(version) from None


def _read_other_spelling(version: object) -> "tuple[str, str, str, str | None, str | None]":
    pattern = _spelling_pattern or _compile_spelling_pattern()
    match = pattern.fullmatch(version) if isinstance(version, str) else None
    if match is None:
        raise _refusal(version)
    major, minor, patch, word, number = match.groups()
    if word is None:
        return major, minor, patch, None, None
    return major, minor, patch, TAG_SPELLINGS[word.lower()], number or "0"


def _refusal(version: object) -> ValueError:
    from quenlit.errors import quote

    return ValueError(f"Invalid version: {quote(version)} {_what_it_is(version)}; {_ACCEPTED}")


def _what_it_is(version: object) -> str:
    if not isinstance(version, str):
        return f"is of type {type(version).__name__}, not str"
    # PEP 440 spells versions in ASCII, while some releases of packaging match its words with
    # Unicode case folding (a dotless i in "preview").
    if not version.strip().isascii():
        return "is not a version"
    # Only a refused version pays for this import.
    from packaging.version import InvalidVersion, Version

    try:
        parsed = Version(version)
    except InvalidVersion:
        return "is not a version"
    except ValueError:
        return f"has a number of more than {sys.get_int_max_str_digits()} digits"
    findings = []
    if "!" in version:  # also 0!, which compares as no epoch at all
        findings.append("has an epoch")
    if len(parsed.release) != 3:
        count = len(parsed.release)
        findings.append(f"has {count} release number{'' if count == 1 else 's'}")
    if parsed.post is not None:
        findings.append("is a post-release")
    if parsed.dev is not None:
        findings.append("is a development release")
    if parsed.local is not None:
        findings.append("has a local version label")
    *others, last = findings
    return f"{', '.join(others)} and {last}" if others else last
