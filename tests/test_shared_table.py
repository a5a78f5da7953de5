"""[tool.bumpversion] as projects write it for more than quenlit: current_version kept in step,
[[tool.bumpversion.files]] entries applied, keys quenlit does not do refused, commit_args' sign-off."""

import pytest
from commands import run_killed_at, run_quenlit
from git_repos import add_hook, git, release_state
from skips import needs_strace
from trees import leftovers, snapshot

from quenlit.files import RECORD_NAME as RECORD
from quenlit.transaction.project_bump import bump

TABLE = """\
[project]
name = "app"
version = "1.2.7"

[tool.bumpversion]
{current_version}
tag_name = "v{{new_version}}"

[[tool.bumpversion.file]]
filename = "README.md"
search = "app=={{current_version}}"
replace = "app=={{new_version}}"

[[tool.bumpversion.files]]
filename = "src/app/__init__.py"
search = '__version__ = "{{current_version}}"'
replace = '__version__ = "{{new_version}}"'

[[tool.bumpversion.files]]
glob = "docs/*.md"

[[tool.bumpversion.files]]
filename = "chart/Chart.yaml"
regex = true
search = '^(version|appVersion): {{current_version}}$'
replace = '\\1: {{new_version}}'
"""
# Set by quenlit after the entries, in the configuration as the class saved it or as an entry for
# pyproject.toml rewrote it; or by such an entry, whose search finds it.
SET_BY_QUENLIT = TABLE.format(current_version="current_version = '1.2.7'   # kept in step")
SET_BY_AN_ENTRY = TABLE.format(current_version='current_version = "1.2.7"') + (
    '\n[[tool.bumpversion.files]]\nfilename = "pyproject.toml"\n'
    "search = 'version = \"{current_version}\"'\nreplace = 'version = \"{new_version}\"'\n"
)
PINNED = SET_BY_QUENLIT.replace(
    'version = "1.2.7"\n', 'version = "1.2.7"\nentry-points = { x = { app = "app==1.2.7" } }\n', 1
)
SET_AFTER_AN_ENTRY = PINNED + (
    '\n[[tool.bumpversion.files]]\nfilename = "pyproject.toml"\nsearch = "app=={current_version}"\nreplace = "app=={new_version}"\n'
)
OTHER_FILES = {
    "README.md": "pip install app==1.2.7\n",
    "src/app/__init__.py": '__version__ = "1.2.7"\n',
    "docs/install.md": "Install app 1.2.7.\n",
    "docs/usage.md": "No version here.\n",
    "chart/Chart.yaml": "name: app\nversion: 1.2.7\nappVersion: 1.2.7\n",
}


def bumped(files: "dict[str, str]") -> "dict[str, bytes]":
    """`files` as a bump to 1.3.0 leaves them: each file holds the version only where it is to change."""
    return {name: text.replace("1.2.7", "1.3.0").encode() for name, text in files.items()}


def on_disk(root, names) -> "dict[str, bytes]":
    return {name: (root / name).read_bytes() for name in names}


@pytest.mark.parametrize(
    "pyproject",
    [SET_BY_QUENLIT, SET_BY_AN_ENTRY, SET_AFTER_AN_ENTRY],
    ids=["set by quenlit", "set by an entry", "set by quenlit after an entry"],
)
def test_a_shared_table_is_bumped_byte_for_byte_as_its_dry_run_shows(new_project, pyproject: str):
    files = {"pyproject.toml": pyproject, **OTHER_FILES}
    root = new_project(files)
    before = snapshot(root)

    dry = bump("minor", config=root / "pyproject.toml", dry_run=True)

    assert snapshot(root) == before
    changed = {name: text for name, text in bumped(files).items() if name != "docs/usage.md"}
    assert {change.name: change.after for change in dry.changes} == changed

    result = run_quenlit("minor", cwd=root)

    assert result.returncode == 0, result.stderr
    assert on_disk(root, files) == bumped(files)
    assert run_quenlit("check", cwd=root).returncode == 0


def test_a_refused_commit_leaves_a_shared_table_byte_for_byte(new_project):
    files = {"pyproject.toml": SET_BY_AN_ENTRY.replace('tag_name = "', 'commit = true\ntag_name = "'), **OTHER_FILES}
    repo = new_project(files, repo=True)
    add_hook(repo, "pre-commit", "exit 1\n")
    before = release_state(repo)

    result = run_quenlit("minor", cwd=repo)

    assert result.returncode == 1
    assert "quenlit: error: git commit failed: exit status 1" in result.stderr.splitlines()
    assert release_state(repo) == before


