"""Projects whose build backend takes the version from git tags: read from the tags, bumped by a new
tag (and a commit only of listed files that change), and taken back whole after a failure or a kill."""

import json
from pathlib import Path

import pytest
from commands import run_killed_at, run_quenlit
from git_repos import add_hook, git, make_remote, release_state
from skips import needs_strace
from trees import leftovers, snapshot, write_files

from quenlit.files import RECORD_NAME as RECORD

BUILT_BY_HATCH = '[build-system]\nrequires = ["hatchling", "hatch-vcs"]\nbuild-backend = "hatchling.build"\n'
HATCH_VCS = (
    f'{BUILT_BY_HATCH}\n[project]\nname = "app"\ndynamic = ["version"]\n\n[tool.hatch.version]\nsource = "vcs"\n'
)
CHANGELOG_ENTRY = """
[[tool.bumpversion.file]]
filename = "CHANGELOG.md"
search = "## Unreleased"
replace = "## Unreleased\\n\\n## {new_version}"
"""
CHANGELOG = "# Changes\n\n## Unreleased\n\n- Faster.\n"
UNTAGGED = (
    "quenlit: error: pyproject.toml: the version is read from git tags, so a bump is the new tag: pass --tag, "
    "or set tag = true under [tool.bumpversion]"
)


@pytest.fixture
def tagged(new_project):
    """Makes a repository of a project whose version hatch-vcs takes from the tags, its one commit
    tagged with each of `tags` (annotated); `settings` are added to pyproject.toml."""

    def make(
        settings: str = "", *, files: "dict[str, str] | None" = None, tags=("v1.2.3",), name: str = "repo"
    ) -> Path:
        repo = new_project({"pyproject.toml": HATCH_VCS + settings, **(files or {})}, name=name, repo=True)
        for tag in tags:
            git(repo, "tag", "--annotate", f"--message=Release {tag}", tag)
        return repo

    return make


def errors(stderr: str) -> "list[str]":
    return [line for line in stderr.splitlines() if line.startswith("quenlit: error: ")]


def tag_state(repo: Path, tag: str) -> "tuple[str, str, str]":
    """What the tag is (git's type of its object), the commit it names, and its message."""
    return (
        git(repo, "cat-file", "-t", tag),
        git(repo, "rev-parse", f"{tag}^{{commit}}"),
        git(repo, "tag", "--list", "--format=%(contents)", tag),
    )


def no_trace_of_the_bump(repo: Path) -> bool:
    return leftovers(repo) == [] and not (repo / RECORD).exists()


# --- which projects, and which version ------------------------------------------------------------


@pytest.mark.parametrize(
    ("pyproject", "version"),
    [
        (
            '[project]\nname = "app"\ndynamic = ["version"]\n\n[tool.setuptools_scm]\n',
            "1.2.3",
        ),
        (
            '[build-system]\nrequires = ["setuptools>=64", "setuptools-scm[toml]>=8"]\n\n'
            '[project]\nname = "app"\ndynamic = ["version"]\n',
            "1.2.3",
        ),
        ('[build-system]\nrequires = ["Setuptools_SCM"]\n\n[project]\nname = "app"\ndynamic = ["version"]\n', "1.2.3"),
        (HATCH_VCS, "1.2.3"),
        (
            '[build-system]\nbuild-backend = "pdm.backend"\n\n'
            '[project]\nname = "app"\ndynamic = ["version"]\n\n[tool.pdm.version]\nsource = "scm"\n',
            "1.2.3",
        ),
        # A version the configuration keeps itself is read there, even where it calls it dynamic too.
        ('[project]\nname = "app"\nversion = "0.5.0"\ndynamic = ["version"]\n\n[tool.setuptools_scm]\n', "0.5.0"),
        # Dynamic, from a file the backend names: not the tags'.
        (
            f'{BUILT_BY_HATCH}\n[project]\nname = "app"\ndynamic = ["version"]\n\n'
            '[tool.hatch.version]\npath = "src/app/__init__.py"\n',
            None,
        ),
        (
            '[build-system]\nrequires = ["setuptools-scm-git-archive"]\n\n[project]\nname = "app"\ndynamic = ["version"]\n',
            None,
        ),
    ],
    ids=[
        "setuptools-scm table",
        "setuptools-scm required",
        "setuptools_scm required",
        "hatch-vcs",
        "pdm scm",
        "static version",
        "hatch path",
        "another requirement",
    ],
)
def test_the_version_is_read_from_the_tags_only_where_the_backend_takes_it_from_them(
    new_project, pyproject: str, version: "str | None"
) -> None:
    repo = new_project({"pyproject.toml": pyproject}, repo=True)
    git(repo, "tag", "--annotate", "--message=Release", "v1.2.3")

    shown = run_quenlit("show", cwd=repo)

    if version is None:
        assert shown.returncode == 1
        assert len(errors(shown.stderr)) == 1 and "git tags" not in shown.stderr, shown.stderr
    else:
        assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{version}\n", "")


