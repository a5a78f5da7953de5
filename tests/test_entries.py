"""Entries the class does not know, in a whole bump: files by pattern, expressions, and uv.lock."""

import signal
import time
from pathlib import Path

import pytest
from commands import run_killed_at, run_python, run_quenlit
from git_repos import git
from projects import UV_WORKSPACE, pyproject
from skips import needs_strace
from trees import snapshot
from uv_locks import SINGLE_LOCK, WORKSPACE_LOCK

from quenlit.errors import BumpError
from quenlit.transaction.project_bump import bump

HEAD = pyproject("1.2.7")
PIN = "pip install app=={version}\n"


def entries(*bodies: str) -> str:
    return HEAD + "".join(f"\n[[tool.bumpversion.file]]\n{body}\n" for body in bodies)


DOCS = 'glob = "docs/**/*.md"\nsearch = "app=={current_version}"\nreplace = "app=={new_version}"'

GLOB_CASES = [
    pytest.param(
        entries(DOCS),
        {"docs/a.md": PIN, "docs/deep/er/b.md": PIN, "docs/c.md": "no pin here\n", "docs/.d.md": PIN, "e.md": PIN},
        {"docs/a.md": PIN, "docs/deep/er/b.md": PIN},
        id="recursion-hidden-and-candidates",
    ),
    pytest.param(
        # Each entry's change in the configuration's order, on what the one before it staged.
        entries('filename = "docs/a.md"\nsearch = "install"\nreplace = "install app==1.2.7 and"', DOCS),
        {"docs/a.md": PIN},
        {"docs/a.md": "pip install app=={version} and app=={version}\n"},
        id="filename-then-glob",
    ),
    pytest.param(
        entries(DOCS, 'filename = "docs/a.md"\nsearch = "1.3.0"\nreplace = "1.3.0 (latest)"'),
        {"docs/a.md": PIN},
        {"docs/a.md": "pip install app=={version} (latest)\n"},
        id="glob-then-filename",
    ),
    pytest.param(
        entries(DOCS, 'glob = "docs/*.md"\nsearch = "pip"\nreplace = "uv pip"'),
        {"docs/a.md": PIN},
        {"docs/a.md": "uv pip install app=={version}\n"},
        id="two-globs-one-file",
    ),
    pytest.param(
        # Through a link, the file itself, once.
        entries('glob = "*.txt"'),
        {"a.txt": "1.2.7\n"},
        {"a.txt": "{version}\n"},
        id="link-to-a-match",
    ),
]


@pytest.mark.parametrize(("config", "files", "changed"), GLOB_CASES)
def test_glob_entries_change_each_match_in_order(new_project, config: str, files: dict, changed: dict):
    root = new_project(
        {"pyproject.toml": config, **{name: text.format(version="1.2.7") for name, text in files.items()}}
    )
    if "a.txt" in files:
        (root / "b.txt").symlink_to("a.txt")
    before = snapshot(root)

    result = bump("minor", config=root / "pyproject.toml")

    assert sorted(change.name for change in result.changes) == sorted(["pyproject.toml", *changed])
    after = snapshot(root)
    for name, entry in before.items():
        if name in changed:
            assert (root / name).read_text() == changed[name].format(version="1.3.0"), name
        elif name != "pyproject.toml":
            assert after[name] == entry, name


