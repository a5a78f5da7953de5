"""before_commit hooks: run inside the release, their changes in its commit, all undone when it fails."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest
from commands import finished, run_quenlit, start_quenlit, wait_for
from git_repos import add_hook, bump_members, git, prepare_members, release_state
from projects import member_files, pyproject
from trees import write_files

from quenlit.files import RECORD_NAME as RECORD
from quenlit.git.settings import WORKSPACE_MESSAGE, WORKSPACE_TAG_NAME, GitRequest

PYPROJECT = pyproject("1.2.3", table={"commit": True, "tag": True})
FILES = {"pyproject.toml": PYPROJECT, "CHANGES.md": "# Changes\n", ".gitignore": "build/\n"}
# Appends to a tracked file, writes one in a new folder, and leaves build output that is ignored.
CHANGELOG = ["sh", "-c", 'echo "- {new_version} (was $QUENLIT_CURRENT_VERSION)" >> CHANGES.md']
GENERATE = ["sh", "-c", "mkdir -p gen/deep build && echo $QUENLIT_NEW_VERSION > gen/deep/v.txt && echo x > build/out"]


def configure(repo: Path, hooks: "list[list[str]]", extra: str = "") -> None:
    write_files(repo, {"pyproject.toml": PYPROJECT + f"before_commit = {json.dumps(hooks)}\n{extra}"})
    git(repo, "commit", "--quiet", "-am", "Configure the hooks")


@pytest.fixture
def repo(new_project) -> Path:
    return new_project(FILES, repo=True)


def test_what_the_hooks_change_joins_the_commit_and_ignored_output_stays(repo: Path):
    # The last one reformats a file the bump rewrote, and talks.
    configure(repo, [CHANGELOG, GENERATE, ["sh", "-c", "echo '# checked' >> pyproject.toml; echo hook output"]])

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.2.4\n"  # the hooks' output went to stderr
    assert "hook output" in result.stderr
    assert git(repo, "show", "--name-only", "--format=", "HEAD").splitlines() == [
        "CHANGES.md",
        "gen/deep/v.txt",
        "pyproject.toml",
    ]
    assert git(repo, "show", "HEAD:CHANGES.md") == "# Changes\n- 1.2.4 (was 1.2.3)"
    assert git(repo, "show", "HEAD:gen/deep/v.txt") == "1.2.4"  # $QUENLIT_NEW_VERSION
    committed_config = git(repo, "show", "HEAD:pyproject.toml").splitlines()
    assert 'version = "1.2.4"' in committed_config and committed_config[-1] == "# checked"
    assert git(repo, "status", "--porcelain", "--ignored") == "!! build/"


def delete_a_file(repo: Path) -> None:
    configure(repo, [["rm", "CHANGES.md"]])


def test_a_deleted_file_leaves_the_commit_too(repo: Path):
    delete_a_file(repo)

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert git(repo, "show", "--name-status", "--format=", "HEAD").splitlines() == [
        "D\tCHANGES.md",
        "M\tpyproject.toml",
    ]
    assert git(repo, "status", "--porcelain") == ""


def fail(repo: Path) -> None:
    configure(repo, [CHANGELOG, GENERATE, ["sh", "-c", "echo 'towncrier: no fragments' >&2; exit 3"]])


def not_found(repo: Path) -> None:
    configure(repo, [CHANGELOG, GENERATE, ["no-such-tool", "build"]])


def killed(repo: Path) -> None:
    # Half its output written when the signal comes, as a tool killed by the OOM killer leaves it.
    configure(repo, [CHANGELOG, GENERATE, ["sh", "-c", "echo '- half' >> CHANGES.md; kill -KILL $$"]])


def time_out(repo: Path) -> None:
    configure(repo, [CHANGELOG, GENERATE, ["sleep", "30"]], "hook_timeout = 0.5\n")


def refuse_the_commit(repo: Path) -> None:
    configure(repo, [CHANGELOG, GENERATE])
    add_hook(repo, "pre-commit", "echo 'lint failed' >&2\nexit 1\n")


def refuse_the_tag(repo: Path) -> None:
    # A tag made once the hooks have run: the check before writing cannot see it coming.
    configure(repo, [CHANGELOG, GENERATE, ["git", "tag", "v1.2.4"]])


@pytest.mark.parametrize(
    ("arrange", "problem"),
    [
        (
            fail,
            "before_commit hook sh -c 'echo '\"'\"'towncrier: no fragments'\"'\"' >&2; exit 3' failed (exit status 3)",
        ),
        (killed, "failed (killed by signal 9)"),
        (not_found, "before_commit hook no-such-tool build: cannot run no-such-tool: No such file or directory"),
        (time_out, "before_commit hook sleep 30 did not finish within 0.5 s (hook_timeout), so it was stopped"),
        (refuse_the_commit, "git commit failed: lint failed"),
        (refuse_the_tag, "git tag failed: tag 'v1.2.4' already exists"),
    ],
    ids=["non-zero exit", "killed", "not found", "timeout", "commit refused", "tag refused"],
)
def test_a_failure_after_the_hooks_undoes_their_changes_too(repo: Path, arrange, problem: str):
    arrange(repo)
    before = release_state(repo)

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 1
    assert any(problem in line for line in result.stderr.splitlines()), result.stderr
    after = release_state(repo)
    # Only the ignored build output is left.
    assert after[1].pop("build/out") == b"x\n" and after[1].pop("build") == "folder"
    if arrange is refuse_the_tag:
        git(repo, "tag", "--delete", "v1.2.4")  # the hook's own, on the commit before the bump
        after = release_state(repo)[0], after[1]
    assert after == before


def test_a_file_a_hook_made_and_staged_before_the_first_commit_goes_when_a_later_hook_fails(new_project):
    # No commit yet, so nothing in HEAD to put the index's new entry back from: the file was absent.
    stage_a_new_file = ["sh", "-c", "echo new > made.txt && git add made.txt"]
    config = PYPROJECT + f"before_commit = {json.dumps([stage_a_new_file, ['false']])}\n"
    repo = new_project({**FILES, "pyproject.toml": config}, repo=True, commit=False)
    git(repo, "add", "--", *FILES)
    before = release_state(repo)

    result = run_quenlit("patch", "--allow-dirty", cwd=repo)

    assert result.returncode == 1
    assert "before_commit hook false failed (exit status 1)" in result.stderr
    assert not (repo / "made.txt").exists()
    assert release_state(repo) == before


def test_a_hook_changing_a_file_with_uncommitted_edits_is_refused_and_the_file_put_back_byte_for_byte(repo: Path):
    # Line endings too, which git's clean filter would change when it saves the copy.
    write_files(repo, {".gitattributes": "*.md text\n"})
    git(repo, "add", ".gitattributes")
    configure(repo, [CHANGELOG])
    (repo / "CHANGES.md").write_bytes(b"# Changes\r\n- an edit of my own\r\n")
    before = release_state(repo)

    result = run_quenlit("patch", "--allow-dirty", cwd=repo)

    assert result.returncode == 1
    assert result.stderr.splitlines()[-2] == (
        "quenlit: error: CHANGES.md: changed by a before_commit hook, but it had uncommitted changes of its own, "
        "which the commit could not tell apart from the hook's; commit or stash them first"
    )
    assert release_state(repo) == before


def test_a_ctrl_c_stops_a_hook_and_undoes_everything(repo: Path):
    started = repo.parent / "hook-started"
    configure(repo, [CHANGELOG, ["sh", "-c", f"touch '{started}'; sleep 30"]])
    before = release_state(repo)
    process = start_quenlit("patch", cwd=repo, own_session=True)
    wait_for(started)
    os.killpg(process.pid, signal.SIGINT)
    [(status, _, stderr)] = finished([process])

    assert status == 128 + signal.SIGINT, stderr
    assert "interrupted by a signal; every file was restored" in stderr
    started.unlink()
    assert release_state(repo) == before


def test_the_dry_run_lists_the_hooks_and_runs_none(repo: Path):
    configure(repo, [CHANGELOG, GENERATE])
    before = release_state(repo)

    result = run_quenlit("patch", "--dry-run", cwd=repo)

    assert result.returncode == 0, result.stderr
    shown = [line for line in result.stderr.splitlines() if line.startswith("would run: ")]
    assert shown[:2] == [
        "would run: sh -c 'echo \"- 1.2.4 (was $QUENLIT_CURRENT_VERSION)\" >> CHANGES.md'",
        "would run: sh -c 'mkdir -p gen/deep build && echo $QUENLIT_NEW_VERSION > gen/deep/v.txt && echo x > build/out'",
    ]
    assert release_state(repo) == before


def kill_during_a_hook(repo: Path, project: Path, hook: str) -> "tuple[object, Path]":
    """The state before a bump whose last hook is `hook` (a shell script that touches $READY once it
    runs), killed by SIGKILL while that hook runs; with the file the hook names $ENDED."""
    ready, ended = repo.parent / "hook-ready", repo.parent / "hook-ended"
    script = f"READY='{ready}'; ENDED='{ended}'; {hook}"
    configure(project, [CHANGELOG, GENERATE, ["sh", "-c", script]])
    before = release_state(repo)
    process = start_quenlit("patch", cwd=project)
    wait_for(ready)
    process.kill()
    # Not till its output ends: what the hook started holds it open.
    assert process.wait(timeout=30) == -signal.SIGKILL
    process.stdout.close()
    process.stderr.close()
    return before, ended


def recovered(repo: Path, project: Path) -> None:
    """The next bump recovers first; its own downgrade is then refused."""
    result = run_quenlit("0.0.1", cwd=project)

    assert "quenlit: error: 0.0.1 is not greater than the current version 1.2.3" in result.stderr, result.stderr


def without_build_output(state: "tuple[object, dict[str, object]]") -> "tuple[object, dict[str, object]]":
    assert state[1].pop("build/out") == b"x\n" and state[1].pop("build") == "folder"
    return state


# Each would change CHANGES.md after the kill, and mark $ENDED, if nothing stopped it.
LATE = 'echo late >> CHANGES.md; touch "$ENDED"'


@pytest.mark.parametrize(
    ("hook", "recover_after", "would_write_at"),
    [
        # Stopped by its parent-death signal, before any recovery.
        (f'touch "$READY"; sleep 1; {LATE}', 1.5, 1),
        # A process it started lives on in its group, which recovery stops.
        (f'touch "$READY"; (sleep 5; {LATE}) & wait', 0, 5),
        # Deaf to TERM, and so is what it started: recovery kills it once the grace has passed.
        (f"trap '' TERM; touch \"$READY\"; sleep 7; {LATE}", 0, 7),
    ],
    ids=["parent-death signal", "its child lives on", "deaf to TERM"],
)
def test_a_hook_killed_with_the_bump_changes_nothing_after_the_rollback(
    repo: Path, hook: str, recover_after: float, would_write_at: float
):
    before, ended = kill_during_a_hook(repo, repo, hook)
    killed = time.monotonic()
    time.sleep(recover_after)
    assert b"late" not in (repo / "CHANGES.md").read_bytes()

    recovered(repo, repo)

    time.sleep(max(0, killed + would_write_at + 0.5 - time.monotonic()))
    assert not ended.exists()
    assert without_build_output(release_state(repo)) == before


def test_a_kill_while_a_hook_runs_is_recovered_in_a_project_below_the_repositorys_top(new_project):
    # The hook changes a clean tracked file, which recovery takes back from HEAD by its path from the top.
    repo = new_project({f"pkg/{name}": text for name, text in FILES.items()}, repo=True)
    before, _ = kill_during_a_hook(repo, repo / "pkg", 'touch "$READY"; sleep 5')

    recovered(repo, repo / "pkg")

    after = release_state(repo)
    assert after[1].pop("pkg/build/out") == b"x\n" and after[1].pop("pkg/build") == "folder"
    assert after == before


def test_a_nul_byte_in_a_hook_argument_is_one_line(repo: Path):
    configure(repo, [["echo", "a\0b"]])
    before = release_state(repo)

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        "quenlit: error: pyproject.toml: [tool.bumpversion] before_commit: an argument holds a NUL byte, which no "
        "command can be given",
        "quenlit: no file was changed",
    ]
    assert release_state(repo) == before


def outside_the_top(repo: Path, hooks: dict) -> Path:
    victim = repo.parent / "victim"
    victim.write_text("not the bump's\n")
    hooks["before"]["../victim"], hooks["signatures"]["../victim"] = ["absent"], None
    return victim


def an_absolute_path(repo: Path, hooks: dict) -> Path:
    victim = repo.parent / "victim"
    victim.write_text("not the bump's\n")
    hooks["before"][str(victim)], hooks["signatures"][str(victim)] = ["absent"], None
    return victim


def through_a_symbolic_link(repo: Path, hooks: dict) -> Path:
    (repo.parent / "elsewhere").mkdir()
    victim = repo.parent / "elsewhere" / "victim"
    victim.write_text("not the bump's\n")
    # In an ignored folder, where git's status does not see the link.
    (repo / "build" / "linked").symlink_to(repo.parent / "elsewhere")
    hooks["before"]["build/linked/victim"], hooks["signatures"]["build/linked/victim"] = ["absent"], None
    return victim


def a_setuid_mode(repo: Path, hooks: dict) -> Path:
    blob = (
        subprocess.run(
            ["git", "hash-object", "-w", "--stdin"], input=b"#!/bin/sh\n", cwd=repo, capture_output=True, check=True
        )
        .stdout.decode()
        .strip()
    )
    hooks["before"]["made"], hooks["signatures"]["made"] = ["blob", blob, 0o4755], [1, 2, 3, 4, 5]
    return repo / "made"


def another_top(repo: Path, hooks: dict) -> Path:
    (repo.parent / "other").mkdir()
    victim = repo.parent / "other" / "victim"
    victim.write_text("not the bump's\n")
    hooks["top"] = str(repo.parent / "other")
    hooks["before"]["victim"], hooks["signatures"]["victim"] = ["absent"], None
    return victim


def a_signature_without_an_original(repo: Path, hooks: dict) -> Path:
    hooks["signatures"]["made"] = [1, 2, 3, 4, 5]
    return repo / "made"


@pytest.mark.parametrize(
    "plant",
    [
        outside_the_top,
        an_absolute_path,
        through_a_symbolic_link,
        a_setuid_mode,
        another_top,
        a_signature_without_an_original,
    ],
)
def test_a_planted_hooks_snapshot_is_refused_and_touches_nothing(repo: Path, plant):
    kill_during_a_hook(repo, repo, 'touch "$READY"; sleep 5')
    record = repo / RECORD
    lines = record.read_bytes().splitlines(keepends=True)
    last = max(number for number, line in enumerate(lines) if b'"begun"' in line)
    item = json.loads(lines[last])
    target = plant(repo, item["state"]["hooks"])
    was = target.read_bytes() if target.exists() else None
    lines[last] = json.dumps(item).encode() + b"\n"
    record.write_bytes(b"".join(lines))

    result = run_quenlit("0.0.1", cwd=repo)

    assert (target.read_bytes() if target.exists() else None) == was
    assert not (repo / "made").exists()
    assert any(
        line.startswith(
            "quenlit: error: the interrupted bump's record holds a hooks' snapshot that no bump here took: "
        )
        for line in result.stderr.splitlines()
    ), result.stderr


def test_what_a_hook_left_running_is_stopped_before_a_rollback(repo: Path):
    ended = repo.parent / "hook-ended"
    configure(repo, [["sh", "-c", f"(sleep 1; echo late >> CHANGES.md; touch '{ended}') &"]])
    add_hook(repo, "pre-commit", "echo 'lint failed' >&2\nexit 1\n")
    before = release_state(repo)

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 1
    assert "quenlit: error: git commit failed: lint failed" in result.stderr.splitlines()
    time.sleep(1.5)  # past the moment it would write
    assert not ended.exists()
    assert release_state(repo) == before


def test_several_projects_run_the_hooks_once_with_their_list(new_project, monkeypatch):
    root = new_project(member_files(), name="members", repo=True)
    # Left from a release of one project that runs this one: never the hooks' to see.
    monkeypatch.setenv("QUENLIT_NEW_VERSION", "9.9.9")
    report = 'printf "%s|%s|%s\\n" "$QUENLIT_RELEASES" "${{QUENLIT_NEW_VERSION-unset}}" "$0" >> RELEASES.txt'
    hooks = (["sh", "-c", report, "{summary}"],)
    request = GitRequest(commit=True, tag=True, tag_name=WORKSPACE_TAG_NAME, message=WORKSPACE_MESSAGE, hooks=hooks)
    step = prepare_members(root, request)
    bump_members(root)

    step.run(lambda: None)

    releases = "core 1.2.3 → 1.3.0\nplugin-a 2.0.0 → 2.1.0\nplugin-b 0.9.0 → 1.0.0"
    summary = "core 1.3.0, plugin-a 2.1.0, plugin-b 1.0.0"
    # Joined by the commit, as any file a hook makes.
    assert git(root, "show", "HEAD:RELEASES.txt") == f"{releases}|unset|{summary}"
