"""Which version a bump goes to: the class's own rules, combined, plus `release` and the downgrade guard."""

from quenlit.errors import BumpError, quote
from quenlit.utils import parse_prerelease
from quenlit.words import PRERELEASE_TAGS, RELEASE_TYPES

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Mapping

    from quenlit.words import BumpType, PrereleaseType


def normalise(version: str) -> str:
    """The form a bump writes: 'V1.2.3-RC.1' is '1.2.3rc1'. Raises ValueError for what we cannot carry."""
    parts = parse_prerelease(version)
    if not parts["has_prerelease"]:
        return _release_segment(parts)
    return f"{_release_segment(parts)}{parts['prerelease_type']}{parts['prerelease_version']}"


def _release_segment(parts: "Mapping[str, object]") -> str:
    return f"{parts['major']}.{parts['minor']}.{parts['patch']}"


def next_version(current_version: str, bump_type: "BumpType", prerelease_type: "PrereleaseType | None" = None) -> str:
    """The version `bump_type` (then `prerelease_type`, as in 'minor rc') gives after `current_version`.

    Raises ValueError for a current version we cannot read and BumpError for `release` of a final one.
    """
    if bump_type == "release":
        parts = parse_prerelease(current_version)
        if not parts["has_prerelease"]:
            raise BumpError(
                f"{current_version} is a final release already; 'release' finishes a pre-release such as 1.2.3rc1"
            )
        return _release_segment(parts)
    from quenlit.version_managment import VersionManager  # what `show` with no type need not load

    new_version = VersionManager.resolve_new_version(current_version, bump_type)
    if prerelease_type is not None:
        new_version = VersionManager.resolve_new_version(new_version, prerelease_type)
    return new_version


def resolve(
    config_label: str, current_version: str, bump_type: "BumpType", prerelease_type: "PrereleaseType | None" = None
) -> str:
    """`next_version` of the version the configuration holds, any problem one BumpError naming it by `config_label`."""
    try:
        return next_version(current_version, bump_type, prerelease_type)
    except ValueError as error:
        raise BumpError(f"{config_label}: {error}") from None


def check_upgrade(config_label: str, current_version: str, new_version: str) -> None:
    """Refuse a new version that does not sort after the current one, with the bump that was likely meant."""
    from packaging.version import InvalidVersion, Version

    try:
        current = Version(current_version)
    except (InvalidVersion, ValueError):
        # Read only to compare: a given new version needs no readable current one, but the guard does.
        raise BumpError(
            f"{config_label}: the current version {quote(current_version)} cannot be compared; --allow-downgrade skips the comparison"
        ) from None
    if Version(new_version) > current:
        return
    problem = f"{new_version} is not greater than the current version {current_version}"
    parts = parse_prerelease(new_version)
    if parts["has_prerelease"] and not parse_prerelease(current_version)["has_prerelease"]:
        # A pre-release of the release just made: what was meant is one of the next release.
        word = next(word for word, tag in PRERELEASE_TAGS.items() if tag == parts["prerelease_type"])
        examples = ", ".join(
            f"'quenlit {release} {word}' gives {next_version(current_version, release, word)}"
            for release in RELEASE_TYPES
        )
        problem += f"; for a pre-release of the next release, combine the bumps: {examples}"
    raise BumpError(f"{problem}; --allow-downgrade takes it as it is")
