"""Signed release tags, with a throwaway gpg key: checked before writing, undone when refused."""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from commands import finished, run_quenlit, shadow_program, start_quenlit, wait_for
from git_repos import IDENTITY, git, release_state
from projects import pyproject
from skips import needs_gpg, needs_script

pytestmark = needs_gpg

FILES = {"pyproject.toml": pyproject("1.2.3")}
USER = f"{IDENTITY['GIT_COMMITTER_NAME']} <{IDENTITY['GIT_COMMITTER_EMAIL']}>"


@pytest.fixture
def gnupg(tmp_path: Path, monkeypatch) -> Path:
    """An empty GNUPGHOME of the test's own; its agent is stopped afterwards."""
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    monkeypatch.setenv("GNUPGHOME", str(home))
    if os.environ.get("LD_PRELOAD"):
        # gpg hangs with the sanitizers' runtime preloaded: the gpg that git and quenlit find runs without it.
        shadow_program(monkeypatch, tmp_path / "bin", "gpg", f'unset LD_PRELOAD\nexec "{shutil.which("gpg")}" "$@"\n')
    yield home
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], capture_output=True, env={**os.environ, "LD_PRELOAD": ""})


@pytest.fixture
def repo(new_project, gnupg: Path) -> Path:
    return new_project(FILES, repo=True)


def make_key() -> None:
    subprocess.run(
        ["gpg", "--batch", "--passphrase", "", "--quick-gen-key", USER, "ed25519", "sign", "never"],
        check=True,
        capture_output=True,
    )


def test_a_signed_tag_verifies(repo: Path):
    make_key()

    result = run_quenlit("minor", "--commit", "--tag", "--sign", cwd=repo)

    assert result.returncode == 0, result.stderr
    verified = subprocess.run(["git", "verify-tag", "v1.3.0"], cwd=repo, capture_output=True, text=True)
    assert verified.returncode == 0, verified.stderr
    assert "Good signature" in verified.stderr
    assert git(repo, "tag", "--list", "--format=%(contents:subject)", "v1.3.0") == "Bump version: 1.2.3 → 1.3.0"


def test_signing_without_a_key_is_refused_before_writing(repo: Path):
    before = release_state(repo)

    result = run_quenlit("minor", "--commit", "--tag", "--sign", cwd=repo)

    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"quenlit: error: sign_tags: gpg has no secret key for {USER!r}; set user.signingkey to one of yours "
        "(gpg --list-secret-keys), or do not sign",
        "quenlit: no file was changed",
    ]
    assert release_state(repo) == before


def use_signer(repo: Path, program: Path, body: str, setting: str = "gpg.program") -> None:
    """Sign through a script that hands the key look-up to gpg and runs `body` for the signature."""
    program.write_text(f'#!/bin/sh\nfor arg; do [ "$arg" = --list-secret-keys ] && exec gpg "$@"; done\n{body}')
    program.chmod(0o755)
    git(repo, "config", setting, str(program))


def test_a_refused_signature_undoes_the_release(repo: Path, tmp_path: Path):
    make_key()
    # A signing program that finds the key but will not sign, as a locked card or a cancelled pinentry.
    use_signer(repo, tmp_path / "refusing-gpg", "exit 2\n")
    before = release_state(repo)

    result = run_quenlit("minor", "--commit", "--tag", "--sign", cwd=repo)

    assert result.returncode == 1
    assert "quenlit: error: git tag failed: gpg failed to sign the data" in result.stderr.splitlines()
    assert release_state(repo) == before


def gone(pid: int, timeout: float = 10) -> bool:
    deadline = time.monotonic() + timeout
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.02)
    return not os.path.exists(f"/proc/{pid}")


@pytest.mark.parametrize("setting", ["gpg.program", "gpg.openpgp.program"])
@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_signer_that_hangs_is_stopped_and_the_release_undone(repo: Path, tmp_path: Path, setting: str, number: int):
    make_key()
    # Finds the key, then waits as for a passphrase, and signs after all if nothing stops it.
    waiting = tmp_path / "signer-waiting"
    use_signer(repo, tmp_path / "hanging-gpg", f"echo $$ > '{waiting}'\nsleep 3\nexec gpg \"$@\"\n", setting)
    before = release_state(repo)
    process = start_quenlit("minor", "--commit", "--tag", "--sign", cwd=repo)
    wait_for(waiting)
    signer = int(waiting.read_text())
    sent = time.monotonic()
    process.send_signal(number)
    [(status, _, stderr)] = finished([process])

    if number == signal.SIGTERM:
        # Stopped, not waited for: well before the signer would have ended.
        assert time.monotonic() - sent < 2.5
        assert status == 128 + signal.SIGTERM, stderr
        # The commit was made before the tag's signer was stopped, and taken back with the rest.
        assert [line for line in stderr.splitlines() if not line.startswith("INFO: Committed ")] == [
            "quenlit: interrupted by a signal; every file was restored"
        ]
    else:
        result = run_quenlit("0.0.1", cwd=repo)
        assert "found the record of an interrupted bump; it is now rolled back" in result.stderr, result.stderr
    assert gone(signer)
    time.sleep(max(0, sent + 3.5 - time.monotonic()))  # past the moment it would have signed
    assert release_state(repo) == before


@needs_script
def test_a_signer_that_asks_on_the_terminal_is_answered_there(repo: Path, tmp_path: Path):
    make_key()
    # Reads a passphrase from the terminal, as a signer without an agent does, then signs.
    heard = tmp_path / "heard"
    use_signer(
        repo, tmp_path / "asking-gpg", f'read passphrase < /dev/tty\necho "$passphrase" > \'{heard}\'\nexec gpg "$@"\n'
    )
    command = shlex.join([sys.executable, "-m", "quenlit", "minor", "--commit", "--tag", "--sign"])

    # In a terminal of its own, whose foreground the command is, as in a shell.
    result = subprocess.run(
        ["script", "--quiet", "--return", "--command", command, "/dev/null"],
        cwd=repo,
        input="secret\n",
        capture_output=True,
        text=True,
        timeout=60,
    )

    assert result.returncode == 0, result.stdout
    assert heard.read_text() == "secret\n"
    assert git(repo, "tag", "--list") == "v1.3.0"
    assert "BEGIN PGP SIGNATURE" in git(repo, "cat-file", "tag", "v1.3.0")
