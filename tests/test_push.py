"""Pushing a release: one atomic push of the branch and the tag, or nothing anywhere."""

import json
import logging
import os
import signal
from pathlib import Path

import pytest
from commands import finished, run_quenlit, start_quenlit, wait_for
from git_repos import (
    MEMBER_TAGS,
    add_hook,
    bump_members,
    git,
    make_remote,
    prepare_members,
    release_state,
    repo_state,
)
from projects import member_files, pyproject
from trees import write_files

from quenlit.errors import BumpError
from quenlit.files import RECORD_NAME as RECORD
from quenlit.git.settings import WORKSPACE_MESSAGE, WORKSPACE_TAG_NAME, GitRequest
from quenlit.git.step import GitStep

PYPROJECT = pyproject("1.2.3", files=["src/app/__init__.py"])
FILES = {"pyproject.toml": PYPROJECT, "src/app/__init__.py": '__version__ = "1.2.3"\n'}
RELEASE = ("minor", "--commit", "--tag", "--push")


@pytest.fixture
def repo(new_project) -> Path:
    return new_project(FILES, repo=True)


@pytest.fixture
def remote(repo: Path) -> Path:
    return make_remote(repo)


def refs(remote: Path) -> str:
    return git(remote, "for-each-ref", "--format=%(refname) %(objectname)")


def test_the_branch_and_the_tag_reach_the_upstream_branch(repo: Path, remote: Path):
    # main tracks the remote's trunk, which is where the release goes.
    git(repo, "push", "--quiet", "origin", "main:trunk")
    git(repo, "branch", "--quiet", "--set-upstream-to=origin/trunk")

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(remote, "rev-parse", "refs/heads/trunk") == git(repo, "rev-parse", "HEAD")
    assert git(remote, "rev-parse", "refs/tags/v1.3.0") == git(repo, "rev-parse", "refs/tags/v1.3.0")
    assert git(remote, "rev-parse", "refs/heads/main") == git(repo, "rev-parse", "HEAD^")


