"""Patterns on their own: which files a glob names."""

from pathlib import Path

import pytest
from trees import write_files

from quenlit import globs

TREE = {
    "README.md": "",
    "docs/index.md": "",
    "docs/guide/install.md": "",
    "docs/guide/deep/more.md": "",
    "docs/.draft.md": "",
    "docs/.hidden/secret.md": "",
    "docs/notes.txt": "",
    ".github/release.md": "",
}


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        pytest.param("docs/*.md", ["docs/index.md"], id="one-level"),
        pytest.param(
            "docs/**/*.md", ["docs/guide/deep/more.md", "docs/guide/install.md", "docs/index.md"], id="recursive-sorted"
        ),
        pytest.param(
            "**/*.md",
            ["README.md", "docs/guide/deep/more.md", "docs/guide/install.md", "docs/index.md"],
            id="hidden-left-out",
        ),
        pytest.param(".github/*.md", [".github/release.md"], id="hidden-folder-named"),
        pytest.param("docs/.*.md", ["docs/.draft.md"], id="hidden-file-asked-for"),
        pytest.param("docs/*", ["docs/index.md", "docs/notes.txt"], id="folders-left-out"),
        pytest.param("docs/*.rst", [], id="no-match"),
        pytest.param("README.md", ["README.md"], id="plain-name"),
        pytest.param("docs/guide/*/*.md", ["docs/guide/deep/more.md"], id="wildcard-folder"),
        pytest.param(
            "docs/**",
            ["docs/guide/deep/more.md", "docs/guide/install.md", "docs/index.md", "docs/notes.txt"],
            id="trailing-double-star",
        ),
        pytest.param(
            "docs/**/**/*.md",
            ["docs/guide/deep/more.md", "docs/guide/install.md", "docs/index.md"],
            id="double-star-twice",
        ),
        pytest.param("docs/[in]*.md", ["docs/index.md"], id="character-class"),
        pytest.param("docs/*.MD", [], id="case-kept"),
        pytest.param("../*.md", [], id="parent-named"),
    ],
)
def test_a_pattern_names_the_visible_files_it_matches_in_order(tmp_path: Path, pattern: str, expected: list[str]):
    write_files(tmp_path, TREE)

    assert globs.expand(str(tmp_path), pattern) == expected


def test_links_to_folders_above_do_not_make_the_walk_endless(tmp_path: Path):
    write_files(tmp_path, {"docs/a.md": "", "docs/deep/b.md": ""})
    for name in ("up", "again"):
        (tmp_path / "docs" / "deep" / name).symlink_to("..")

    assert globs.expand(str(tmp_path), "docs/**/*.md") == ["docs/a.md", "docs/deep/b.md"]
    # A link is still followed where the pattern names it, one step at a time.
    assert globs.expand(str(tmp_path), "docs/deep/up/*.md") == ["docs/deep/up/a.md"]