@pytest.mark.parametrize(
    ("settings", "tags", "version"),
    [
        # Compared as versions (1.10 after 1.9, a pre-release before its release), not as text or by age.
        ("", ["v1.10.0", "v1.9.0", "v1.2.3", "v1.10.0rc1"], "1.10.0"),
        # Not in the pattern, not a version, or a local build: none counts.
        ("", ["v1.0.0", "1.50.0", "vnext", "v1.99.0+build7", "app-3.0.0"], "1.0.0"),
        # A tag's version in its normal form.
        ("", ["v1.2.3", "v1.3.0-RC.2"], "1.3.0rc2"),
        (
            '\n[tool.bumpversion]\ntag_name = "release/{new_version}-final"\n',
            ["release/0.9.0-final", "release/0.10.0-final", "v5.0.0", "release/1.0.0", "release/x-final"],
            "0.10.0",
        ),
        # The pattern holds the whole name: a tag that only begins as one does not count.
        (
            '\n[tool.bumpversion]\ntag_name = "release/{new_version}-final"\n',
            ["release/0.9.0-final", "release/2.0.0-final-draft"],
            "0.9.0",
        ),
    ],
    ids=["by version", "others ignored", "normal form", "custom tag_name", "whole name"],
)
def test_the_version_is_the_highest_release_among_the_tags_reachable_from_head(
    tagged, settings: str, tags: "list[str]", version: str
) -> None:
    repo = tagged(settings, tags=tags[:1])
    git(repo, "commit", "--quiet", "--allow-empty", "--message=Later")
    for tag in tags[1:]:
        git(repo, "tag", tag)  # lightweight ones count too
    # Higher, but on a branch HEAD does not reach.
    git(repo, "checkout", "--quiet", "-b", "next")
    git(repo, "commit", "--quiet", "--allow-empty", "--message=Next")
    for tag in ("v99.0.0", "release/99.0.0-final"):
        git(repo, "tag", tag)
    git(repo, "checkout", "--quiet", "main")

    shown = run_quenlit("show", cwd=repo)
    checked = run_quenlit("check", "--json", cwd=repo)

    assert (shown.returncode, shown.stdout) == (0, f"{version}\n"), shown.stderr
    source = {"kind": "tags", "file": "pyproject.toml", "description": "git tags (hatch-vcs)"}
    assert json.loads(checked.stdout) == {"version": version, "source": source, "ok": True, "problems": []}


@pytest.mark.parametrize(
    ("settings", "readme", "problems"),
    [
        ("", "pip install app==1.2.3\n", []),
        # A bump that changes no file tags without committing, as the configuration asks.
        ("\n[tool.bumpversion]\ntag = true\n", "pip install app==1.2.3\n", []),
        (
            "",
            "pip install app==1.2.2\n",
            ["pyproject.toml: [[tool.bumpversion.file]] entry 1 (README.md): search text 'app==1.2.3' not found"],
        ),
    ],
    ids=["agrees", "tag only", "disagrees"],
)
def test_check_holds_the_listed_files_to_the_version_of_the_tags(
    tagged, settings: str, readme: str, problems: "list[str]"
) -> None:
    entry = '\n[[tool.bumpversion.file]]\nfilename = "README.md"\nsearch = "app=={current_version}"\n'
    repo = tagged(settings + entry, files={"README.md": readme}, tags=("v1.2.3", "v1.1.0"))

    checked = run_quenlit("check", cwd=repo)

    assert checked.returncode == (1 if problems else 0)
    assert errors(checked.stderr) == [f"quenlit: error: {problem}" for problem in problems]


def no_repository(new_project) -> Path:
    return new_project({"pyproject.toml": HATCH_VCS})


def no_tag(new_project) -> Path:
    return new_project({"pyproject.toml": HATCH_VCS}, repo=True)


