"""Patterns on their own: which files a glob names; and a glob over more folders than may be open."""

from pathlib import Path

import pytest
from commands import run_quenlit_through
from projects import pyproject
from skips import needs_prlimit
from trees import snapshot, write_files

from quenlit.project import globs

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


@needs_prlimit
@pytest.mark.parametrize(
    ("args", "versioned", "fails"),
    [
        pytest.param(["patch"], 300, True, id="bump-in-every-folder"),
        pytest.param(["patch"], 3, False, id="bump-in-a-few"),
        pytest.param(["patch", "--dry-run"], 300, False, id="dry-run"),
        pytest.param(["check"], 300, False, id="check"),
    ],
)
def test_only_the_folders_written_in_count_against_the_open_files_limit(
    tmp_path: Path, args: "list[str]", versioned: int, fails: bool
):
    # 300 folders under a limit of 256 descriptors; the version in the first `versioned` of them.
    pages = {f"docs/{number}/page.md": "version 1.2.7\n" if number < versioned else "none\n" for number in range(300)}
    config = pyproject("1.2.7", name=None, files=[{"glob": "docs/*/page.md"}])
    write_files(tmp_path, {"pyproject.toml": config, **pages})
    before = snapshot(tmp_path)

    result = run_quenlit_through(["prlimit", "--nofile=256"], *args, cwd=tmp_path)

    if fails:
        errors = [line for line in result.stderr.splitlines() if line.startswith("quenlit: error:")]
        assert result.returncode == 1, result.stderr
        assert len(errors) == 1, result.stderr
        assert "Too many open files at docs/" in errors[0] and "(ulimit -n)" in errors[0]
        assert snapshot(tmp_path) == before
        return
    assert result.returncode == 0, result.stderr
    written = {"pyproject.toml", *(f"docs/{number}/page.md" for number in range(versioned))}
    after = snapshot(tmp_path)
    assert {name for name, entry in after.items() if before.get(name) != entry} == (
        written if args == ["patch"] else set()
    )