@needs_strace
@pytest.mark.parametrize("at", [2, 4, 6])
def test_a_bump_of_a_shared_table_killed_mid_commit_is_rolled_back_by_the_next(new_project, at: int):
    files = {"pyproject.toml": SET_AFTER_AN_ENTRY, **OTHER_FILES}
    root = new_project(files)
    # Killed between two of the renames that replace the files, its record kept.
    assert run_killed_at("renameat", at, "minor", cwd=root).returncode == -9
    assert (root / RECORD).exists()

    result = run_quenlit("minor", cwd=root)

    assert result.returncode == 0, result.stderr
    assert "WARNING: pyproject.toml: found the record of an interrupted bump; it is now rolled back" in result.stderr
    assert on_disk(root, files) == bumped(files)
    assert leftovers(root) == [] and not (root / RECORD).exists()


AGREE = "make them agree, or remove current_version"


@pytest.mark.parametrize(
    ("version", "recorded", "problem"),
    [
        ("1.2.7", '"1.2.6"', f"current_version '1.2.6' disagrees with the project's version '1.2.7'; {AGREE}"),
        ("1.2.7", '"main"', f"current_version 'main' disagrees with the project's version '1.2.7'; {AGREE}"),
        ("1.2.7", "127", "current_version must be a string, the version as the project gives it"),
        ("1.2.7rc1", '"1.2.7"', f"current_version '1.2.7' disagrees with the project's version '1.2.7rc1'; {AGREE}"),
    ],
)
def test_a_current_version_that_disagrees_is_refused_naming_both(new_project, version, recorded, problem):
    root = new_project(
        {"pyproject.toml": f'[project]\nversion = "{version}"\n\n[tool.bumpversion]\ncurrent_version = {recorded}\n'}
    )
    before = snapshot(root)

    results = [run_quenlit("patch", cwd=root), run_quenlit("check", cwd=root)]

    for result in results:
        assert result.returncode == 1
        assert f"quenlit: error: pyproject.toml: [tool.bumpversion] {problem}" in result.stderr.splitlines()
    assert snapshot(root) == before


def test_a_current_version_spelled_otherwise_agrees_and_takes_the_new_version(new_project):
    root = new_project(
        {"pyproject.toml": '[project]\nversion = "1.2.7rc1"\n\n[tool.bumpversion]\ncurrent_version = "1.2.7-RC.1"\n'}
    )

    result = run_quenlit("release", cwd=root)

    assert result.returncode == 0, result.stderr
    assert (
        root / "pyproject.toml"
    ).read_text() == '[project]\nversion = "1.2.7"\n\n[tool.bumpversion]\ncurrent_version = "1.2.7"\n'


SKIP_MISSING = "quenlit stops at a listed file or search text that is missing; --skip-missing warns and skips instead"