@pytest.mark.parametrize(
    ("config", "files", "expected"),
    [
        pytest.param(
            entries('glob = "docs/*.rst"'), {}, "(glob docs/*.rst): no file matches 'docs/*.rst'", id="no-match"
        ),
        pytest.param(
            entries(DOCS),
            {"docs/a.md": "app==1.2.6\n"},
            "(glob docs/**/*.md): search text 'app==1.2.7' not found in the files matching 'docs/**/*.md'",
            id="no-file-holds-it",
        ),
        pytest.param(
            entries('glob = "../*.txt"'), {}, "(glob ../*.txt): ../outside.txt resolves to", id="match-outside"
        ),
        pytest.param(entries('glob = "in/*.txt"'), {}, "(glob in/*.txt): in/link.txt resolves to", id="link-outside"),
        pytest.param(entries('glob = "*.md"\nfilename = "a.md"'), {}, "has both filename and glob", id="both"),
        pytest.param(entries('glob = ""'), {}, "glob must be a non-empty string", id="empty"),
        pytest.param(entries('glob = "*.md"\nsearch = ""'), {}, "the search text is empty", id="empty-search"),
        pytest.param(
            entries('filename = "a.md"\nregex = "yes"'),
            {"a.md": ""},
            "regex must be true or false",
            id="regex-not-bool",
        ),
        pytest.param(
            entries('filename = "c.yaml"\nregex = true\nsearch = "v(\\\\d"'),
            {"c.yaml": "v1"},
            "(c.yaml): the expression 'v(\\d' does not compile: missing ), unterminated subpattern",
            id="bad-expression",
        ),
        pytest.param(
            entries('filename = "c.yaml"\nregex = true\nsearch = "^version: {current_version}$"'),
            {"c.yaml": "version: 1.2.7 # pinned\n"},
            "(c.yaml): the expression '^version: {current_version}$' matches nothing",
            id="expression-matches-nothing",
        ),
        pytest.param(
            entries('filename = "c.yaml"\nregex = true\nsearch = "{version}"'),
            {"c.yaml": ""},
            "search template '{version}' is invalid (unknown field {version}); it may use {current_version} and {new_version}",
            id="unknown-field",
        ),
        pytest.param(
            entries('filename = "gone.yaml"\nregex = true'), {}, "(gone.yaml): file not found", id="regex-missing-file"
        ),
        # The configuration itself, as the class has bumped it.
        pytest.param(
            entries('filename = "pyproject.toml"\nsearch = "app=={current_version}"'),
            {},
            "(pyproject.toml): search text 'app==1.2.7' not found",
            id="self-without-the-text",
        ),
        pytest.param(
            entries("filename = \"pyproject.toml\"\nsearch = 'name = \"app\"'\nreplace = 'name = app'"),
            {},
            "(pyproject.toml): would leave pyproject.toml not valid TOML: ",
            id="self-unreadable",
        ),
        pytest.param(
            entries("filename = \"pyproject.toml\"\nsearch = 'version = '\nreplace = 'old_version = '"),
            {},
            "(pyproject.toml): would leave pyproject.toml without project.version 1.3.0",
            id="self-without-the-version",
        ),
    ],
)
def test_entries_that_cannot_apply_stop_the_bump_before_any_write(
    new_project, tmp_path: Path, config: str, files: dict, expected: str
):
    project = new_project({"pyproject.toml": config, **files}, name="project")
    (tmp_path / "outside.txt").write_text("1.2.7\n")
    (project / "in").mkdir()
    (project / "in" / "link.txt").symlink_to(tmp_path / "outside.txt")
    before = snapshot(tmp_path)

    result = run_quenlit("minor", cwd=project)

    assert result.returncode == 1, result.stderr
    problem, last = result.stderr.splitlines()
    assert problem.startswith("quenlit: error: pyproject.toml: [[tool.bumpversion.file]] entry 1")
    assert expected in problem
    assert last == "quenlit: no file was changed"
    assert snapshot(tmp_path) == before


PINNED = entries(
    'filename = "pyproject.toml"\nsearch = "app[x]=={current_version}"\nreplace = "app[x]=={new_version}"'
).replace(HEAD, HEAD + 'optional-dependencies = { all = ["app[x]==1.2.7"] }\n')


def test_an_entry_for_the_configuration_itself_changes_the_bumped_document_and_its_commit(new_project):
    repo = new_project({"pyproject.toml": PINNED}, repo=True)
    assert run_quenlit("check", cwd=repo).returncode == 0
    # With an edit of its own, the commit is made from HEAD's copy, which must take the entry too.
    (repo / "pyproject.toml").write_text(PINNED + "# a draft\n")

    result = run_quenlit("minor", "--commit", "--allow-dirty", cwd=repo)

    assert result.returncode == 0, result.stderr
    committed = git(repo, "show", "HEAD:pyproject.toml")
    assert committed == PINNED.replace("1.2.7", "1.3.0").removesuffix("\n")
    assert (repo / "pyproject.toml").read_text() == PINNED.replace("1.2.7", "1.3.0") + "# a draft\n"
    assert run_quenlit("check", cwd=repo).returncode == 0
    (repo / "pyproject.toml").write_text(PINNED.replace("1.2.7", "1.3.0").replace("app[x]==1.3.0", "app[x]==1.2.9"))
    drifted = run_quenlit("check", cwd=repo)
    assert drifted.returncode == 1
    assert "entry 1 (pyproject.toml): search text 'app[x]==1.3.0' not found" in drifted.stderr


