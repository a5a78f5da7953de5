"""What a terminal shows: colour on stderr where it is wanted, and the shell completion script."""

import os
import shlex
import shutil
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


@pytest.mark.skipif(shutil.which("bash") is None, reason="needs bash")
def test_the_bash_completion_script_registers_and_completes(tmp_path: Path):
    script = run_quenlit("--print-completion", "bash", cwd=tmp_path)
    assert script.returncode == 0, script.stderr
    (tmp_path / "quenlit.bash").write_text(script.stdout)
    # What bash asks the completion function for each line, the cursor at its end.
    probe = """
source quenlit.bash
complete -p quenlit
for line in "quenlit mi" "quenlit minor --dr" "quenlit minor r" "quenlit check --j" "quenlit show --c"; do
    read -ra COMP_WORDS <<< "$line"
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$line; COMP_POINT=${#line}
    _shtab_quenlit quenlit "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
    printf '%s\n' "${COMPREPLY[*]}" | tr ' ' '\n' | sort | paste -sd ' ' -
done
"""

    result = subprocess.run(["bash", "--norc", "-c", probe], cwd=tmp_path, capture_output=True, text=True, timeout=30)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "complete -o bashdefault -F _shtab_quenlit quenlit",
        "minor",
        "--dry-run",
        "rc",
        "--json",
        "--color --config",  # sorted
    ]


@pytest.mark.parametrize("shell", ["zsh", "tcsh"])
def test_the_other_shells_get_a_script_of_their_own(tmp_path: Path, shell: str):
    result = run_quenlit("--print-completion", shell, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert "quenlit" in result.stdout and "dry-run" in result.stdout and "check" in result.stdout
    assert result.stdout != run_quenlit("--print-completion", "bash", cwd=tmp_path).stdout