@pytest.mark.parametrize(
    ("table", "entry", "problems"),
    [
        (
            "parse = '(?P<major>\\d+)'",
            "",
            ["[tool.bumpversion] parse is not supported: quenlit reads versions by PEP 440's rules; remove it"],
        ),
        (
            'serialize = ["{major}.{minor}"]',
            "",
            [
                "[tool.bumpversion] serialize is not supported: quenlit writes the new version in PEP 440's normal form; remove it"
            ],
        ),
        (
            "[tool.bumpversion.parts.release]\nvalues = ['dev', 'final']",
            "",
            ["[tool.bumpversion] parts is not supported: quenlit bumps with its own bump types ("],
        ),
        (
            'search = "v{current_version}"',
            "",
            [
                "[tool.bumpversion] search is not supported: each entry gives its own search (default: the bare current version); set it in the entries"
            ],
        ),
        (
            "regex = true",
            "",
            [
                "[tool.bumpversion] regex is not supported: each entry gives its own regex (default: false); set it in the entries"
            ],
        ),
        (
            "ignore_missing_files = true",
            "",
            [f"[tool.bumpversion] ignore_missing_files is not supported: {SKIP_MISSING}"],
        ),
        (
            "allow_dirty = true",
            "",
            [
                "[tool.bumpversion] allow_dirty is not supported: quenlit bumps with uncommitted changes only when --allow-dirty is given; remove it"
            ],
        ),
        (
            'tag_message = "Release {new_version}"',
            "",
            [
                "[tool.bumpversion] tag_message is not supported: the tag carries the commit's message (message); remove it"
            ],
        ),
        (
            'pre_commit_hooks = ["uv lock"]',
            "",
            [
                '[tool.bumpversion] pre_commit_hooks is not supported: use before_commit, a list of commands each a list of arguments, such as [["uv", "lock"]]'
            ],
        ),
        (
            'post_commit_hooks = ["echo"]\nsetup_hooks = ["echo"]',
            "",
            [
                "[tool.bumpversion] post_commit_hooks is not supported: quenlit runs no command after the commit; remove it",
                "[tool.bumpversion] setup_hooks is not supported: quenlit runs no command before the bump; before_commit runs commands after the files are rewritten",
            ],
        ),
        (
            'commit_args = "--no-verify"',
            "",
            [
                '[tool.bumpversion] commit_args \'--no-verify\': quenlit accepts only "-s" or "--signoff" there (a Signed-off-by trailer on the commit), or ""'
            ],
        ),
        ('commit_args = "-s -n"', "", ["[tool.bumpversion] commit_args '-s -n': quenlit accepts only "]),
        ("commit_args = true", "", ["[tool.bumpversion] commit_args True: quenlit accepts only "]),
        (
            "",
            'key_path = "project.version"',
            [
                "[[tool.bumpversion.files]] entry 1 (VERSION): key_path is not supported: quenlit edits the file as text; give search and replace"
            ],
        ),
        (
            "",
            'exclude_bumps = ["alpha"]\nignore_missing_version = true',
            [
                "[[tool.bumpversion.files]] entry 1 (VERSION): exclude_bumps is not supported: quenlit applies every entry on every bump; remove it",
                f"[[tool.bumpversion.files]] entry 1 (VERSION): ignore_missing_version is not supported: {SKIP_MISSING}",
            ],
        ),
        (
            "[[tool.bumpversion.file]]\nfilename = 'VERSION'\nwhen = 'always'",
            "include_bumps = []",
            [
                # An entry of `file` comes before those of `files`, as they are applied.
                "[[tool.bumpversion.file]] entry 1 (VERSION): unknown key 'when'; an entry has filename or glob, search, replace and regex",
                "[[tool.bumpversion.files]] entry 1 (VERSION): include_bumps is not supported: quenlit applies every entry on every bump; remove it",
            ],
        ),
    ],
)
def test_what_quenlit_does_not_do_is_refused_one_line_each_before_anything_is_written(
    new_project, table, entry, problems
):
    config = f'[project]\nversion = "1.2.7"\n\n[tool.bumpversion]\ncommit = true\n{table}\n\n[[tool.bumpversion.files]]\nfilename = "VERSION"\n{entry}\n'
    repo = new_project({"pyproject.toml": config, "VERSION": "1.2.7\n"}, repo=True)
    before = release_state(repo)

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 1
    errors = [
        line.removeprefix("quenlit: error: pyproject.toml: ") for line in result.stderr.splitlines() if "error:" in line
    ]
    assert len(errors) == len(problems), result.stderr
    for error, problem in zip(errors, problems, strict=True):
        assert error.startswith(problem)
    assert release_state(repo) == before


def test_keys_that_ask_for_what_quenlit_does_anyway_are_let_be(new_project):
    table = (
        'allow_dirty = false\nignore_missing_version = false\nregex = false\nsearch = "{current_version}"\n'
        'replace = "{new_version}"\nsetup_hooks = []\npre_commit_hooks = []\npost_commit_hooks = []\n'
        'commit_args = ""\nmessage = "Release {new_version}"\ntag_message = "Release {new_version}"\n'
    )
    config = f'[project]\nversion = "1.2.7"\n\n[tool.bumpversion]\n{table}\n[[tool.bumpversion.files]]\nfilename = "VERSION"\nignore_missing_file = false\n'
    root = new_project({"pyproject.toml": config, "VERSION": "1.2.7\n"})

    result = run_quenlit("patch", cwd=root)

    assert result.returncode == 0, result.stderr
    assert "WARNING" not in result.stderr
    assert (root / "VERSION").read_text() == "1.2.8\n"


SIGNED = "Signed-off-by: Ada Tester <ada@example.invalid>\n"


@pytest.mark.parametrize(("commit_args", "trailer"), [("-s", "\n" + SIGNED), ("--signoff", "\n" + SIGNED), ("", "")])
def test_commit_args_signs_off_the_commit_and_its_copies_of_the_table(new_project, commit_args, trailer):
    config = f'[project]\nversion = "1.2.7"\n\n[tool.bumpversion]\ncurrent_version = "1.2.7"\ncommit = true\ncommit_args = "{commit_args}"\n'
    repo = new_project({"pyproject.toml": config}, repo=True)
    # An edit of the user's: the commit is built from HEAD's copy, bumped apart.
    (repo / "pyproject.toml").write_text(config + "# a draft\n")

    dry = run_quenlit("patch", "--allow-dirty", "--dry-run", cwd=repo)
    result = run_quenlit("patch", "--allow-dirty", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert ("--signoff" in dry.stderr) == bool(commit_args)
    assert git(repo, "log", "-1", "--format=%B") == f"Bump version: 1.2.7 → 1.2.8\n{trailer}".strip()
    assert git(repo, "show", "HEAD:pyproject.toml") == config.replace("1.2.7", "1.2.8").strip()
    assert (repo / "pyproject.toml").read_text() == config.replace("1.2.7", "1.2.8") + "# a draft\n"
