"""What a bump prints on stderr as it goes: each step once it happened, more with -v, less with -q."""

import itertools
import json
import logging
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest
from commands import QUENLIT, finished, run_quenlit, shadow_program, start_quenlit, wait_for
from git_repos import MEMBER_TAGS, add_hook, bump_members, git, make_remote, prepare_members
from projects import member_files, pyproject

from quenlit.files import RECORD_NAME as RECORD
from quenlit.git.settings import WORKSPACE_MESSAGE, WORKSPACE_TAG_NAME, GitRequest

PYPROJECT = pyproject("1.2.3", table={})
RELEASE = ("minor", "--commit", "--tag", "--push")
# A hook that takes a known time, so that the time printed can be told from none.
HOOK = ["sh", "-c", "sleep 0.2"]
DURATION = re.compile(r"\((\d+\.\d\d) s\)")

# Signs as git expects of gpg (its status line on the status descriptor, the signature on stdout),
# and finds any key: enough to make a signed tag without a key of the machine's.
FAKE_SIGNER = """\
for arg; do [ "$arg" = --list-secret-keys ] && exit 0; done
cat >/dev/null
printf '\\n[GNUPG:] SIG_CREATED D 22 8 00 0 X\\n' >&2
printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nc2lnbmVk\\n-----END PGP SIGNATURE-----\\n'
"""


def timed(lines: "list[str]") -> "tuple[list[str], list[float]]":
    """The lines with their times as T, and the times."""
    return [DURATION.sub("(T s)", line) for line in lines], [float(t) for line in lines for t in DURATION.findall(line)]


@pytest.fixture
def repo(new_project) -> Path:
    """A project with a before_commit hook, its main pushed to a bare remote."""
    root = new_project({"pyproject.toml": PYPROJECT + f"before_commit = [{json.dumps(HOOK)}]\n"}, repo=True)
    make_remote(root)
    return root


@pytest.mark.parametrize("sign", [False, True], ids=["annotated", "signed"])
def test_a_release_prints_each_step_in_order(repo: Path, monkeypatch, tmp_path: Path, sign: bool):
    if sign:
        signer = shadow_program(monkeypatch, tmp_path / "bin", "fake-gpg", FAKE_SIGNER)
        git(repo, "config", "gpg.program", str(signer))

    result = run_quenlit(*RELEASE, *(["--sign"] if sign else []), cwd=repo)

    assert result.returncode == 0, result.stderr
    lines, times = timed(result.stderr.splitlines())
    commit = git(repo, "rev-parse", "HEAD")
    assert lines == [
        "INFO: Ran before_commit hook sh -c 'sleep 0.2' (T s)",
        f"INFO: Committed {commit[:7]} Bump version: 1.2.3 → 1.3.0",
        "INFO: Tagged v1.3.0, signed" if sign else "INFO: Tagged v1.3.0",
        "INFO: Pushed main and v1.3.0 to origin",
        "INFO: Version bumped from 1.2.3 to 1.3.0",
    ]
    assert 0.2 <= times[0] < 10
    assert ("-----BEGIN PGP SIGNATURE-----" in git(repo, "cat-file", "tag", "v1.3.0")) is sign


def refuse_pushes(repo: Path) -> None:
    add_hook(repo.parent / "origin.git", "pre-receive", "exit 1\n")


def fail_the_hook(repo: Path) -> None:
    (repo / "pyproject.toml").write_text(PYPROJECT + 'before_commit = [["sh", "-c", "exit 3"]]\n')
    git(repo, "commit", "--quiet", "-am", "A hook that fails")


@pytest.mark.parametrize(
    ("fault", "printed", "error"),
    [
        (fail_the_hook, [], "quenlit: error: before_commit hook sh -c 'exit 3' failed (exit status 3)"),
        (
            refuse_pushes,
            ["INFO: Ran before_commit hook", "INFO: Committed", "INFO: Tagged v1.3.0"],
            "quenlit: error: git push to origin was refused",
        ),
    ],
    ids=["hook fails", "push refused"],
)
def test_a_step_that_fails_is_never_printed_as_done(repo: Path, fault, printed: "list[str]", error: str):
    fault(repo)

    result = run_quenlit(*RELEASE, cwd=repo)

    assert result.returncode == 1
    lines = result.stderr.splitlines()
    steps = [line for line in lines if line.startswith("INFO")]
    assert len(steps) == len(printed), result.stderr
    assert all(line.startswith(start) for line, start in zip(steps, printed, strict=True)), result.stderr
    assert any(line.startswith(error) for line in lines), result.stderr


def test_verbose_adds_each_git_command_the_locks_and_the_record(repo: Path):
    planned = run_quenlit(*RELEASE, "--dry-run", cwd=repo)
    assert planned.returncode == 0, planned.stderr
    git_commands = [line.removeprefix("would run: ") for line in planned.stderr.splitlines() if " git " in f" {line}"]

    result = run_quenlit(*RELEASE, "-v", cwd=repo)

    assert result.returncode == 0, result.stderr
    lines, times = timed(result.stderr.splitlines())
    ran = [line.removeprefix("DEBUG: Ran ").removesuffix(" (T s)") for line in lines if line.startswith("DEBUG: Ran ")]
    # The release's own commands, in order, among the questions asked of git before.
    assert [command for command in ran if command in git_commands] == git_commands
    assert len(ran) > len(git_commands)
    assert all(line.endswith(" (T s)") for line in lines if line.startswith("DEBUG: Ran "))
    assert f"DEBUG: Locked {os.path.realpath(repo)}" in lines
    assert f"DEBUG: Wrote the record {RECORD}" in lines
    # Each step's line follows the command that made it.
    assert (
        lines.index("INFO: Pushed main and v1.3.0 to origin") == lines.index(f"DEBUG: Ran {git_commands[-1]} (T s)") + 1
    )
    assert all(0 <= seconds < 60 for seconds in times)