def test_lenient_mode_warns_for_an_entry_that_finds_nothing(new_project):
    root = new_project({"pyproject.toml": entries('glob = "docs/*.rst"', 'filename = "VERSION"'), "VERSION": "1.2.7\n"})

    result = run_quenlit("minor", "--skip-missing", cwd=root)

    assert result.returncode == 0, result.stderr
    assert (
        "WARNING: pyproject.toml: [[tool.bumpversion.file]] entry 1 (glob docs/*.rst): no file matches 'docs/*.rst'; skipped"
        in result.stderr.splitlines()
    )
    assert (root / "VERSION").read_text() == "1.3.0\n"


def test_allow_outside_lets_a_glob_reach_a_shared_file(new_project, tmp_path: Path):
    project = new_project({"pyproject.toml": entries('glob = "../*.txt"')}, name="project")
    (tmp_path / "shared.txt").write_text("1.2.7\n")

    result = run_quenlit("minor", "--allow-outside", cwd=project)

    assert result.returncode == 0, result.stderr
    assert (tmp_path / "shared.txt").read_text() == "1.3.0\n"


def test_a_chart_by_expression_in_a_dry_run_then_for_real(new_project):
    config = entries(
        'filename = "chart/Chart.yaml"\nregex = true\n'
        "search = '^(version|appVersion): \"?{current_version}\"?(\\r?)$'\n"
        "replace = '\\1: \"{new_version}\"\\2'"
    )
    chart = b'name: app\r\nversion: 1.2.7\r\nappVersion: "1.2.7"\r\ndependencies:\r\n  - version: 1.2.7\r\n'
    root = new_project({"pyproject.toml": config, "chart/Chart.yaml": chart})
    before = snapshot(root)

    dry = run_quenlit("minor", "--dry-run", cwd=root)

    assert dry.returncode == 0, dry.stderr
    # (run_quenlit reads stderr as text, CRs and all turned into plain newlines)
    assert '-version: 1.2.7\n-appVersion: "1.2.7"\n+version: "1.3.0"\n+appVersion: "1.3.0"\n' in dry.stderr
    assert snapshot(root) == before

    real = run_quenlit("minor", cwd=root)

    assert real.returncode == 0, real.stderr
    assert (root / "chart/Chart.yaml").read_bytes() == (
        b'name: app\r\nversion: "1.3.0"\r\nappVersion: "1.3.0"\r\ndependencies:\r\n  - version: 1.2.7\r\n'
    )


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param("", "v1.3.0 and 1.3.0\n", id="neither"),
        pytest.param('search = "(?<=v){current_version}"', "v1.3.0 and 1.2.7\n", id="search-only"),
    ],
)
def test_an_expression_without_a_replace_writes_the_new_version_for_each_match(new_project, body: str, expected: str):
    root = new_project(
        {"pyproject.toml": entries(f'filename = "a.txt"\nregex = true\n{body}'), "a.txt": "v1.2.7 and 1.2.7\n"}
    )

    bump("minor", config=root / "pyproject.toml")

    assert (root / "a.txt").read_text() == expected


def test_a_lenient_expression_that_matches_nothing_is_skipped_with_a_warning(new_project):
    root = new_project(
        {
            "pyproject.toml": entries('filename = "a.txt"\nregex = true\nsearch = "^v{current_version}$"'),
            "a.txt": "v1.2.6\n",
        },
    )

    with pytest.raises(BumpError):
        bump("minor", config=root / "pyproject.toml")
    result = bump("minor", config=root / "pyproject.toml", strict=False)

    assert [change.name for change in result.changes] == ["pyproject.toml"]


