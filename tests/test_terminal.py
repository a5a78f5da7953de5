"""What a terminal shows: colour on stderr where it is wanted."""

import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
from commands import QUENLIT, run_quenlit
from projects import app_files
from skips import needs_script

RED, GREEN, CYAN, BOLD, YELLOW, RESET = "\033[31m", "\033[32m", "\033[36m", "\033[1m", "\033[33m", "\033[m"


def in_terminal(project: Path, args: str, **env: str) -> "tuple[str, str]":
    """Run the command with stderr on a pseudo-terminal (by script); its stdout goes to a file.

    Returns what the terminal showed and what stdout received.
    """
    environment = {key: value for key, value in os.environ.items() if key not in ("NO_COLOR", "FORCE_COLOR")}
    environment.update({"TERM": "xterm", **env})
    command = f"{shlex.join([sys.executable, *QUENLIT])} {args} > stdout.txt"
    result = subprocess.run(
        ["script", "-q", "-e", "-c", command, "/dev/null"],
        cwd=project,
        env=environment,
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=60,
    )
    return result.stdout.replace("\r\n", "\n"), (project / "stdout.txt").read_text()


@pytest.fixture
def project(new_project) -> Path:
    return new_project(app_files("1.2.7"))


@needs_script
def test_a_terminal_gets_diffs_coloured_as_git_colours_them(project: Path):
    shown, stdout = in_terminal(project, "minor --dry-run --skip-missing")

    assert stdout == "1.3.0\n"  # never coloured
    assert f"{BOLD}--- a/README.md{RESET}\n{BOLD}+++ b/README.md{RESET}\n{CYAN}@@ -1,2 +1,2 @@{RESET}\n" in shown
    assert f"{RED}-pip install app==1.2.7{RESET}\n{GREEN}+pip install app==1.3.0{RESET}\n Works with" in shown


@needs_script
@pytest.mark.parametrize(
    ("args", "env", "coloured"),
    [
        pytest.param("", {}, True, id="auto"),
        pytest.param("", {"NO_COLOR": "1"}, False, id="no-color"),
        pytest.param("", {"TERM": "dumb"}, False, id="dumb-terminal"),
        pytest.param("", {"NO_COLOR": "1", "FORCE_COLOR": "1"}, True, id="force-color-over-no-color"),
        pytest.param("--color=always", {"NO_COLOR": "1"}, True, id="option-over-no-color"),
        pytest.param("--color=never", {"FORCE_COLOR": "1"}, False, id="option-over-force-color"),
    ],
)
def test_colour_follows_the_terminal_the_environment_and_the_option(
    project: Path, args: str, env: dict, coloured: bool
):
    (project / "README.md").unlink()  # an error for the strict run, a warning for the lenient one

    failed, _ = in_terminal(project, f"minor {args}", **env)
    warned, stdout = in_terminal(project, f"minor --dry-run --skip-missing {args}", **env)

    assert stdout == "1.3.0\n"
    if coloured:
        assert failed.startswith(f"{BOLD}{RED}quenlit: error:{RESET} pyproject.toml: ")
        assert f"{YELLOW}WARNING{RESET}: (dry run) File README.md not found, skipping." in warned
        assert f"{RED}-version" in warned
    else:
        assert "\033" not in failed + warned
        assert failed.startswith("quenlit: error: pyproject.toml: ")


def test_a_pipe_is_not_coloured_unless_forced(project: Path):
    plain = run_quenlit("minor", "--dry-run", cwd=project)
    forced = run_quenlit("minor", "--dry-run", "--color=always", cwd=project)

    assert "\033" not in plain.stderr
    assert f'{GREEN}+version = "1.3.0"{RESET}' in forced.stderr
    assert forced.stdout == plain.stdout == "1.3.0\n"


@pytest.mark.parametrize(
    ("args", "prefix", "coloured"),
    [
        pytest.param(["minor", "--nope", "--color=always"], "quenlit: error:", True, id="unknown-option"),
        pytest.param(["--color", "always", "bogus"], "quenlit: error:", True, id="neither-type-nor-version"),
        pytest.param(["show", "--json", "minor", "--color=always"], "quenlit show: error:", True, id="show"),
        pytest.param(["check", "--color=always", "--nope"], "quenlit check: error:", True, id="check"),
        pytest.param(["minor", "--nope", "--color=always", "--color=never"], "quenlit: error:", False, id="last-wins"),
        pytest.param(["minor", "--nope"], "quenlit: error:", False, id="pipe"),
    ],
)
def test_a_usage_error_is_coloured_as_the_option_asks(project: Path, args: "list[str]", prefix: str, coloured: bool):
    result = run_quenlit(*args, cwd=project)

    assert result.returncode == 2
    usage, *_, error = result.stderr.splitlines()
    assert usage.startswith("usage: ")
    if coloured:
        assert error.startswith(f"{BOLD}{RED}{prefix}{RESET} ")
    else:
        assert "\033" not in result.stderr
        assert error.startswith(f"{prefix} ")
