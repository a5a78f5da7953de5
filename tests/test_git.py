"""The git step of a bump, on real repositories: what prepare refuses, what run makes, what undo takes back."""

import logging
import os
import shlex
import subprocess
from collections.abc import Callable

import pytest
from git_repos import (
    MEMBER_TAGS,
    MEMBERS,
    GitLog,
    add_hook,
    bump_members,
    git,
    prepare_members,
    repo_state,
)
from projects import make_project, member_files, pyproject
from trees import write_files

from quenlit.errors import BumpError
from quenlit.git.checks import prepare
from quenlit.git.settings import WORKSPACE_MESSAGE, WORKSPACE_TAG_NAME, GitRequest
from quenlit.git.step import GitStep

FILES = {
    "pyproject.toml": pyproject("1.2.3"),
    "src/app/__init__.py": '__version__ = "1.2.3"\n',
    "README.md": "An app.\n",
    "NOTES.md": "Notes.\n",
}
BUMPED = ("pyproject.toml", "src/app/__init__.py")
FIELDS = "the fields are {current_version} and {new_version}"
RELEASE = GitRequest(commit=True, tag=True)
DIRTY_RELEASE = GitRequest(commit=True, tag=True, allow_dirty=True)


class Interrupted(Exception):
    pass


def no_signal() -> None:
    pass


def interrupt_at(call: int) -> "Callable[[], None]":
    """A checkpoint that raises on its `call`th call, as it would on seeing a signal that arrived just then."""
    calls = 0

    def checkpoint() -> None:
        nonlocal calls
        calls += 1
        if calls == call:
            raise Interrupted

    return checkpoint


@pytest.fixture
def repo(new_project):
    return new_project(FILES, repo=True)


def prepare_bump(project, request=RELEASE, names=BUMPED):
    changed = [project / name for name in names]
    return prepare(project, request, current_version="1.2.3", new_version="1.3.0", changed_files=changed).step()


def write_bump(project, names=BUMPED):
    """What the transaction does between prepare and run."""
    for name in names:
        path = project / name
        path.write_text(path.read_text().replace("1.2.3", "1.3.0"))


def committed_files(repo, revision="HEAD"):
    return git(repo, "show", "--name-only", "--format=", revision).splitlines()


def stage_unrelated_changes(repo):
    """A staged change, an unstaged one and an untracked file the bump rewrites."""
    write_files(repo, {"README.md": "Staged.\n", "NOTES.md": "Not staged.\n", "CHANGELOG.md": "## 1.2.3\n"})
    git(repo, "add", "README.md")
    return (*BUMPED, "CHANGELOG.md")


@pytest.mark.parametrize(
    ("request_", "tag", "message"),
    [
        (RELEASE, "v1.3.0", "Bump version: 1.2.3 → 1.3.0"),
        (
            GitRequest(
                commit=True, tag=True, tag_name="release/{new_version}", message="{current_version}..{new_version}"
            ),
            "release/1.3.0",
            "1.2.3..1.3.0",
        ),
    ],
    ids=["default templates", "own templates"],
)
def test_commit_holds_the_changed_files_and_the_annotated_tag_points_at_it(repo, request_, tag, message):
    write_files(repo, {"CHANGELOG.md": "## 1.2.3\n"})  # untracked: the commit adds it
    names = (*BUMPED, "CHANGELOG.md")
    # A file touched since the commit: a plain git status would refresh the index and write it.
    os.utime(repo / "NOTES.md", (1, 1))
    before = repo_state(repo)
    old_head = git(repo, "rev-parse", "HEAD")

    step = prepare_bump(repo, request_, names)
    assert repo_state(repo) == before
    assert step.commands() == [
        ["git", "--literal-pathspecs", "add", "--", "CHANGELOG.md"],  # the tracked ones go in as they are
        ["git", "--literal-pathspecs", "commit", "--only", "--quiet", "--cleanup=verbatim", "--message", f"{message}\n"]
        + ["--", *names],
        ["git", "tag", "--annotate", "--cleanup=verbatim", "--message", f"{message}\n", "--", tag, "HEAD"],
    ]
    write_bump(repo, names)
    step.run(no_signal)

    assert committed_files(repo) == sorted(names)
    assert git(repo, "rev-parse", "HEAD^") == old_head
    assert git(repo, "log", "-1", "--format=%B") == message
    assert git(repo, "cat-file", "-t", tag) == "tag"
    assert git(repo, "rev-parse", f"{tag}^{{commit}}") == git(repo, "rev-parse", "HEAD")
    assert git(repo, "tag", "--list", "--format=%(contents)", tag) == message
    assert git(repo, "status", "--porcelain") == ""


@pytest.mark.parametrize(
    ("untracked", "subcommands"),
    [((), ["commit", "tag"]), (("CHANGELOG.md",), ["add", "commit", "tag"])],
    ids=["all tracked", "one untracked"],
)
def test_run_starts_exactly_the_commands_it_shows(repo, tmp_path, monkeypatch, untracked, subcommands):
    log = GitLog(monkeypatch, tmp_path)
    write_files(repo, dict.fromkeys(untracked, "## 1.2.3\n"))
    names = (*BUMPED, *untracked)

    step = prepare_bump(repo, names=names)
    log.clear()
    write_bump(repo, names)
    step.run(no_signal)

    ran = log.runs()
    assert ran == step.commands()
    assert [next(arg for arg in command[1:] if not arg.startswith("-")) for command in ran] == subcommands
    assert committed_files(repo) == sorted(names)