def test_quiet_keeps_only_warnings(repo: Path):
    # An unknown key gives a warning, which stays.
    (repo / "pyproject.toml").write_text(PYPROJECT + f"before_commit = [{json.dumps(HOOK)}]\nverbose = true\n")
    git(repo, "commit", "--quiet", "-am", "An unknown key")

    result = run_quenlit(*RELEASE, "-q", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines() == ["WARNING: pyproject.toml: [tool.bumpversion] verbose is not read by quenlit"]
    assert git(repo.parent / "origin.git", "tag") == "v1.3.0"


WAITING = re.compile(r"INFO: Waiting for the lock of (.+), which (.+) holds \((\d+\.\d) s so far; giving up at 30 s\)")


def test_a_bump_waiting_for_another_says_whose_lock_it_waits_for(repo: Path, tmp_path: Path):
    # The first bump's hook holds it inside its release until the test lets it go on.
    go = tmp_path / "go"
    hook = ["sh", "-c", f'touch "{tmp_path}/started"; while [ ! -e "{go}" ]; do sleep 0.05; done']
    (repo / "pyproject.toml").write_text(PYPROJECT + f"before_commit = [{json.dumps(hook)}]\n")
    git(repo, "commit", "--quiet", "-am", "A hook that waits")
    first = start_quenlit(*RELEASE, cwd=repo)
    wait_for(tmp_path / "started")
    told = tmp_path / "second.err"
    with told.open("w") as stderr:
        second = subprocess.Popen(
            [sys.executable, *QUENLIT, "patch", "--commit"], cwd=repo, stdout=subprocess.DEVNULL, stderr=stderr
        )
    deadline = time.monotonic() + 30
    while "Waiting" not in told.read_text() and time.monotonic() < deadline:
        time.sleep(0.02)
    go.touch()

    [(first_status, _, first_err)] = finished([first])
    second.wait(timeout=60)

    assert first_status == 0, first_err
    assert second.returncode == 0, told.read_text()
    waits = [WAITING.fullmatch(line) for line in told.read_text().splitlines() if "Waiting" in line]
    assert len(waits) == 1, told.read_text()
    assert waits[0] is not None, told.read_text()
    assert waits[0].group(1, 2) == (os.path.realpath(repo), f"pid {first.pid}")
    assert 0.5 <= float(waits[0].group(3)) < 10
    assert "Waiting" not in first_err
    assert git(repo, "log", "--format=%s", "-2").splitlines() == [
        "Bump version: 1.3.0 → 1.3.1",
        "Bump version: 1.2.3 → 1.3.0",
    ]


def test_a_long_wait_is_told_again_at_each_interval(new_project, folder_lock):
    project = new_project({"pyproject.toml": PYPROJECT})
    release = folder_lock(project)
    # The interval shortened, so that several notices come within a second.
    code = (
        "import sys, quenlit.transaction.folders; quenlit.transaction.folders.NOTICE_INTERVAL = 0.3; "
        "from quenlit.command.cli import main; sys.exit(main(['patch']))"
    )
    waiting = subprocess.Popen([sys.executable, "-c", code], cwd=project, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    release()

    _, stderr = waiting.communicate(timeout=60)

    assert waiting.returncode == 0, stderr
    waits = [WAITING.fullmatch(line) for line in stderr.splitlines() if "Waiting" in line]
    assert all(waits) and len(waits) >= 2, stderr
    # The lock is the test's, held from this process.
    assert {wait.group(2) for wait in waits} == {f"pid {os.getpid()}"}
    seconds = [float(wait.group(3)) for wait in waits]
    assert seconds[0] >= 0.5
    assert all(0.25 <= later - earlier < 1.5 for earlier, later in itertools.pairwise(seconds))
    assert (project / "pyproject.toml").read_text().startswith('[project]\nname = "app"\nversion = "1.2.4"')


def test_a_dry_run_prints_no_step(repo: Path):
    result = run_quenlit(*RELEASE, "--dry-run", cwd=repo)

    assert result.returncode == 0, result.stderr
    assert [line for line in result.stderr.splitlines() if line.startswith("INFO")] == [
        "INFO: (dry run) Version bumped from 1.2.3 to 1.3.0"
    ]


@pytest.mark.parametrize("sign", [False, True], ids=["annotated", "signed"])
def test_a_release_of_several_projects_prints_each_tag_and_one_push(
    new_project, monkeypatch, tmp_path: Path, caplog, sign: bool
):
    root = new_project(member_files(), name="members", remote=True)
    if sign:
        signer = shadow_program(monkeypatch, tmp_path / "bin", "fake-gpg", FAKE_SIGNER)
        git(root, "config", "gpg.program", str(signer))
    request = GitRequest(
        commit=True, tag=True, push=True, sign=sign, tag_name=WORKSPACE_TAG_NAME, message=WORKSPACE_MESSAGE
    )
    step = prepare_members(root, request)
    bump_members(root)

    with caplog.at_level(logging.INFO, logger="quenlit"):
        step.run(lambda: None)

    commit = git(root, "rev-parse", "HEAD")
    assert caplog.messages == [
        f"Committed {commit[:7]} Bump versions: core 1.3.0, plugin-a 2.1.0, plugin-b 1.0.0",
        *(f"Tagged {tag}, signed" if sign else f"Tagged {tag}" for tag in MEMBER_TAGS),
        "Pushed main and 3 tags to origin",
    ]
