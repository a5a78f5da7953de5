"""The version words: the bump types, the pre-release tag each one writes, and the spellings read.

Of the foundation every layer stands on. The native module keeps its own copy of the six it knows, as a separate language must; a test holds
the two alike. Every command path reads these, so nothing is imported at run time; the type aliases
are never evaluated there.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Literal

    from typing_extensions import TypeIs  # in typing from Python 3.13

type ReleaseType = Literal["major", "minor", "patch"]
type PrereleaseType = Literal["alpha", "beta", "rc"]
# What the class's resolve_new_version takes.
type VersionType = ReleaseType | PrereleaseType
# What may follow another type: 'minor rc', 'minor dev'.
type SecondType = PrereleaseType | Literal["dev"]
# What the command takes: `release` finishes a pre-release or a development release, `dev` and
# `post` number those parts, `calendar` sets a leading date to today's.
type BumpType = VersionType | Literal["release", "dev", "post", "calendar"]

RELEASE_TYPES: "tuple[ReleaseType, ...]" = ("major", "minor", "patch")

# Each pre-release type and the tag it writes: "alpha" after 1.2.3 gives 1.2.3a1. The development
# and post-release numbers start at 1 too: "dev" after 1.3.0 gives 1.3.0.dev1, "post" after 1.2.3
# gives 1.2.3.post1.
PRERELEASE_TAGS: "dict[PrereleaseType, str]" = {"alpha": "a", "beta": "b", "rc": "rc"}
PRERELEASE_TYPES = tuple(PRERELEASE_TAGS)

BUMP_TYPES: "tuple[BumpType, ...]" = (*RELEASE_TYPES, *PRERELEASE_TYPES, "release", "dev", "post", "calendar")

# The types that may follow each type: a release type takes a pre-release type or dev ('minor dev'
# gives the next minor's first development release), and a pre-release or post type takes dev
# ('rc dev' gives that of the next rc).
_DEV_ONLY_AFTER: "tuple[BumpType, ...]" = (*PRERELEASE_TYPES, "post")
FOLLOWERS: "dict[BumpType, tuple[SecondType, ...]]" = {
    **{word: (*PRERELEASE_TYPES, "dev") for word in RELEASE_TYPES},
    **{word: ("dev",) for word in _DEV_ONLY_AFTER},
}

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


def is_second_type(word: str, first: "BumpType") -> "TypeIs[SecondType]":
    """Whether `word` may follow the type `first`, as 'rc' follows 'minor'."""
    return word in FOLLOWERS.get(first, ())