def only_unreachable_tags(new_project) -> Path:
    repo = new_project({"pyproject.toml": HATCH_VCS}, repo=True)
    git(repo, "checkout", "--quiet", "-b", "old")
    git(repo, "commit", "--quiet", "--allow-empty", "--message=Old")
    git(repo, "tag", "v1.0.0")
    git(repo, "checkout", "--quiet", "main")
    return repo


def tag_name(template: "str | int"):
    def make(new_project) -> Path:
        table = f"\n[tool.bumpversion]\ntag_name = {json.dumps(template)}\n"
        repo = new_project({"pyproject.toml": HATCH_VCS + table}, repo=True)
        git(repo, "tag", "v1.2.3")
        return repo

    return make


NO_TAG = (
    "pyproject.toml: the version comes from git tags (hatch-vcs), and no tag reachable from HEAD matches tag_name "
    "'v{new_version}'; make the first one on the commit to release: git tag --annotate --message 'Version 0.1.0' v0.1.0"
)
ONE_FIELD = "the version is read from the tags it names, so it must hold {new_version} once, and no other field"


@pytest.mark.parametrize(
    ("arrange", "problem"),
    [
        (
            no_repository,
            "pyproject.toml: the version comes from git tags (hatch-vcs), and {root} is not in a git repository: ",
        ),
        (no_tag, NO_TAG),
        (only_unreachable_tags, NO_TAG),
        (
            tag_name("v{current_version}"),
            f"pyproject.toml: [tool.bumpversion] tag_name 'v{{current_version}}': {ONE_FIELD}",
        ),
        (
            tag_name("{new_version}-{new_version}"),
            f"pyproject.toml: [tool.bumpversion] tag_name '{{new_version}}-{{new_version}}': {ONE_FIELD}",
        ),
        (tag_name("latest"), f"pyproject.toml: [tool.bumpversion] tag_name 'latest': {ONE_FIELD}"),
        (tag_name(1), "pyproject.toml: [tool.bumpversion] tag_name must be a string"),
        (
            tag_name("v{new_version:>8}"),
            f"pyproject.toml: [tool.bumpversion] tag_name 'v{{new_version:>8}}': {ONE_FIELD}",
        ),
    ],
    ids=[
        "no repository",
        "no tag",
        "unreachable tags",
        "current version",
        "twice",
        "no field",
        "not a string",
        "a format",
    ],
)
@pytest.mark.parametrize("command", [("show",), ("patch", "--tag"), ("check",)])
def test_where_the_tags_give_no_version_each_command_says_so_in_one_line(
    new_project, arrange, problem: str, command: "tuple[str, ...]"
) -> None:
    root = arrange(new_project)
    before = snapshot(root)

    result = run_quenlit(*command, cwd=root)

    assert result.returncode == 1
    [line] = errors(result.stderr)
    assert line.startswith(f"quenlit: error: {problem.replace('{root}', str(root))}"), line
    assert snapshot(root) == before


# --- a bump -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("settings", "args"),
    [
        ("", ("--tag",)),
        ("\n[tool.bumpversion]\ntag = true\n", ()),
        # Nothing changes, so there is nothing to commit.
        ("\n[tool.bumpversion]\ncommit = true\ntag = true\n", ()),
        ("", ("--tag", "--commit")),
    ],
    ids=["--tag", "tag = true", "commit = true", "--commit"],
)
def test_a_bump_that_changes_no_file_tags_the_commit_it_read_and_nothing_else(
    tagged, settings: str, args: "tuple[str, ...]"
) -> None:
    repo = tagged(settings)
    head = git(repo, "rev-parse", "HEAD")
    (state, tree) = release_state(repo)

    result = run_quenlit("patch", *args, cwd=repo)

    assert (result.returncode, result.stdout) == (0, "1.2.4\n"), result.stderr
    assert tag_state(repo, "v1.2.4") == ("tag", head, "Bump version: 1.2.3 → 1.2.4")
    after, after_tree = release_state(repo)
    assert after_tree == tree
    assert after["HEAD"] == state["HEAD"] and after["index"] == state["index"]
    assert after["refs"].splitlines() == sorted(
        [*state["refs"].splitlines(), f"refs/tags/v1.2.4 {git(repo, 'rev-parse', 'v1.2.4')}"]
    )
    assert git(repo, "rev-parse", "HEAD") == head
    assert no_trace_of_the_bump(repo)