def test_the_configured_remote_is_used_and_the_dry_run_shows_the_push(repo: Path, remote: Path):
    other = make_remote(repo, "mirror")
    write_files(repo, {"pyproject.toml": PYPROJECT + '\n[tool.bumpversion]\npush = true\nremote = "mirror"\n'})
    git(repo, "commit", "--quiet", "-am", "Push to the mirror")
    git(repo, "push", "--quiet", "mirror", "main")
    before = release_state(repo), refs(other)

    dry = run_quenlit("minor", "--commit", "--tag", "--dry-run", cwd=repo)

    assert dry.returncode == 0, dry.stderr
    assert "would run: git push --atomic --porcelain mirror refs/heads/main:refs/heads/main refs/tags/v1.3.0" in (
        dry.stderr.splitlines()
    )
    assert (release_state(repo), refs(other)) == before

    result = run_quenlit("minor", "--commit", "--tag", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(other, "rev-parse", "refs/heads/main") == git(repo, "rev-parse", "HEAD")
    assert "refs/tags/v1.3.0" not in refs(remote)


def refuse_in_a_hook(repo: Path, remote: Path) -> None:
    add_hook(remote, "pre-receive", "echo 'releases are frozen until Monday' >&2\nexit 1\n")


def move_the_remote_on(repo: Path, remote: Path) -> None:
    clone = repo.parent / "clone"
    git(repo.parent, "clone", "--quiet", str(remote), str(clone))
    write_files(clone, {"NOTES.md": "Someone else's.\n"})
    git(clone, "add", "NOTES.md")
    git(clone, "commit", "--quiet", "-m", "Someone else's")
    git(clone, "push", "--quiet", "origin", "main")


@pytest.mark.parametrize(
    ("refuse", "answer"),
    [
        (
            refuse_in_a_hook,
            [
                "quenlit: error: git push to origin was refused: refs/heads/main [remote rejected] (pre-receive hook "
                "declined), refs/tags/v1.3.0 [remote rejected] (pre-receive hook declined)",
                "quenlit: error: remote: releases are frozen until Monday",
            ],
        ),
        (
            move_the_remote_on,
            [
                "quenlit: error: git push to origin was refused: refs/heads/main [rejected] (fetch first), "
                "refs/tags/v1.3.0 [rejected] (atomic push failed)"
            ],
        ),
    ],
    ids=["pre-receive hook", "not a fast-forward"],
)
def test_a_refused_push_undoes_the_release_here_and_leaves_the_remote_alone(repo: Path, remote: Path, refuse, answer):
    refuse(repo, remote)
    before = release_state(repo), refs(remote)

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines()[-1 - len(answer) : -1] == answer
    assert (release_state(repo), refs(remote)) == before


def test_a_push_whose_answer_is_lost_asks_the_remote(repo: Path, remote: Path):
    # The remote takes both refs, then the connection drops before git hears the outcome.
    add_hook(remote, "post-receive", "kill -KILL $PPID\n")

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(remote, "rev-parse", "refs/heads/main") == git(repo, "rev-parse", "HEAD")
    assert git(remote, "rev-parse", "refs/tags/v1.3.0") == git(repo, "rev-parse", "refs/tags/v1.3.0")


def test_a_push_whose_answer_is_lost_with_one_ref_held_is_not_taken_for_done(repo: Path, remote: Path):
    # The remote drops the tag it was sent before the connection does.
    add_hook(remote, "post-receive", "git update-ref -d refs/tags/v1.3.0\nkill -KILL $PPID\n")

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 1
    assert "whether the remote took the release could not be told" in result.stderr


def test_a_push_failed_without_a_refusal_asks_the_remote_and_tells_it_holds_nothing(repo: Path, remote: Path):
    # A pre-push hook that fails stops git before it sends anything, and git prints no refused ref.
    add_hook(repo, "pre-push", "echo 'the tests must pass first' >&2\nexit 1\n")
    before = release_state(repo), refs(remote)

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 1
    assert result.stderr.splitlines()[-3:] == [
        f"quenlit: error: git push to origin failed: failed to push some refs to '{remote}'",
        "quenlit: error: the remote holds neither ref",
        "quenlit: no file was changed",
    ]
    assert (release_state(repo), refs(remote)) == before


def test_a_branch_tracking_a_local_branch_is_pushed_to_origin_under_its_own_name(repo: Path, remote: Path):
    git(repo, "branch", "--quiet", "base")
    git(repo, "branch", "--quiet", "--set-upstream-to=base")

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(remote, "rev-parse", "refs/heads/main") == git(repo, "rev-parse", "HEAD")
    assert "refs/heads/base" not in refs(remote)


def test_git_never_prompts_during_the_push(repo: Path, remote: Path):
    seen = repo.parent / "prompt"
    add_hook(repo, "pre-push", f"echo \"$GIT_TERMINAL_PROMPT\" > '{seen}'\n")

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 0, result.stderr
    assert seen.read_text() == "0\n"


def test_a_ctrl_c_does_not_reach_a_push_under_way(repo: Path, remote: Path):
    started = repo.parent / "receiving"
    add_hook(remote, "pre-receive", f"touch '{started}'\nsleep 1\n")
    process = start_quenlit(*RELEASE, cwd=repo, own_session=True)
    wait_for(started)
    os.killpg(process.pid, signal.SIGINT)
    [(status, _, stderr)] = finished([process])

    # The push went through, so the release stands.
    assert status == 0, stderr
    assert git(remote, "rev-parse", "refs/tags/v1.3.0") == git(repo, "rev-parse", "refs/tags/v1.3.0")


def test_what_a_push_needs_is_checked_before_writing_all_at_once(repo: Path):
    write_files(
        repo,
        {
            "pyproject.toml": PYPROJECT
            + '\n[tool.bumpversion]\nremote = "nowhere"\nsign_tags = true\nbefore_commit = [["true"]]\n'
        },
    )
    git(repo, "commit", "--quiet", "-am", "Configure")
    before = release_state(repo)

    result = run_quenlit("minor", "--push", cwd=repo)

    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "quenlit: error: push without commit: push sends the bump's commit, so pushing needs committing too",
        "quenlit: error: sign_tags without tag: only a tag is signed, so signing needs tagging too",
        "quenlit: error: before_commit without commit: the hooks' changes could be undone only by git, so hooks "
        "need committing",
        "quenlit: error: push: this repository has no remote 'nowhere'; it has none (git remote add NAME URL); set "
        "remote under [tool.bumpversion]",
        "quenlit: no file was changed",
    ]
    assert release_state(repo) == before


def test_a_detached_head_cannot_be_pushed(repo: Path, remote: Path):
    git(repo, "checkout", "--quiet", "--detach")

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 1
    assert "push: HEAD is detached, so there is no branch to push; check out the release branch first" in result.stderr


def unnamed(repo: Path) -> None:
    """The record as a kill just after the push started leaves it: without the push's process."""
    record = repo / RECORD
    lines = record.read_bytes().splitlines(keepends=True)
    item = json.loads(lines[-1])
    item["state"]["children"] = [child for child in item["state"]["children"] if child["kind"] != "push"]
    record.write_bytes(b"".join([*lines[:-1], json.dumps(item).encode() + b"\n"]))


def killed_during_the_push(repo: Path, remote: Path, args: "tuple[str, ...]", *, landed: bool) -> None:
    """A bump run with `args` killed while the remote receives its push; with `landed`, once the push ended."""
    receiving, received = repo.parent / "receiving", repo.parent / "received"
    add_hook(remote, "pre-receive", f"touch '{receiving}'\nsleep 2\n")
    add_hook(remote, "post-receive", f"touch '{received}'\n")
    process = start_quenlit(*args, cwd=repo)
    wait_for(receiving)
    process.kill()
    [(status, _, _)] = finished([process])
    assert status == -signal.SIGKILL
    if landed:
        wait_for(received)  # the push runs on in its own session


