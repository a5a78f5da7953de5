"""A release through the command: the bump and its commit and tag are one transaction."""

import os
import signal
from pathlib import Path

import pytest
from commands import finished, run_quenlit, start_quenlit, wait_for
from git_repos import GitLog, add_hook, git, release_state, repo_state
from projects import pyproject
from trees import snapshot, write_files

PYPROJECT = pyproject("1.2.3", files=["src/app/__init__.py"])
FILES = {"pyproject.toml": PYPROJECT, "src/app/__init__.py": '__version__ = "1.2.3"\n', "README.md": "An app.\n"}


@pytest.fixture
def repo(new_project) -> Path:
    return new_project(FILES, repo=True)


def state(repo: Path) -> "tuple[object, object]":
    # Modification times too: a refused release must not so much as rewrite a file with its own bytes.
    return repo_state(repo), {name: value for name, value in snapshot(repo).items() if not name.startswith(".git")}


def test_configuration_asks_for_commit_and_tag_with_its_own_templates_kept_as_written(repo: Path):
    # A message starting with "#" would be dropped as a comment by git's default clean-up.
    write_files(
        repo,
        {
            "pyproject.toml": PYPROJECT
            + '\n[tool.bumpversion]\ncommit = true\ntag = true\ntag_name = "release-{new_version}"\nmessage = "# Release {new_version} (was {current_version})"\n'
        },
    )
    git(repo, "commit", "-qam", "Configure releases")

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(repo, "cat-file", "commit", "HEAD").endswith("\n\n# Release 1.2.4 (was 1.2.3)")
    assert git(repo, "cat-file", "tag", "release-1.2.4").endswith("\n\n# Release 1.2.4 (was 1.2.3)")
    assert git(repo, "tag", "--points-at", "HEAD") == "release-1.2.4"
    assert git(repo, "status", "--porcelain") == ""


def test_dry_run_prints_the_git_commands_and_runs_none(repo: Path):
    before = state(repo)

    result = run_quenlit("minor", "--commit", "--tag", "--dry-run", cwd=repo)

    assert result.returncode == 0, result.stderr
    ran = [line for line in result.stderr.splitlines() if line.startswith("would run: git ")]
    assert [line.split()[3:5] for line in ran] == [["--literal-pathspecs", "commit"], ["tag", "--annotate"]]
    assert "v1.3.0" in ran[-1]
    assert state(repo) == before


def edit_and_stage(repo: Path) -> None:
    """Staged edits with more on top in a file the bump rewrites, and an unrelated staged file."""
    write_files(repo, {"src/app/__init__.py": '__version__ = "1.2.3"\nstaged = True\n', "README.md": "Staged.\n"})
    git(repo, "add", "src/app/__init__.py", "README.md")
    write_files(repo, {"src/app/__init__.py": '__version__ = "1.2.3"\nstaged = True\ndraft = "line"\n'})


def refuse_the_commit(repo: Path) -> None:
    add_hook(repo, "pre-commit", "echo 'lint failed' >&2\nexit 1\n")


def refuse_the_tag(repo: Path) -> None:
    add_hook(
        repo,
        "reference-transaction",
        'grep -q refs/tags/ && [ "$1" = prepared ] && { echo "tags are made by CI" >&2; exit 1; }\nexit 0\n',
    )


@pytest.mark.parametrize(
    ("refuse", "dirty", "expected"),
    [
        pytest.param(lambda repo: write_files(repo, {"README.md": "Changed.\n"}), False, "README.md", id="dirty-tree"),
        pytest.param(lambda repo: git(repo, "tag", "v1.3.0"), False, "v1.3.0", id="tag-exists"),
        pytest.param(refuse_the_commit, False, "lint failed", id="commit-refused"),
        pytest.param(refuse_the_tag, False, "tags are made by CI", id="tag-refused"),
        pytest.param(refuse_the_commit, True, "lint failed", id="commit-refused-allowed-dirty"),
        pytest.param(refuse_the_tag, True, "tags are made by CI", id="tag-refused-allowed-dirty"),
    ],
)
def test_a_refused_git_step_leaves_the_project_every_edit_and_the_index_as_they_began(
    repo: Path, refuse, dirty: bool, expected: str
):
    if dirty:
        edit_and_stage(repo)
    refuse(repo)
    before = state(repo)

    result = run_quenlit("minor", "--commit", "--tag", *(["--allow-dirty"] if dirty else []), cwd=repo)

    assert result.returncode == 1, result.stderr
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    assert expected in result.stderr
    assert result.stderr.splitlines()[-1] == "quenlit: no file was changed"
    assert state(repo) == before
    assert not list((repo / ".git").glob(".index.quenlit-*"))  # nor a private index