def test_a_listed_file_that_changes_is_committed_and_that_commit_tagged(tagged) -> None:
    repo = tagged(CHANGELOG_ENTRY, files={"CHANGELOG.md": CHANGELOG})
    began = git(repo, "rev-parse", "HEAD")
    pyproject = (repo / "pyproject.toml").read_bytes()

    result = run_quenlit("minor", "--tag", cwd=repo)

    assert result.returncode == 0, result.stderr
    head = git(repo, "rev-parse", "HEAD")
    assert git(repo, "rev-parse", "HEAD^") == began
    assert git(repo, "diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD") == "CHANGELOG.md"
    assert tag_state(repo, "v1.3.0") == ("tag", head, "Bump version: 1.2.3 → 1.3.0")
    assert (repo / "CHANGELOG.md").read_text() == "# Changes\n\n## Unreleased\n\n## 1.3.0\n\n- Faster.\n"
    assert (repo / "pyproject.toml").read_bytes() == pyproject
    assert git(repo, "status", "--porcelain") == ""
    assert no_trace_of_the_bump(repo)


@pytest.mark.parametrize(
    ("settings", "args", "problem"),
    [
        ("", (), UNTAGGED),
        ("", ("--commit",), UNTAGGED),
        ("\n[tool.bumpversion]\ntag = true\n", ("--no-tag",), UNTAGGED),
        (
            CHANGELOG_ENTRY,
            ("--tag", "--no-commit"),
            "quenlit: error: tag without commit: the tag must point at the bump's commit, so tagging needs committing too",
        ),
        # Nothing changes, so there is no commit for what the hooks change to join.
        (
            '\n[tool.bumpversion]\nbefore_commit = [["true"]]\n',
            ("--tag",),
            "quenlit: error: before_commit without commit: the hooks' changes could be undone only by git, so hooks "
            "need committing",
        ),
    ],
    ids=["no tag", "commit only", "--no-tag", "a change not committed", "hooks"],
)
def test_a_bump_that_would_not_make_its_tag_is_refused(tagged, settings: str, args, problem: str) -> None:
    repo = tagged(settings, files={"CHANGELOG.md": CHANGELOG})
    before = release_state(repo)

    result = run_quenlit("patch", *args, cwd=repo)

    assert result.returncode == 1
    assert errors(result.stderr) == [problem]
    assert release_state(repo) == before


def test_a_dry_run_shows_the_tag_it_would_make_and_changes_nothing(tagged) -> None:
    repo = tagged()
    head = git(repo, "rev-parse", "HEAD")
    before = release_state(repo)

    result = run_quenlit("patch", "--tag", "--dry-run", cwd=repo)

    assert (result.returncode, result.stdout) == (0, "1.2.4\n"), result.stderr
    assert result.stderr.splitlines()[-2:] == [
        f"would run: git tag --annotate --cleanup=verbatim --message $'Bump version: 1.2.3 → 1.2.4\\n' -- v1.2.4 {head}",
        "quenlit: dry run, no file was changed",
    ]
    assert release_state(repo) == before


@pytest.mark.parametrize("accepted", [True, False], ids=["accepted", "refused"])
def test_a_tag_only_release_reaches_the_remote_or_is_taken_back_whole(tagged, accepted: bool) -> None:
    repo = tagged()
    remote = make_remote(repo)
    if not accepted:
        add_hook(remote, "pre-receive", "echo 'releases are frozen' >&2\nexit 1\n")
    before = release_state(repo)

    result = run_quenlit("patch", "--tag", "--push", cwd=repo)

    remote_tags = git(remote, "tag", "--list")
    if accepted:
        assert result.returncode == 0, result.stderr
        assert git(remote, "rev-parse", "refs/tags/v1.2.4") == git(repo, "rev-parse", "refs/tags/v1.2.4")
        assert remote_tags == "v1.2.4"
    else:
        assert result.returncode == 1
        assert "releases are frozen" in result.stderr
        assert release_state(repo) == before
        assert remote_tags == ""
    assert no_trace_of_the_bump(repo)


# --- killed -------------------------------------------------------------------------------------