@pytest.mark.parametrize(
    ("landed", "edit"),
    [(True, None), (False, None), (False, unnamed)],
    ids=["landed before the next run", "still under way", "under way, not in the record"],
)
def test_a_kill_during_a_push_that_goes_through_is_finished_not_undone(repo: Path, remote: Path, landed: bool, edit):
    killed_during_the_push(repo, remote, RELEASE, landed=landed)
    if edit is not None:
        edit(repo)

    # The next bump finds the record, waits for the push, asks the remote, and keeps the release; its own
    # bump is refused.
    result = run_quenlit("0.0.1", cwd=repo)

    assert "it had wholly happened, and is now finished" in result.stderr, result.stderr
    assert ("push (process" in result.stderr) is not landed
    assert "0.0.1 is not greater than the current version 1.3.0" in result.stderr
    assert git(remote, "rev-parse", "refs/tags/v1.3.0") == git(repo, "rev-parse", "refs/tags/v1.3.0")
    assert git(remote, "rev-parse", "refs/heads/main") == git(repo, "rev-parse", "HEAD")
    assert git(repo, "status", "--porcelain") == ""


def test_a_kill_during_the_push_of_a_commit_without_a_tag_is_finished_once_it_landed(repo: Path, remote: Path):
    killed_during_the_push(repo, remote, ("minor", "--commit", "--push"), landed=True)

    result = run_quenlit("0.0.1", cwd=repo)

    assert "it had wholly happened, and is now finished" in result.stderr, result.stderr
    assert git(remote, "rev-parse", "refs/heads/main") == git(repo, "rev-parse", "HEAD")
    assert git(repo, "show", "--no-patch", "--format=%s", "HEAD") == "Bump version: 1.2.3 → 1.3.0"
    assert git(repo, "status", "--porcelain") == ""


# --- several projects released at once ------------------------------------------------------------

MEMBERS_PUSH = GitRequest(commit=True, tag=True, push=True, tag_name=WORKSPACE_TAG_NAME, message=WORKSPACE_MESSAGE)
MEMBER_REFS = ("refs/heads/main", *(f"refs/tags/{tag}" for tag in MEMBER_TAGS))


@pytest.fixture
def members(new_project) -> Path:
    return new_project(member_files(), name="members", remote=True)


def released(members: Path) -> "tuple[GitStep, list[dict[str, object]]]":
    """A release of every member begun and run, and each state it gave its record."""
    step = prepare_members(members, MEMBERS_PUSH)
    bump_members(members)
    lines: "list[dict[str, object]]" = []
    step.begin(lambda state, durable=True: lines.append(state))
    step.run(lambda: None)
    return step, lines


def test_the_branch_and_every_tag_reach_the_remote_in_one_push(members: Path, caplog):
    remote = members.parent / "origin.git"
    with caplog.at_level(logging.INFO, logger="quenlit"):
        step, _ = released(members)

    pushes = [command for command in step.commands() if "push" in command]
    assert pushes == [
        ["git", "push", "--atomic", "--porcelain", "origin", "refs/heads/main:refs/heads/main", *MEMBER_REFS[1:]]
    ]
    local = git(members, "rev-parse", "HEAD", *MEMBER_REFS[1:]).splitlines()
    assert git(remote, "rev-parse", *MEMBER_REFS).splitlines() == local
    assert caplog.messages[-1] == "Pushed main and 3 tags to origin"


def test_a_remote_refusing_one_tag_takes_no_ref_and_the_release_is_taken_back(members: Path):
    remote = members.parent / "origin.git"
    # The update hook judges each ref on its own: --atomic makes the refusal of one the refusal of all.
    add_hook(remote, "update", '[ "$1" != refs/tags/plugin-b-v1.0.0 ] || { echo "plugin-b is frozen" >&2; exit 1; }\n')
    remote_before = refs(remote)
    step = prepare_members(members, MEMBERS_PUSH)
    bump_members(members)
    here = repo_state(members)

    with pytest.raises(BumpError) as caught:
        step.run(lambda: None)
    step.undo()

    assert caught.value.problems[0].startswith("git push to origin was refused: ")
    assert "refs/tags/plugin-b-v1.0.0 [remote rejected] (hook declined)" in caught.value.problems[0]
    assert refs(remote) == remote_before
    assert repo_state(members) == here


def test_a_release_reached_the_remote_only_when_it_holds_every_tag(members: Path):
    remote = members.parent / "origin.git"
    _, lines = released(members)

    assert GitStep.resume(str(members), lines[-1]).reached_remote()
    git(remote, "tag", "--delete", MEMBER_TAGS[-1])
    assert not GitStep.resume(str(members), lines[-1]).reached_remote()