def test_a_signal_during_the_git_step_rolls_everything_back(repo: Path):
    ready = repo.parent / "hook-started"
    # The hook holds the commit open long enough for the signal to land in the git step.
    add_hook(repo, "pre-commit", f"touch '{ready}'\nsleep 1\n")
    before = state(repo)
    process = start_quenlit("minor", "--commit", "--tag", cwd=repo)
    wait_for(ready)
    process.send_signal(signal.SIGTERM)
    [(status, _, stderr)] = finished([process])

    assert status == 128 + signal.SIGTERM, stderr
    assert "interrupted by a signal; every file was restored" in stderr
    assert state(repo) == before


def release_files(repo: Path) -> "dict[str, str]":
    return {name: git(repo, "show", f"HEAD:{name}") for name in ("pyproject.toml", "src/app/__init__.py")}


def test_an_allowed_dirty_tree_commits_head_plus_the_bump_and_keeps_every_edit(repo: Path):
    committed = release_files(repo)
    # An unstaged edit in pyproject.toml, besides the staged ones.
    write_files(
        repo,
        {"pyproject.toml": PYPROJECT.replace('version = "1.2.3"\n', 'version = "1.2.3"\ndependencies = ["new"]\n')},
    )
    edit_and_stage(repo)

    result = run_quenlit("patch", "--commit", "--tag", "--allow-dirty", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.2.4\n"
    assert git(repo, "log", "-1", "--format=%s") == "Bump version: 1.2.3 → 1.2.4"
    assert release_files(repo) == {name: text.replace("1.2.3", "1.2.4") for name, text in committed.items()}
    assert git(repo, "show", "--name-only", "--format=", "HEAD").splitlines() == [
        "pyproject.toml",
        "src/app/__init__.py",
    ]
    assert git(repo, "cat-file", "-t", "v1.2.4") == "tag"
    assert git(repo, "rev-parse", "v1.2.4^{commit}") == git(repo, "rev-parse", "HEAD")
    # The index: what was staged, with the bump applied; the README still staged.
    assert git(repo, "show", ":src/app/__init__.py") == '__version__ = "1.2.4"\nstaged = True'
    assert git(repo, "show", ":pyproject.toml") == committed["pyproject.toml"].replace("1.2.3", "1.2.4")
    assert git(repo, "diff", "--cached", "--name-only") == "README.md\nsrc/app/__init__.py"
    # The work tree: every edit kept, the version changed.
    assert (repo / "src/app/__init__.py").read_text() == '__version__ = "1.2.4"\nstaged = True\ndraft = "line"\n'
    assert 'version = "1.2.4"\ndependencies = ["new"]\n' in (repo / "pyproject.toml").read_text()
    assert not list((repo / ".git").glob(".index.quenlit-*"))  # the private index is gone


def test_a_file_named_like_a_pattern_goes_into_the_dirty_tree_commit_alone(repo: Path):
    # "docs/[ab].txt" as a pathspec would also take in docs/a.txt and its uncommitted edit.
    listed = '[[tool.bumpversion.file]]\nfilename = "docs/[ab].txt"\n'
    write_files(repo, {"pyproject.toml": PYPROJECT + listed, "docs/[ab].txt": "1.2.3\n", "docs/a.txt": "A.\n"})
    git(repo, "add", "--", "pyproject.toml", ":(literal)docs/[ab].txt", "docs/a.txt")
    git(repo, "commit", "--quiet", "-m", "Docs")
    write_files(repo, {"docs/a.txt": "A draft.\n", "README.md": "A draft.\n"})
    write_files(repo, {"pyproject.toml": (repo / "pyproject.toml").read_text() + "# a draft\n"})

    result = run_quenlit("patch", "--commit", "--allow-dirty", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(repo, "show", "--name-only", "--format=", "HEAD").splitlines() == [
        "docs/[ab].txt",
        "pyproject.toml",
        "src/app/__init__.py",
    ]
    assert git(repo, "show", "HEAD:docs/a.txt") == "A."


def test_a_committed_copy_that_cannot_take_the_bump_is_refused_before_writing(repo: Path):
    # The search text exists only in an uncommitted edit.
    write_files(
        repo,
        {
            "pyproject.toml": PYPROJECT + 'search = "app {current_version}"\nreplace = "app {new_version}"\n',
            "src/app/__init__.py": '__version__ = "1.2.3"\n# app 1.2.3\n',
        },
    )
    before = state(repo)

    result = run_quenlit("patch", "--commit", "--allow-dirty", cwd=repo)

    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == (
        "quenlit: error: src/app/__init__.py: HEAD's copy cannot take the bump (search text 'app 1.2.3' not found); "
        "the text it needs is only in an uncommitted edit: commit that edit first, or bump without it"
    )
    assert state(repo) == before


def test_a_clean_release_runs_eight_git_processes(repo: Path, tmp_path: Path, monkeypatch):
    log = GitLog(monkeypatch, tmp_path)

    result = run_quenlit("minor", "--commit", "--tag", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert len(log.runs()) == 8


def test_a_release_with_uncommitted_edits_reads_every_copy_at_once(repo: Path, tmp_path: Path, monkeypatch):
    # Three copies to bump: HEAD's of both files, and the staged one of __init__.py.
    write_files(repo, {"pyproject.toml": PYPROJECT + "# mine\n"})
    edit_and_stage(repo)
    log = GitLog(monkeypatch, tmp_path)

    result = run_quenlit("minor", "--commit", "--tag", "--allow-dirty", cwd=repo)

    assert result.returncode == 0, result.stderr
    ran = [next(arg for arg in run[1:] if not arg.startswith("-")) for run in log.runs()]
    # The six questions, the copies listed and read (three), the commit in a private index with an
    # object for each copy (seven), the tag.
    assert len(ran) == 17
    assert [ran.count(subcommand) for subcommand in ("ls-tree", "ls-files", "cat-file", "hash-object")] == [1, 2, 1, 3]


def test_release_keys_of_the_wrong_shape_are_reported_together(repo: Path):
    write_files(
        repo,
        {
            "pyproject.toml": PYPROJECT
            + '\n[tool.bumpversion]\npush = "yes"\nremote = ""\nsign_tags = 1\nbefore_commit = ["uv lock"]\n'
            + "hook_timeout = -1\n"
        },
    )
    git(repo, "commit", "-qam", "Configure")
    before = state(repo)

    result = run_quenlit("patch", "--commit", cwd=repo)

    where = "quenlit: error: pyproject.toml: [tool.bumpversion]"
    assert result.stderr.splitlines() == [
        f"{where} push must be true or false",
        f"{where} sign_tags must be true or false",
        f'{where} remote must be the name of a git remote, such as "origin"',
        f'{where} before_commit must be a list of commands, each a non-empty list of strings, such as [["uv", "lock"]]',
        f"{where} hook_timeout must be a number of seconds greater than 0",
        "quenlit: no file was changed",
    ]
    assert state(repo) == before


def test_a_hook_argument_with_an_unknown_field_is_refused(repo: Path):
    write_files(repo, {"pyproject.toml": PYPROJECT + '\n[tool.bumpversion]\nbefore_commit = [["echo", "{version}"]]\n'})
    git(repo, "commit", "-qam", "Configure")

    result = run_quenlit("patch", "--commit", cwd=repo)

    assert result.stderr.splitlines()[0] == (
        "quenlit: error: before_commit hook 1 '{version}': unknown field {version}; the fields are {current_version} "
        "and {new_version}"
    )


def test_a_hook_that_commits_and_then_fails_keeps_its_commit_and_says_so(repo: Path):
    hook = '[["sh", "-c", "git commit --quiet -am Hook; exit 3"]]'
    write_files(repo, {"pyproject.toml": PYPROJECT + f"\n[tool.bumpversion]\nbefore_commit = {hook}\n"})
    git(repo, "commit", "-qam", "Configure")
    began = git(repo, "rev-parse", "HEAD")

    result = run_quenlit("patch", "--commit", "--tag", cwd=repo)

    assert result.returncode == 1, result.stderr
    hooks = git(repo, "rev-parse", "HEAD")
    assert git(repo, "rev-parse", "HEAD^") == began and git(repo, "log", "-1", "--format=%s") == "Hook"
    assert git(repo, "tag", "--list") == ""
    errors = result.stderr.splitlines()
    assert (
        f"quenlit: error: HEAD: moved to {hooks[:12]}, a commit the bump did not make (a hook's, or one made by "
        f"hand), which was left in place; the bump began on {began[:12]}: check it with git log, and take back "
        "yourself what should not stay"
    ) in errors, result.stderr
    assert "quenlit: no file was changed" not in errors


@pytest.mark.parametrize("variable", ["GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"])
def test_git_settings_of_the_environment_are_ignored_with_a_line(repo: Path, new_project, monkeypatch, variable):
    other = new_project({"OTHER.md": "Other.\n"}, name="other", repo=True)
    before = release_state(other)
    pointing = {"GIT_DIR": other / ".git", "GIT_WORK_TREE": other, "GIT_INDEX_FILE": other / ".git" / "index"}
    monkeypatch.setenv(variable, str(pointing[variable]))

    result = run_quenlit("patch", "--commit", "--tag", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert (
        f"WARNING: {variable}: set in the environment, and ignored: the bump commits to the repository that holds "
        f"{os.path.realpath(repo)}"
    ) in result.stderr.splitlines()
    monkeypatch.delenv(variable)
    assert git(repo, "log", "-1", "--format=%s") == "Bump version: 1.2.3 → 1.2.4"
    assert git(repo, "tag", "--list") == "v1.2.4"
    assert git(repo, "status", "--porcelain") == ""
    assert release_state(other) == before


@pytest.mark.parametrize(
    ("setting", "problem"),
    [
        ('tag_name = "HEAD"', "tag_name: git reads 'HEAD' as HEAD, not as a tag; choose another tag_name"),
        ('tag_name = "@"', "tag_name: git reads '@' as HEAD, not as a tag; choose another tag_name"),
        (
            'tag_name = "ORIG_HEAD"',
            "tag_name: git reads 'ORIG_HEAD' as its own ref ORIG_HEAD, not as a tag; choose another tag_name",
        ),
        (
            'tag_name = "heads/main"',
            "tag_name: git reads 'heads/main' as the ref refs/heads/main, not as a tag; choose another tag_name",
        ),
        (
            f'tag_name = "{"0" * 40}"',
            f"tag_name: git reads '{'0' * 40}' as an object's name, not as a tag; choose another tag_name",
        ),
        (
            'tag_name = "v\\u0000{new_version}"',
            "tag_name 'v\\x00{new_version}': holds a NUL byte, which git cannot take",
        ),
        (
            'message = "Bump\\u0000{new_version}"',
            "message 'Bump\\x00{new_version}': holds a NUL byte, which git cannot take",
        ),
    ],
    ids=["HEAD", "at", "pseudo-ref", "branch", "object", "NUL in tag_name", "NUL in message"],
)
def test_a_template_git_would_misread_is_refused_by_a_bump_and_by_check(repo: Path, setting: str, problem: str):
    write_files(repo, {"pyproject.toml": PYPROJECT + f"\n[tool.bumpversion]\ncommit = true\ntag = true\n{setting}\n"})
    git(repo, "commit", "-qam", "Configure")
    before = state(repo)

    bumped = run_quenlit("patch", cwd=repo)
    checked = run_quenlit("check", cwd=repo)

    assert bumped.stderr.splitlines() == [f"quenlit: error: {problem}", "quenlit: no file was changed"]
    assert checked.returncode == 1
    assert checked.stderr.splitlines() == [f"quenlit: error: {problem}"]
    assert state(repo) == before