@needs_strace
@pytest.mark.parametrize(
    ("calls", "tag_taken_back"),
    [
        ("vfork", False),
        # The line saying git's step is done is written after the tag: killed at it, the tag is the bump's alone.
        ("write", True),
        ("fsync", False),
        ("renameat", False),
        # git's index is kept and removed through its folder's descriptor too: linkat, unlinkat.
        ("unlinkat", False),
        ("linkat", False),
    ],
)
def test_a_tag_only_bump_killed_at_any_call_is_taken_back_or_finished_by_the_next_run(
    tagged, calls: str, tag_taken_back: bool
) -> None:
    repo = tagged()
    head = git(repo, "rev-parse", "HEAD")
    before = release_state(repo)
    taken_back = 0
    for at in range(1, 100):
        killed = run_killed_at(calls, at, "patch", "--tag", cwd=repo)
        if killed.returncode == 0:
            break
        assert killed.returncode == -9, killed.stderr
        made, recorded = "v1.2.4" in git(repo, "tag", "--list"), (repo / RECORD).exists()

        # Recovery comes first; then this bump, without --tag, is refused.
        after = run_quenlit("patch", cwd=repo)

        assert errors(after.stderr)[-1:] == [UNTAGGED], after.stderr
        state, tree = release_state(repo)
        if "v1.2.4" in git(repo, "tag", "--list"):
            # Killed once its step was done: finished, the tag kept (or the record gone already).
            assert not recorded or "is now finished" in after.stderr, (at, after.stderr)
            assert tag_state(repo, "v1.2.4") == ("tag", head, "Bump version: 1.2.3 → 1.2.4")
            git(repo, "tag", "--delete", "v1.2.4")
            state, tree = release_state(repo)
        taken_back += made and "rolled back" in after.stderr
        assert (state, tree) == before, f"{calls} #{at}"
        assert no_trace_of_the_bump(repo), f"{calls} #{at}"
    else:
        raise AssertionError(f"a bump still made {calls} calls after 100 kills")

    assert at > 1, f"the bump made no {calls} call"
    assert bool(taken_back) is tag_taken_back, taken_back
    assert tag_state(repo, "v1.2.4") == ("tag", head, "Bump version: 1.2.3 → 1.2.4")


def killed_with_its_tag_made(tagged, name: str) -> Path:
    """A repository whose tag-only bump was killed once git had made its tag, before the record said so."""
    for at in range(1, 30):
        repo = tagged(name=f"{name}-{at}")
        assert run_killed_at("write", at, "patch", "--tag", cwd=repo).returncode == -9
        if "v1.2.4" in git(repo, "tag", "--list"):
            assert (repo / RECORD).exists()
            return repo
    raise AssertionError("no bump got as far as its tag")


def stage_a_file(repo: Path) -> None:
    write_files(repo, {"NOTES.md": "Notes.\n"})
    git(repo, "add", "NOTES.md")


def commit_on_top(repo: Path) -> None:
    stage_a_file(repo)
    git(repo, "commit", "--quiet", "--message=Notes")


def tag_by_hand(repo: Path) -> None:
    git(repo, "tag", "--delete", "v1.2.4")
    git(repo, "tag", "--annotate", "--message=Mine", "v1.2.4")


def tag_a_later_commit_as_the_bump_does(repo: Path) -> None:
    # The bump's name and message, on a commit the bump never saw.
    commit_on_top(repo)
    git(repo, "tag", "--delete", "v1.2.4")
    git(repo, "tag", "--annotate", "--message=Bump version: 1.2.3 → 1.2.4", "v1.2.4")


@pytest.mark.parametrize("by_hand", [commit_on_top, stage_a_file, tag_by_hand, tag_a_later_commit_as_the_bump_does])
def test_after_a_kill_only_the_tag_the_bump_made_is_taken_back(tagged, by_hand) -> None:
    repo = killed_with_its_tag_made(tagged, by_hand.__name__)
    by_hand(repo)
    assert run_quenlit("show", cwd=repo).stderr == (
        "quenlit: pyproject.toml: a bump was interrupted here; before anything else, the next bump will roll it "
        "back, taking back its tag if it made one (it changed no file)\n"
    )
    expected = release_state(repo)[0]
    if by_hand not in (tag_by_hand, tag_a_later_commit_as_the_bump_does):
        expected["refs"] = "\n".join(ref for ref in expected["refs"].splitlines() if "v1.2.4" not in ref)

    result = run_quenlit("patch", cwd=repo)

    assert errors(result.stderr) == [UNTAGGED], result.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in result.stderr
    assert release_state(repo)[0] == expected
    assert no_trace_of_the_bump(repo)