def test_commit_without_tag_makes_no_tag(repo):
    step = prepare_bump(repo, GitRequest(commit=True))
    write_bump(repo)
    step.run(no_signal)
    assert committed_files(repo) == sorted(BUMPED)
    assert git(repo, "tag", "--list") == ""


def test_listed_paths_are_taken_literally_from_a_project_in_a_subfolder(repo):
    # A project inside a larger repository, sharing a file whose name looks like a pattern.
    project = repo / "packages" / "app"
    write_files(project, {"pyproject.toml": FILES["pyproject.toml"]})
    write_files(repo, {"docs/*.txt": "1.2.3\n"})
    git(repo, "add", "--", "packages", ":(literal)docs/*.txt")
    git(repo, "commit", "--quiet", "--message=Monorepo")
    write_files(repo, {"docs/other.txt": "1.2.3\n"})  # untracked, matches the pattern
    names = ("pyproject.toml", "../../docs/*.txt")

    step = prepare_bump(project, names=names)
    assert [command[:3] for command in step.commands()] == [
        ["git", "--literal-pathspecs", "commit"],
        ["git", "tag", "--annotate"],
    ]
    assert step.commands()[0][-3:] == ["--", *names]
    write_bump(project, names)
    step.run(no_signal)

    assert committed_files(repo) == ["docs/*.txt", "packages/app/pyproject.toml"]
    assert git(repo, "status", "--porcelain") == "?? docs/other.txt"


def test_allowed_dirty_tree_keeps_other_changes_out_of_the_commit_and_as_they_were(repo):
    names = stage_unrelated_changes(repo)
    step = prepare_bump(repo, DIRTY_RELEASE, names)
    write_bump(repo, names)
    step.run(no_signal)

    assert committed_files(repo) == sorted(names)
    assert git(repo, "diff", "--cached", "--name-only") == "README.md"
    assert git(repo, "show", ":README.md") == "Staged."
    assert git(repo, "diff", "--name-only") == "NOTES.md"


def change_readme(repo):
    (repo / "README.md").write_text("Changed.\n")


def stage_readme(repo):
    change_readme(repo)
    git(repo, "add", "README.md")


def rename_notes(repo):
    # A rename's entry carries its source too, which is no file of its own to name.
    change_readme(repo)
    (repo / "docs").mkdir()
    git(repo, "mv", "NOTES.md", "docs/NOTES.md")


def add_untracked(repo):
    (repo / "NEW.md").write_text("Untracked.\n")


@pytest.mark.parametrize(
    ("make_dirty", "dirty"),
    [
        (change_readme, "README.md"),
        (stage_readme, "README.md"),
        (rename_notes, "README.md, docs/NOTES.md"),
        (add_untracked, None),
    ],
    ids=["unstaged", "staged", "renamed", "untracked only"],
)
def test_tracked_changes_are_refused_and_named(repo, make_dirty, dirty):
    make_dirty(repo)
    if dirty is None:
        prepare_bump(repo)
        return
    with pytest.raises(BumpError) as caught:
        prepare_bump(repo)
    assert caught.value.problems == (
        f"uncommitted changes in {dirty}: commit or stash them first, or pass --allow-dirty",
    )
    prepare_bump(repo, DIRTY_RELEASE)


def test_nothing_to_commit_is_refused(repo):
    # git commit --only with no path would commit whatever else is staged.
    with pytest.raises(BumpError) as caught:
        prepare_bump(repo, names=())
    assert caught.value.problems == ("no changed file to commit",)


def test_an_existing_tag_is_refused(repo):
    git(repo, "tag", "v1.3.0")
    with pytest.raises(BumpError) as caught:
        prepare_bump(repo)
    assert caught.value.problems == ("tag_name: the tag v1.3.0 exists already",)


@pytest.mark.parametrize(
    ("settings", "problem"),
    [
        ({"tag_name": "v{version}"}, f"tag_name 'v{{version}}': unknown field {{version}}; {FIELDS}"),
        ({"tag_name": "v{}"}, f"tag_name 'v{{}}': unknown field {{}}; {FIELDS}"),
        (
            {"message": "{new_version:>{width}}"},
            f"message '{{new_version:>{{width}}}}': unknown field {{width}}; {FIELDS}",
        ),
        ({"message": "Bump }"}, "message 'Bump }': Single '}' encountered in format string"),
        (
            {"message": "{current_version:d}"},
            "message '{current_version:d}': Unknown format code 'd' for object of type 'str'",
        ),
        ({"message": " \n"}, "message ' \\n': gives an empty commit message"),
        ({"tag_name": "v{new_version}.."}, "tag_name: git refuses 'v1.3.0..' as a tag name"),
        ({"tag_name": "-{new_version}"}, "tag_name: git refuses '-1.3.0' as a tag name"),
        (
            {"commit": False},
            "tag without commit: the tag must point at the bump's commit, so tagging needs committing too",
        ),
    ],
)
def test_a_bad_setting_is_refused(repo, settings, problem):
    with pytest.raises(BumpError) as caught:
        prepare_bump(repo, GitRequest(**{"commit": True, "tag": True, **settings}))
    assert caught.value.problems == (problem,)