# The command with a shorter bound on each expression's matching.
BOUNDED = """\
import sys
import quenlit.project.expressions
from quenlit.command.cli import main

quenlit.project.expressions.TIME_LIMIT = 0.5
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("args", [["minor"], ["check"]])
def test_an_expression_that_backtracks_without_end_is_stopped_with_a_line_naming_it(new_project, args: list[str]):
    catastrophic = 'filename = "a.txt"\nregex = true\nsearch = "^(a+)+$"\nreplace = "{new_version}"'
    fine = 'glob = "*.txt"\nsearch = "v{current_version}"'
    root = new_project({"pyproject.toml": entries(fine, catastrophic), "a.txt": "a" * 60 + "b\nv1.2.7\n"})
    before = snapshot(root)

    started = time.monotonic()
    result = run_python("-c", BOUNDED, *args, cwd=root, timeout=30)

    assert time.monotonic() - started < 10
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == (
        "quenlit: error: pyproject.toml: [[tool.bumpversion.file]] entry 2 (a.txt): in a.txt: the expression '^(a+)+$' "
        "was stopped after 0.5 s, as it backtracks without end; nest no repetition in another that matches the same text"
    )
    assert snapshot(root) == before


# --- uv.lock --------------------------------------------------------------------------------------


def test_uv_lock_of_a_single_project_follows_the_bump_byte_for_byte(new_project):
    root = new_project({"pyproject.toml": HEAD, "uv.lock": SINGLE_LOCK.replace("\n", "\r\n").encode()})

    dry = run_quenlit("minor", "--dry-run", cwd=root)
    real = run_quenlit("minor", cwd=root)

    assert dry.returncode == 0 and real.returncode == 0, dry.stderr + real.stderr
    assert "--- a/uv.lock\n+++ b/uv.lock\n" in dry.stderr
    assert '-version = "1.2.7"\n+version = "1.3.0"\n' in dry.stderr
    expected = SINGLE_LOCK.replace('"app"\nversion = "1.2.7"', '"app"\nversion = "1.3.0"')
    assert (root / "uv.lock").read_bytes() == expected.replace("\n", "\r\n").encode()
    assert "INFO: Updated uv.lock: app 1.2.7 → 1.3.0" in real.stderr.splitlines()


def test_uv_lock_at_the_workspace_root_follows_a_member_and_joins_the_commit(new_project):
    root = new_project(
        {
            "pyproject.toml": pyproject("1.2.7", name="root", extra=UV_WORKSPACE),
            "uv.lock": WORKSPACE_LOCK,
            "packages/app/pyproject.toml": HEAD,
        },
        name="workspace",
        repo=True,
    )

    result = run_quenlit("minor", "--commit", cwd=root / "packages" / "app")

    assert result.returncode == 0, result.stderr
    expected = WORKSPACE_LOCK.replace('"app"\nversion = "1.2.7"', '"app"\nversion = "1.3.0"')
    assert (root / "uv.lock").read_text() == expected  # the root's own 1.2.7 kept
    assert "INFO: Updated ../../uv.lock: app 1.2.7 → 1.3.0" in result.stderr.splitlines()
    assert git(root, "show", "--name-only", "--format=", "HEAD").splitlines() == [
        "packages/app/pyproject.toml",
        "uv.lock",
    ]


@pytest.mark.parametrize(
    ("config", "args"),
    [
        pytest.param(HEAD + "\n[tool.bumpversion]\nupdate_lock = false\n", [], id="update-lock-false"),
        pytest.param(HEAD, ["--no-lock"], id="no-lock"),
        pytest.param(pyproject("1.2.7", name="other"), [], id="project-not-in-lock"),
    ],
)
def test_uv_lock_is_left_alone_when_asked_or_not_ours(new_project, config: str, args: list[str]):
    root = new_project({"pyproject.toml": config, "uv.lock": SINGLE_LOCK})

    result = run_quenlit("minor", *args, cwd=root)

    assert result.returncode == 0, result.stderr
    assert (root / "uv.lock").read_text() == SINGLE_LOCK
    assert '"1.3.0"' in (root / "pyproject.toml").read_text()


@needs_strace
def test_a_killed_bump_of_a_workspace_member_is_recovered_with_the_lock_above_it(new_project):
    root = new_project(
        {
            "pyproject.toml": pyproject("1.2.7", name="root"),
            "uv.lock": WORKSPACE_LOCK,
            "packages/app/pyproject.toml": HEAD,
        },
    )
    member = root / "packages" / "app"
    killed = run_killed_at("renameat", 2, "minor", cwd=member)
    assert killed.returncode == -signal.SIGKILL, killed.stderr  # strace dies of the kill it passes on

    # check, which never recovers, tells of it.
    check = run_quenlit("check", cwd=member)
    assert check.returncode == 1
    assert "quenlit: error: pyproject.toml: a bump was interrupted here; the next bump will roll" in check.stderr

    # The record names the workspace root, where the lock is: no --allow-outside needed to act on it.
    result = run_quenlit("minor", cwd=member)

    assert result.returncode == 0, result.stderr
    assert "WARNING: pyproject.toml: found the record of an interrupted bump; it is now rolled back" in result.stderr
    assert (root / "uv.lock").read_text() == WORKSPACE_LOCK.replace(
        '"app"\nversion = "1.2.7"', '"app"\nversion = "1.3.0"'
    )
    assert sorted(path.name for path in root.iterdir()) == ["packages", "pyproject.toml", "uv.lock"]
