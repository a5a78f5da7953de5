"""Versions that git tags give: a project whose build backend computes its version from the
repository (setuptools-scm, hatch-vcs, pdm's scm source) keeps none in pyproject.toml.

Its current version is the highest release among the tags reachable from HEAD that `tag_name`
names, and a bump of it is the new tag, with a commit only where a listed file changes
(`quenlit.git.step` tags the commit the version was read at then). pyproject.toml is never written.
"""

import os

from quenlit.errors import BumpError, quote

TYPE_CHECKING = False
if TYPE_CHECKING:
    import re
    from collections.abc import Mapping

# What a bump of a project whose version comes from tags must be given.
UNTAGGED = "the version is read from git tags, so a bump is the new tag: pass --tag, or set tag = true under [tool.bumpversion]"


def current_version(document: "Mapping[str, object]", project_dir: str, config_label: str, backend: str) -> str:
    """The version the tags give, for a configuration whose `backend` computes it from them.
    Raises BumpError, one line, where the tags give none."""
    from quenlit.git.settings import table_tag_name
    from quenlit.project.pyproject import bumpversion_table

    tag_name = table_tag_name(bumpversion_table(document), config_label)
    pattern = tag_pattern(tag_name, config_label)
    return latest_tagged_version(
        project_dir, pattern, f"{config_label}: the version comes from git tags ({backend})", tag_name
    )


def tag_pattern(tag_name: str, config_label: str) -> "re.Pattern[str]":
    """The tag names `tag_name` gives, `{new_version}` standing for any text, the rest as it is."""
    import re
    import string

    parts, fields = [], []
    try:
        for literal, field, field_format, conversion in string.Formatter().parse(tag_name):
            parts.append(re.escape(literal))
            if field is not None:
                fields.append((field, field_format, conversion))
                parts.append("(?P<version>.+)")
    except ValueError as error:
        raise BumpError(f"{config_label}: [tool.bumpversion] tag_name {quote(tag_name)} is invalid: {error}") from None
    if fields != [("new_version", "", None)]:
        raise BumpError(
            f"{config_label}: [tool.bumpversion] tag_name {quote(tag_name)}: the version is read from the tags it "
            "names, so it must hold {new_version} once, and no other field"
        )
    return re.compile("".join(parts), re.DOTALL)


def latest_tagged_version(project_dir: str, pattern: "re.Pattern[str]", where: str, tag_name: str) -> str:
    """The highest public version (in its normal form) that a tag reachable from HEAD names in
    `pattern`; a tag whose version part is no such version does not count."""
    from quenlit.git.runner import Git, reason

    git = Git(project_dir)
    try:
        located, listed = git.side_by_side(
            [("rev-parse", "--show-toplevel"), ("for-each-ref", "--merged", "HEAD", "--format=%(refname)", "refs/tags")]
        )
    except OSError as error:
        raise BumpError(f"{where}, and git cannot be run: {error.strerror or error}") from None
    if located.returncode:
        raise BumpError(f"{where}, and {git.cwd} is not in a git repository: {reason(located)[0]}")
    from packaging.version import InvalidVersion, Version

    latest = None
    # A branch with no commit yet has no HEAD to reach a tag from.
    for ref in os.fsdecode(listed.stdout).splitlines() if listed.returncode == 0 else ():
        match = pattern.fullmatch(ref.removeprefix("refs/tags/"))
        if match is None:
            continue
        try:
            version = Version(match["version"])
        except InvalidVersion:
            continue
        if version.local is None and (latest is None or version > latest):
            latest = version
    if latest is None:
        import shlex

        first = shlex.quote(tag_name.format(new_version="0.1.0"))
        raise BumpError(
            f"{where}, and no tag reachable from HEAD matches tag_name {quote(tag_name)}; make the first one on "
            f"the commit to release: git tag --annotate --message 'Version 0.1.0' {first}"
        )
    return str(latest)
