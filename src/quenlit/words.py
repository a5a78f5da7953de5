"""The version words: the bump types, the pre-release tag each one writes, and the spellings read.

The native module keeps its own copy, as a separate language must; a test holds the two alike.
Every command path reads these, so nothing is imported at run time; the type aliases are never
evaluated there.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Literal

    from typing_extensions import TypeIs  # in typing from Python 3.13

type ReleaseType = Literal["major", "minor", "patch"]
type PrereleaseType = Literal["alpha", "beta", "rc"]
# What the class's resolve_new_version takes.
type VersionType = ReleaseType | PrereleaseType
# What the command takes: `release` finishes a pre-release.
type BumpType = VersionType | Literal["release"]

RELEASE_TYPES: "tuple[ReleaseType, ...]" = ("major", "minor", "patch")

# Each pre-release type and the tag it writes: "alpha" after 1.2.3 gives 1.2.3a1.
PRERELEASE_TAGS: "dict[PrereleaseType, str]" = {"alpha": "a", "beta": "b", "rc": "rc"}
PRERELEASE_TYPES = tuple(PRERELEASE_TAGS)

BUMP_TYPES: "tuple[BumpType, ...]" = (*RELEASE_TYPES, *PRERELEASE_TYPES, "release")

# Every pre-release spelling that PEP 440 reads, lower-cased, and the tag it stands for.
TAG_SPELLINGS: "dict[str, str]" = {
    **{tag: tag for tag in PRERELEASE_TAGS.values()},
    **{word: tag for word, tag in PRERELEASE_TAGS.items()},
    "c": "rc",
    "pre": "rc",
    "preview": "rc",
}


def is_bump_type(word: str) -> "TypeIs[BumpType]":
    return word in BUMP_TYPES


def is_prerelease_type(word: str) -> "TypeIs[PrereleaseType]":
    return word in PRERELEASE_TAGS