def test_a_bad_tag_name_is_refused_without_the_tag_it_looks_like(repo):
    # Read as a revision, v1.2.3~0 is the tag v1.2.3: no "exists already" beside the refusal.
    git(repo, "tag", "v1.2.3")
    with pytest.raises(BumpError) as caught:
        prepare_bump(repo, GitRequest(commit=True, tag=True, tag_name="v{current_version}~0"))
    assert caught.value.problems == ("tag_name: git refuses 'v1.2.3~0' as a tag name",)


def test_prepare_lists_every_problem_together(repo, tmp_path):
    write_files(repo, {"README.md": "Changed.\n", ".gitignore": "build/\n", "build/version.txt": "1.2.3\n"})
    outside = tmp_path / "elsewhere.txt"
    outside.write_text("1.2.3\n")
    git(repo, "tag", "v1.3.0")
    top = os.path.realpath(repo)

    with pytest.raises(BumpError) as caught:
        prepare(
            repo,
            GitRequest(commit=True, tag=True, message="Bump to {new_version"),
            current_version="1.2.3",
            new_version="1.3.0",
            changed_files=[repo / "pyproject.toml", outside, repo / "build" / "version.txt"],
        )
    assert caught.value.problems == (
        "message 'Bump to {new_version': expected '}' before end of string",
        f"{outside}: outside the repository at {top}, so the commit cannot hold it",
        "build/version.txt: ignored by git and not tracked, so the commit cannot hold it; track it (git add -f) "
        "or stop listing it",
        "uncommitted changes in README.md: commit or stash them first, or pass --allow-dirty",
        "tag_name: the tag v1.3.0 exists already",
    )


def test_no_repository_or_no_git_is_refused(new_project, tmp_path, monkeypatch):
    plain = new_project(FILES, name="plain")
    with pytest.raises(BumpError) as caught:
        prepare_bump(plain)
    assert caught.value.problems == (
        f"{plain}: no git repository to commit to (not a git repository (or any of the parent directories): .git)",
    )

    (tmp_path / "empty").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    with pytest.raises(BumpError) as caught:
        prepare_bump(plain, GitRequest(commit=True, message="{}"))
    assert caught.value.problems == (
        "message '{}': unknown field {}; the fields are {current_version} and {new_version}",
        "git: cannot run the git executable: No such file or directory",
    )


def test_an_unknown_committer_is_refused(repo, tmp_path, monkeypatch):
    (tmp_path / "gitconfig").write_text("[user]\n\tuseConfigOnly = true\n")
    for name in ("GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"):
        monkeypatch.delenv(name)
    with pytest.raises(BumpError) as caught:
        prepare_bump(repo)
    assert caught.value.problems == (
        "git does not know who commits: no email was given and auto-detection is disabled; "
        "set user.name and user.email",
    )


def test_a_refused_commit_is_undone_completely(repo):
    names = stage_unrelated_changes(repo)
    add_hook(repo, "pre-commit", "echo 'lint: pyproject.toml is not formatted' >&2\nexit 1\n")
    step = prepare_bump(repo, DIRTY_RELEASE, names)
    write_bump(repo, names)
    before = repo_state(repo)

    with pytest.raises(BumpError) as caught:
        step.run(no_signal)
    assert caught.value.problems == ("git commit failed: lint: pyproject.toml is not formatted",)
    assert repo_state(repo) != before  # the changed files were staged
    step.undo()
    assert repo_state(repo) == before


def make_tag_meanwhile(repo):
    git(repo, "tag", "--annotate", "--message=Someone else's", "v1.3.0")


def refuse_tags_in_a_hook(repo):
    add_hook(
        repo,
        "reference-transaction",
        '[ "$1" = prepared ] || exit 0\nif grep -q " refs/tags/"; then echo "tags are made by CI" >&2; exit 1; fi\n',
    )


@pytest.mark.parametrize(
    ("refuse", "problems"),
    [
        (make_tag_meanwhile, ("git tag failed: tag 'v1.3.0' already exists",)),
        (refuse_tags_in_a_hook, ("git tag failed: ref updates aborted by hook", "tags are made by CI")),
    ],
    ids=["tag made meanwhile", "hook"],
)
def test_a_refused_tag_is_undone_completely(repo, refuse, problems):
    names = stage_unrelated_changes(repo)
    step = prepare_bump(repo, DIRTY_RELEASE, names)
    write_bump(repo, names)
    refuse(repo)
    before = repo_state(repo)

    with pytest.raises(BumpError) as caught:
        step.run(no_signal)
    assert caught.value.problems == problems
    assert committed_files(repo) == sorted(names)  # the commit was made before the tag failed
    step.undo()
    assert repo_state(repo) == before


@pytest.mark.parametrize(
    "interrupted_at", [0, 1, 2, 3, 4], ids=["never run", "before add", "before commit", "before tag", "after tag"]
)
def test_undo_after_an_interruption_restores_everything_and_again_changes_nothing(repo, interrupted_at):
    names = stage_unrelated_changes(repo)
    step = prepare_bump(repo, DIRTY_RELEASE, names)
    write_bump(repo, names)
    before = repo_state(repo)

    if interrupted_at:
        with pytest.raises(Interrupted):
            step.run(interrupt_at(interrupted_at))
    step.undo()
    assert repo_state(repo) == before
    step.undo()
    assert repo_state(repo) == before


def detach(repo):
    git(repo, "checkout", "--quiet", "--detach")


