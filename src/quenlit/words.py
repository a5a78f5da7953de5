"""The version words: the bump types, the pre-release tag each one writes, and the spellings read.

The native module keeps its own copy, as a separate language must; a test holds the two alike.
Nothing is imported here: every command path reads these.
"""

RELEASE_TYPES = ("major", "minor", "patch")

# Each pre-release type and the tag it writes: "alpha" after 1.2.3 gives 1.2.3a1.
PRERELEASE_TAGS = {"alpha": "a", "beta": "b", "rc": "rc"}
PRERELEASE_TYPES = tuple(PRERELEASE_TAGS)

# Every pre-release spelling that PEP 440 reads, lower-cased, and the tag it stands for.
TAG_SPELLINGS = {
    **{tag: tag for tag in PRERELEASE_TAGS.values()},
    **PRERELEASE_TAGS,
    "c": "rc",
    "pre": "rc",
    "preview": "rc",
}