def unborn(repo):
    git(repo, "update-ref", "-d", "refs/heads/main")
    (repo / ".git" / "index").unlink()


def unborn_with_a_staged_file(repo):
    unborn(repo)
    git(repo, "add", "README.md")


@pytest.mark.parametrize(
    ("arrange", "parents"),
    [(lambda repo: None, 1), (detach, 1), (unborn, 0), (unborn_with_a_staged_file, 0)],
    ids=["branch", "detached", "unborn", "unborn with a staged file"],
)
def test_undo_after_a_finished_run_puts_head_back(repo, arrange, parents):
    arrange(repo)
    step = prepare_bump(repo, DIRTY_RELEASE)
    write_bump(repo)
    before = repo_state(repo)

    step.run(no_signal)
    assert committed_files(repo) == sorted(BUMPED)
    assert len(git(repo, "rev-list", "--parents", "-n", "1", "HEAD").split()) == 1 + parents
    step.undo()
    assert repo_state(repo) == before


def test_a_signal_that_stops_git_too_is_reported_as_the_interruption(repo):
    # Ctrl-C reaches the whole process group: git dies of it, and the checkpoint has seen it.
    names = stage_unrelated_changes(repo)
    signalled = repo.parent / "signalled"
    add_hook(repo, "pre-commit", f"touch '{signalled}'\nkill -INT $PPID\nexit 1\n")
    step = prepare_bump(repo, DIRTY_RELEASE, names)
    write_bump(repo, names)
    before = repo_state(repo)

    def checkpoint():
        if signalled.exists():
            raise Interrupted

    with pytest.raises(Interrupted):
        step.run(checkpoint)
    step.undo()
    assert repo_state(repo) == before


def test_undo_leaves_a_commit_it_did_not_make(repo):
    write_files(repo, {"CHANGELOG.md": "## 1.2.3\n"})
    names = (*BUMPED, "CHANGELOG.md")
    step = prepare_bump(repo, names=names)
    write_bump(repo, names)
    before = repo_state(repo)

    with pytest.raises(Interrupted):
        step.run(interrupt_at(2))  # after the add, before the commit
    # Meanwhile someone else commits on the branch, without touching the index.
    other = git(repo, "commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "Someone else's")
    git(repo, "update-ref", "refs/heads/main", other)
    staged = repo_state(repo)["index"]
    with pytest.raises(BumpError) as caught:
        step.undo()

    began = git(repo, "rev-parse", "HEAD^")
    assert caught.value.problems == (
        f"HEAD: moved to {other[:12]}, a commit the bump did not make (a hook's, or one made by hand), which was "
        f"left in place; the bump began on {began[:12]}: check it with git log, and take back yourself what should "
        "not stay",
        f"{repo / '.git' / 'index'}: git's index was left as it is, with HEAD",
    )
    # Written back, the index would stage the reverse of that commit.
    assert repo_state(repo) == {**before, "refs": before["refs"].replace(began, other), "index": staged}


def test_undo_names_what_it_could_not_take_back_and_can_be_tried_again(repo):
    names = stage_unrelated_changes(repo)
    step = prepare_bump(repo, DIRTY_RELEASE, names)
    write_bump(repo, names)
    before = repo_state(repo)
    step.run(no_signal)

    lock = repo / ".git" / "index.lock"
    lock.write_bytes(b"")  # another git command at work
    with pytest.raises(BumpError) as caught:
        step.undo()
    assert caught.value.problems == (
        f"{repo / '.git' / 'index'}: not restored, since {lock} exists (is another git command running?)",
    )
    lock.unlink()
    step.undo()
    assert repo_state(repo) == before


def test_undo_keeps_a_commit_made_between_prepare_and_run(repo):
    step = prepare_bump(repo)
    write_bump(repo)
    # Someone else commits after the checks, before the bump's own commit.
    other = git(repo, "commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "Someone else's")
    git(repo, "update-ref", "refs/heads/main", other)
    step.run(no_signal)
    ours = git(repo, "rev-parse", "HEAD")

    left = repo_state(repo)
    with pytest.raises(BumpError) as caught:
        step.undo()

    assert caught.value.problems == (
        f"HEAD: another commit came before the bump's {ours[:12]}, which was left in place; check them with git "
        "log, and take back yourself what should not stay",
        f"tag v1.3.0: left on the bump's commit {ours[:12]}; git tag -d v1.3.0 deletes it",
        f"{repo / '.git' / 'index'}: git's index was left as it is, with HEAD",
    )
    assert repo_state(repo) == left


def skip_worktree(repo):
    git(repo, "update-index", "--skip-worktree", "src/app/__init__.py")


def assume_unchanged(repo):
    git(repo, "update-index", "--assume-unchanged", "src/app/__init__.py")


def submodule(repo):
    # The listed file lies in a repository of its own, which the outer one tracks as a submodule.
    inner = make_project(repo.parent / "inner", {"src/app/__init__.py": '__version__ = "1.2.3"\n'}, repo=True)
    git(repo, "rm", "--quiet", "-r", "src")
    git(repo, "-c", "protocol.file.allow=always", "submodule", "--quiet", "add", str(inner), "src")
    git(repo, "commit", "--quiet", "-m", "Submodule")


def merging(repo):
    git(repo, "checkout", "--quiet", "-b", "side")
    write_files(repo, {"NOTES.md": "Side.\n"})
    git(repo, "commit", "--quiet", "-am", "Side")
    git(repo, "checkout", "--quiet", "main")
    git(repo, "merge", "--quiet", "--no-ff", "--no-commit", "side")


def rebasing(repo):
    write_files(repo, {"NOTES.md": "More.\n"})
    git(repo, "commit", "--quiet", "-am", "More")
    git(repo, "-c", "sequence.editor=sed -i 1ibreak", "rebase", "--quiet", "-i", "HEAD~1")


def reverting(repo):
    write_files(repo, {"NOTES.md": "More.\n"})
    git(repo, "commit", "--quiet", "-am", "More")
    git(repo, "revert", "--no-commit", "HEAD")


def diverged(repo):
    """Branches side and main (checked out), each with its own commit of NOTES.md: they conflict."""
    git(repo, "checkout", "--quiet", "-b", "side")
    write_files(repo, {"NOTES.md": "Side.\n"})
    git(repo, "commit", "--quiet", "-am", "Side")
    git(repo, "checkout", "--quiet", "main")
    write_files(repo, {"NOTES.md": "Main.\n"})
    git(repo, "commit", "--quiet", "-am", "Main")


def cherry_picking(repo):
    # A pick that stopped at a conflict, resolved and added: the pick itself is still under way.
    diverged(repo)
    subprocess.run(["git", "cherry-pick", "side"], cwd=repo, capture_output=True)
    git(repo, "add", "NOTES.md")


def conflicted(repo):
    # A conflict left in the index after the merge itself was forgotten, as a stash pop leaves one.
    diverged(repo)
    subprocess.run(["git", "merge", "--quiet", "side"], cwd=repo, capture_output=True)
    git(repo, "merge", "--quit")


UPDATE_INDEX = "or stop listing it"


@pytest.mark.parametrize(
    ("arrange", "problem"),
    [
        (
            skip_worktree,
            "src/app/__init__.py: marked skip-worktree, so git would leave the bump out of the commit; clear it "
            f"(git update-index --no-skip-worktree -- src/app/__init__.py) {UPDATE_INDEX}",
        ),
        (
            assume_unchanged,
            "src/app/__init__.py: marked assume-unchanged, so git would leave the bump out of the commit; clear it "
            f"(git update-index --no-assume-unchanged -- src/app/__init__.py) {UPDATE_INDEX}",
        ),
        (
            submodule,
            "src/app/__init__.py: inside src, a submodule (a repository of its own), so this commit cannot hold it; "
            f"bump it in that repository, {UPDATE_INDEX}",
        ),
        (
            merging,
            "a merge is in progress, which a commit would conclude; finish it (git merge --continue) or abort it first",
        ),
        (
            reverting,
            "a revert is in progress, which a commit would conclude; finish it (git revert --continue) or abort it "
            "first",
        ),
        (
            cherry_picking,
            "a cherry-pick is in progress, which a commit would conclude; finish it (git cherry-pick --continue) or "
            "abort it first",
        ),
        (conflicted, "unmerged files (a conflict not resolved): NOTES.md; resolve them and git add them first"),
        (
            rebasing,
            "a rebase is in progress, which a commit would conclude; finish it (git rebase --continue) or abort it "
            "first",
        ),
    ],
    ids=["skip-worktree", "assume-unchanged", "submodule", "merge", "revert", "cherry-pick", "conflict", "rebase"],
)
def test_what_git_would_leave_out_or_conclude_is_refused(repo, arrange, problem):
    arrange(repo)
    before = repo_state(repo)
    with pytest.raises(BumpError) as caught:
        prepare_bump(repo, DIRTY_RELEASE)
    assert caught.value.problems == (problem,)
    assert repo_state(repo) == before


def run_recorded(repo, request=RELEASE):
    """The repository before a bump's git step, and each state the step gave its record as it ran."""
    step = prepare_bump(repo, request)
    write_bump(repo)
    before = repo_state(repo)
    lines = []
    step.begin(lambda state, durable=True: lines.append(state))
    step.run(no_signal)
    return before, lines


def amend_with_another_file(repo):
    write_files(repo, {"NOTES.md": "Mine.\n"})
    git(repo, "commit", "--quiet", "--all", "--amend", "--no-edit")


def amend_with_another_message(repo):
    git(repo, "commit", "--quiet", "--amend", "--message=Mine")


SIGNED_OFF = "Signed-off-by: Ada Tester <ada@example.invalid>"


def amend_signed_off_by_another(repo):
    git(repo, "commit", "--quiet", "--amend", "--message=Bump version: 1.2.3 → 1.3.0\n\nSigned-off-by: Eve <e@x>")


def amend_without_signoff(repo):
    git(repo, "commit", "--quiet", "--amend", "--cleanup=verbatim", "--message=Bump version: 1.2.3 → 1.3.0\n")


COMMIT = GitRequest(commit=True)
SIGNED_COMMIT = GitRequest(commit=True, signoff=True)


@pytest.mark.parametrize(
    ("request_", "since", "taken_back"),
    [
        (COMMIT, None, True),
        (COMMIT, amend_with_another_file, False),
        (COMMIT, amend_with_another_message, False),
        (SIGNED_COMMIT, None, True),
        # git adds no trailer that ends the message already, and none past a blank line after other trailers.
        (GitRequest(commit=True, signoff=True, message=f"Release {{new_version}}\n\n{SIGNED_OFF}"), None, True),
        (
            GitRequest(commit=True, signoff=True, message="Release {new_version}\n\nCo-authored-by: Bo <b@x>"),
            None,
            True,
        ),
        (SIGNED_COMMIT, amend_signed_off_by_another, False),
        (SIGNED_COMMIT, amend_without_signoff, False),
    ],
    ids=[
        "as made",
        "amended with another file",
        "amended with another message",
        "signed off",
        "signed off in the message",
        "signed off after another trailer",
        "signed off by another",
        "amended without the sign-off",
    ],
)
def test_a_commit_whose_name_the_record_missed_is_known_by_its_parent_message_and_changes(
    repo, request_, since, taken_back
):
    before, lines = run_recorded(repo, request_)
    if request_.signoff:
        assert git(repo, "log", "-1", "--format=%B").endswith(SIGNED_OFF)
    assert [line.get("commit") for line in lines] == [None, git(repo, "rev-parse", "HEAD")]
    if since is not None:
        since(repo)
    after = repo_state(repo)

    # Killed before the commit's name reached the record: recovery has the first line alone.
    resumed = GitStep.resume(str(repo), lines[0])
    if taken_back:
        resumed.undo()
        resumed.finish()
        assert repo_state(repo) == before
    else:
        with pytest.raises(BumpError) as caught:
            resumed.undo()
        assert caught.value.problems[0].startswith(f"HEAD: moved to {git(repo, 'rev-parse', 'HEAD')[:12]}, ")
        assert repo_state(repo) == after


@pytest.mark.parametrize("lock", ["ours", "another git's"])
def test_a_lock_on_the_index_left_by_a_killed_undo_is_removed_only_when_it_is_ours(repo, lock):
    before, lines = run_recorded(repo)
    # Killed while writing the index back: the file it wrote, and git's lock on the index.
    writing = repo / ".git" / os.path.basename(lines[0]["index_writing"])
    writing.write_bytes(before["index"][:100])
    held = repo / ".git" / "index.lock"
    if lock == "ours":
        os.link(writing, held)
    else:
        held.write_bytes(before["index"][:100])  # the same bytes, but another file

    resumed = GitStep.resume(str(repo), lines[-1])
    if lock == "ours":
        resumed.undo()
        assert repo_state(repo) == before
    else:
        with pytest.raises(BumpError) as caught:
            resumed.undo()
        assert caught.value.problems == (
            f"{repo / '.git' / 'index'}: not restored, since {held} exists (is another git command running?)",
        )
        assert held.read_bytes() == before["index"][:100]
    resumed.finish()
    assert not writing.exists()
    assert not list((repo / ".git").glob(".index.quenlit-*"))


def test_a_resumed_step_names_the_file_it_writes_the_index_to_before_making_it(repo):
    before, lines = run_recorded(repo)
    recorded = {key: value for key, value in lines[-1].items() if key != "index_writing"}
    appended = []

    def announce(state, durable=True):
        appended.append(state)
        assert not os.path.exists(state["index_writing"])

    resumed = GitStep.resume(str(repo), recorded, announce)
    resumed.undo()

    assert [state["index_writing"] for state in appended] == [resumed.state.index_writing]
    assert {**appended[0], "index_writing": None} == {**recorded, "index_writing": None}
    assert repo_state(repo) == before


# --- several projects released at once ------------------------------------------------------------

MEMBERS_RELEASE = GitRequest(commit=True, tag=True, tag_name=WORKSPACE_TAG_NAME, message=WORKSPACE_MESSAGE)
MEMBERS_MESSAGE = (
    "Bump versions: core 1.3.0, plugin-a 2.1.0, plugin-b 1.0.0\n\n"
    "core 1.2.3 → 1.3.0\nplugin-a 2.0.0 → 2.1.0\nplugin-b 0.9.0 → 1.0.0\n"
)
MEMBER_PATHS = [f"packages/{name}/pyproject.toml" for name in MEMBERS]


@pytest.fixture
def members(new_project):
    return new_project(member_files(), name="members", repo=True)


def test_several_projects_are_one_commit_with_an_annotated_tag_each(members, tmp_path, monkeypatch):
    log = GitLog(monkeypatch, tmp_path)
    old_head = git(members, "rev-parse", "HEAD")

    step = prepare_members(members, MEMBERS_RELEASE)
    tags = [
        ["git", "tag", "--annotate", "--cleanup=verbatim", "--message", MEMBERS_MESSAGE, "--", tag, "HEAD"]
        for tag in MEMBER_TAGS
    ]
    assert step.commands()[1:] == tags
    log.clear()
    bump_members(members)
    step.run(no_signal)

    assert log.runs() == step.commands()
    assert committed_files(members) == MEMBER_PATHS
    assert git(members, "rev-parse", "HEAD^") == old_head
    assert git(members, "log", "-1", "--format=%B") == MEMBERS_MESSAGE.rstrip("\n")
    for tag in MEMBER_TAGS:
        assert git(members, "cat-file", "-t", tag) == "tag"
        assert git(members, "rev-parse", f"{tag}^{{commit}}") == git(members, "rev-parse", "HEAD")
        assert git(members, "tag", "--list", "--format=%(contents)", tag) == MEMBERS_MESSAGE.rstrip("\n")
    assert git(members, "status", "--porcelain") == ""


def test_the_questions_for_several_tags_add_no_process_but_one_check_of_each_name(new_project, members, caplog):
    alone = new_project(FILES, repo=True)

    def subcommands():
        # Each git process, as -v tells it: the questions are asked side by side.
        ran = [shlex.split(record.args[0]) for record in caplog.records if record.msg.startswith("Ran ")]
        caplog.clear()
        return sorted(next(arg for arg in argv[1:] if not arg.startswith("-")) for argv in ran)

    with caplog.at_level(logging.DEBUG, logger="quenlit"):
        prepare_bump(alone)
        asked_alone = subcommands()
        prepare_members(members, MEMBERS_RELEASE)
        asked_together = subcommands()

    # One project's questions, as they have always been asked.
    assert asked_alone == ["check-ref-format", "ls-files", "rev-parse", "status", "var", "var"]
    # For three: whether each name is one git takes, and one for-each-ref for whether any exists.
    assert asked_together == sorted([*asked_alone, "check-ref-format", "check-ref-format", "for-each-ref"])


ONE = {"core": MEMBERS["core"]}
SAME_VERSION = {"core": ("1.2.3", "1.3.0"), "plugin-a": ("1.2.0", "1.3.0"), "plugin-b": MEMBERS["plugin-b"]}


@pytest.mark.parametrize(
    ("members_", "settings", "message", "problem"),
    [
        (ONE, {"message": "Release {name} {new_version} ({summary})"}, "Release core 1.3.0 (core 1.3.0)\n", None),
        (
            MEMBERS,
            {"message": "Release {new_version}"},
            None,
            "message 'Release {new_version}': unknown field {new_version}; the fields are {summary} and {releases}",
        ),
        (
            MEMBERS,
            {"tag_name": "{summary}"},
            None,
            "tag_name '{summary}': unknown field {summary}; the fields are {name}, {current_version} and {new_version}",
        ),
        (
            SAME_VERSION,
            {"tag_name": "v{new_version}"},
            None,
            "tag_name 'v{new_version}': gives core and plugin-a the same tag v1.3.0; each needs a tag of its own, as "
            "{name} in tag_name gives",
        ),
    ],
    ids=["one project's fields", "one version of several", "no summary in a tag", "one tag for two"],
)
def test_the_fields_of_several_projects_templates(new_project, members_, settings, message, problem):
    root = new_project(member_files(members_), name="members", repo=True)
    before = repo_state(root)
    request = GitRequest(
        commit=True, tag=True, **{"tag_name": WORKSPACE_TAG_NAME, "message": WORKSPACE_MESSAGE, **settings}
    )
    if problem is not None:
        with pytest.raises(BumpError) as caught:
            prepare_members(root, request, members_)
        assert caught.value.problems == (problem,)
        assert repo_state(root) == before
    else:
        assert prepare_members(root, request, members_).message == message


def test_a_tag_that_exists_or_that_git_refuses_for_one_project_refuses_them_all(new_project):
    together = {**MEMBERS, "odd..name": ("0.1.0", "0.2.0")}
    root = new_project(member_files(together), name="members", repo=True)
    git(root, "tag", "plugin-a-v2.1.0")
    before = repo_state(root)

    with pytest.raises(BumpError) as caught:
        prepare_members(root, MEMBERS_RELEASE, together)

    assert caught.value.problems == (
        "tag_name: git refuses 'odd..name-v0.2.0' as a tag name",
        "tag_name: the tag plugin-a-v2.1.0 exists already",
    )
    assert repo_state(root) == before


def test_a_tag_made_meanwhile_for_the_last_project_takes_back_the_others_and_leaves_it(members):
    step = prepare_members(members, MEMBERS_RELEASE)
    bump_members(members)
    git(members, "tag", "--annotate", "--message=Someone else's", MEMBER_TAGS[-1])
    before = repo_state(members)

    with pytest.raises(BumpError) as caught:
        step.run(no_signal)
    assert caught.value.problems == (f"git tag failed: tag '{MEMBER_TAGS[-1]}' already exists",)
    assert git(members, "tag", "--list").splitlines() == list(MEMBER_TAGS)
    step.undo()

    assert repo_state(members) == before


def bump_member_copies(copies):
    """Each copy of a member's file with the bump applied, as the plan replays it on them."""
    bumped = {}
    for path, data in copies.items():
        for old, new in MEMBERS.values():
            data = data.replace(f'"{old}"'.encode(), f'"{new}"'.encode())
        bumped[path] = data
    return bumped, {}


def test_uncommitted_edits_in_several_projects_stay_out_of_their_commit(members):
    plugin = members / "packages/plugin-a/pyproject.toml"
    plugin.write_text(plugin.read_text() + "# mine, not the release's\n")
    committed = git(members, "show", "HEAD:packages/plugin-a/pyproject.toml")
    request = GitRequest(
        commit=True, tag=True, allow_dirty=True, tag_name=WORKSPACE_TAG_NAME, message=WORKSPACE_MESSAGE
    )
    step = prepare_members(members, request, bump_copies=bump_member_copies)
    bump_members(members)

    step.run(no_signal)

    assert committed_files(members) == MEMBER_PATHS
    assert git(members, "show", "HEAD:packages/plugin-a/pyproject.toml") == committed.replace("2.0.0", "2.1.0")
    assert plugin.read_text().endswith('version = "2.1.0"\n# mine, not the release\'s\n')
    # The edit stays, unstaged, beside the bump.
    assert git(members, "diff", "--name-only") == "packages/plugin-a/pyproject.toml"
    assert git(members, "diff", "--cached", "--name-only") == ""
    assert all(
        git(members, "rev-parse", f"{tag}^{{commit}}") == git(members, "rev-parse", "HEAD") for tag in MEMBER_TAGS
    )


def test_undo_takes_back_every_tag_and_the_commit_in_one_command(members, tmp_path, monkeypatch):
    log = GitLog(monkeypatch, tmp_path)
    step = prepare_members(members, MEMBERS_RELEASE)
    bump_members(members)
    before = repo_state(members)
    step.run(no_signal)
    log.clear()

    step.undo()

    assert repo_state(members) == before
    # Every tag in one, then HEAD.
    assert sum(run[1] == "update-ref" for run in log.runs()) == 2


def released_members(members):
    """git's step releasing MEMBERS, run to its end, and the states it gave its record."""
    step = prepare_members(members, MEMBERS_RELEASE)
    bump_members(members)
    lines: "list[dict[str, object]]" = []
    step.begin(lambda state, durable=True: lines.append(state))
    step.run(no_signal)
    return step, lines


def test_a_tag_of_one_project_made_by_hand_keeps_the_others_and_the_commit(members):
    _, lines = released_members(members)
    # Someone released plugin-a by hand on the bump's commit, under the name the bump had used.
    git(members, "tag", "--force", "plugin-a-v2.1.0")
    after = repo_state(members)

    resumed = GitStep.resume(str(members), lines[-1])
    with pytest.raises(BumpError) as caught:
        resumed.undo()
    resumed.finish()

    head = git(members, "rev-parse", "HEAD")[:12]
    assert caught.value.problems[:2] == (
        f"HEAD: the bump's commit {head} was left in place, since a tag plugin-a-v2.1.0 the bump did not make points "
        "at it; check them with git log, and take back yourself what should not stay",
        f"tags core-v1.3.0 and plugin-b-v1.0.0: left on the bump's commit {head}; git tag -d core-v1.3.0 "
        "plugin-b-v1.0.0 deletes them",
    )
    assert repo_state(members) == after


def in_the_format_of_one_tag(recorded):
    """A state as a step that made one tag at most recorded it, before several could be."""
    state = {key: value for key, value in recorded.items() if key not in ("tag_names", "tags")}
    [tag_name] = recorded["tag_names"]
    return {**state, "tag_name": tag_name, "tag": recorded.get("tags", {}).get(tag_name)}


@pytest.mark.parametrize("form", ["tag names", "one tag_name"])
@pytest.mark.parametrize("recorded_tag", [None, "its own", "another"])
def test_a_tag_is_the_bumps_by_the_object_its_record_names_in_either_form(repo, form, recorded_tag):
    before, lines = run_recorded(repo)
    made = repo_state(repo)
    tag = {None: None, "its own": git(repo, "rev-parse", "refs/tags/v1.3.0"), "another": "0" * 40}[recorded_tag]
    recorded = {**lines[-1], "tags": {} if tag is None else {"v1.3.0": tag}}
    if form == "one tag_name":
        recorded = in_the_format_of_one_tag(recorded)

    resumed = GitStep.resume(str(repo), recorded)
    assert resumed.tag_names == ("v1.3.0",)
    if recorded_tag == "another":
        with pytest.raises(BumpError) as caught:
            resumed.undo()
        assert caught.value.problems[0].startswith("HEAD: the bump's commit ")
        assert "since a tag v1.3.0 the bump did not make points at it" in caught.value.problems[0]
        assert repo_state(repo) == made
    else:
        resumed.undo()
        resumed.finish()
        assert repo_state(repo) == before


@pytest.mark.parametrize(
    "tags",
    [
        {"tag_names": ["v1.3.0\nHEAD"]},
        {"tag_names": ["v1.3.0", "v1.3.0"]},
        {"tag_names": "v1.3.0"},
        {"tag_names": ["v1.3.0"], "tags": {"v2.0.0": "0" * 40}},
        {"tag_name": "v1.3.0", "tag": "HEAD"},
    ],
    ids=["two names in one", "one name twice", "not a list", "an object of a tag not named", "no object's name"],
)
def test_a_record_naming_tags_as_no_step_does_is_refused(repo, tags):
    _, lines = run_recorded(repo)
    recorded = {key: value for key, value in lines[-1].items() if key not in ("tag_names", "tags")}

    with pytest.raises(BumpError) as caught:
        GitStep.resume(str(repo), {**recorded, **tags})

    assert caught.value.problems[0].startswith("the interrupted bump's record describes a git step that no bump")


def test_a_tag_of_one_name_moved_by_hand_to_anothers_object_is_not_taken_for_the_bumps(members):
    _, lines = released_members(members)
    # Killed before the tags' objects reached the record; then plugin-a's name was given, by hand, to
    # the object of core's tag, which carries the bump's message on the bump's commit, but names core.
    git(members, "tag", "--force", "plugin-a-v2.1.0", "core-v1.3.0")
    after = repo_state(members)

    resumed = GitStep.resume(str(members), {**lines[-1], "tags": {}})
    with pytest.raises(BumpError) as caught:
        resumed.undo()
    resumed.finish()

    assert "since a tag plugin-a-v2.1.0 the bump did not make points at it" in caught.value.problems[0]
    assert repo_state(members) == after
