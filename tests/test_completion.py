"""The completion scripts, each loaded in its own shell and asked what it offers for a command line."""

import fcntl
import os
import re
import select
import subprocess
import termios
import time
from pathlib import Path

import pytest
from commands import run_quenlit
from skips import needs_bash, needs_tcsh, needs_zsh

BUMP_TYPES = {"major", "minor", "patch", "alpha", "beta", "rc", "release", "dev", "post", "calendar"}
# Only a bump, never a second type after one, takes the command's own options.
TOP_ONLY = {"--version", "--print-completion"}
FILES = {"pyproject.toml", "notes.txt"}
README = Path(__file__).resolve().parent.parent / "README.md"


def options_in_help(*command: str) -> "set[str]":
    """The long options `quenlit COMMAND --help` lists: what the parser really takes."""
    result = run_quenlit(*command, "--help", cwd=Path.cwd())
    assert result.returncode == 0, result.stderr
    # An option's line starts with its names, and its help follows two spaces after them.
    names = (line.strip().split("  ")[0] for line in result.stdout.splitlines() if line.startswith("  -"))
    return {option for line in names for option in re.findall(r"--[a-z][a-z-]*", line)}


def completion_folder(tmp_path: Path, shell: str) -> Path:
    """A folder holding the shell's script and a few files for --config to offer."""
    script = run_quenlit("--print-completion", shell, cwd=tmp_path)
    assert script.returncode == 0, script.stderr
    (tmp_path / ("_quenlit" if shell == "zsh" else f"quenlit.{shell}")).write_text(script.stdout)
    work = tmp_path / "work"
    work.mkdir()
    for name in FILES:
        (work / name).write_text("")
    return work


def offered_by_bash(work: Path, line: str) -> "set[str]":
    # What bash asks the function `complete -p` names, the cursor at the line's end.
    probe = r"""
source ../quenlit.bash
function=$(complete -p quenlit | sed -n 's/.* -F \([^ ]*\) quenlit$/\1/p')
read -ra COMP_WORDS <<< "$LINE"
[[ $LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$LINE; COMP_POINT=${#LINE}
"$function" quenlit "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
printf '%s\n' "${COMPREPLY[@]}"
"""
    result = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", probe],
        cwd=work,
        env={**os.environ, "LINE": line},
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    return set(result.stdout.split())


def in_terminal(argv: "list[str]", cwd: Path, env: "dict[str, str]", typed: "list[bytes]", until: bytes) -> bytes:
    """Run `argv` on a pseudo-terminal of its own (its controlling one), type the first of `typed`,
    then each next one once the terminal has shown `until` once more, and return all it showed."""
    leader, follower = os.openpty()
    shell = subprocess.Popen(
        argv,
        cwd=cwd,
        env={**os.environ, **env},
        stdin=follower,
        stdout=follower,
        stderr=follower,
        start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
    )
    os.close(follower)
    shown, waited_for = b"", 0
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            if waited_for < len(typed) and shown.count(until) >= waited_for:
                os.write(leader, typed[waited_for])
                waited_for += 1
            if not select.select([leader], [], [], 0.2)[0]:
                if shell.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the shell has gone, and its terminal with it
                break
            if not chunk:
                break
            shown += chunk
        else:
            pytest.fail(f"{argv[0]} did not finish; it showed {shown[-500:]!r}")
    finally:
        shell.kill()
        shell.wait()
        os.close(leader)
    return shown


ZSHRC = r"""
fpath=(${ZDOTDIR:h} $fpath)
autoload -Uz compinit && compinit -u -d $ZDOTDIR/.zcompdump
# Each word offered goes to a file as well, the way the completion system adds it.
compadd() {
    if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
    local -a offered
    builtin compadd -A offered "$@"
    (( $#offered )) && print -rl -- $offered >> $ZDOTDIR/offered
    builtin compadd "$@"
}
complete-and-quit() { zle complete-word; exit }
zle -N complete-and-quit
bindkey '^I' complete-and-quit
PS1='ready> '
# Every option is listed without a question first, however many the command has.
LISTMAX=1000
"""


def offered_by_zsh(work: Path, line: str) -> "set[str]":
    home = work.parent / "zdotdir"
    home.mkdir(exist_ok=True)
    (home / ".zshrc").write_text(ZSHRC.replace("${ZDOTDIR:h}", str(work.parent)))
    offered = home / "offered"
    offered.unlink(missing_ok=True)
    in_terminal(["zsh", "-i"], work, {"ZDOTDIR": str(home), "TERM": "dumb"}, [line.encode() + b"\t"], b"ready> ")
    return set(offered.read_text().split()) if offered.exists() else set()


def offered_by_tcsh(work: Path, line: str) -> "set[str]":
    # Ctrl-D at the end of a line lists what completes it; Ctrl-U then clears the line.
    typed = [b"set edit; set prompt=\"ready\"'> '; source ../quenlit.tcsh\n", line.encode() + b"\x04", b"\x15exit\n"]
    shown = in_terminal(["tcsh", "-f", "-i"], work, {"TERM": "dumb"}, typed, b"ready> ").decode()
    listing = shown.split(line, 1)[1].split("ready> ", 1)[0]
    # tcsh offers the rest of a word after the `--` it completes on.
    prefix = "--" if line.split(" ")[-1].startswith("--") else ""
    return {prefix + word for word in listing.split()}


OFFERED_BY = {"bash": offered_by_bash, "zsh": offered_by_zsh, "tcsh": offered_by_tcsh}
SHELLS = [
    pytest.param("bash", marks=needs_bash),
    pytest.param("zsh", marks=needs_zsh),
    pytest.param("tcsh", marks=needs_tcsh),
]


# A line, what it should offer (a set, or the options that `--help` lists: of the bump, of the bump
# after its first word, of show, of check), and whether tcsh, which knows no position, offers it alone.
LINES = [
    ("quenlit --", "bump", False),
    ("quenlit --dry-run --c", {"--changed", "--color", "--commit", "--config"}, True),
    ("quenlit mi", {"minor"}, True),
    ("quenlit minor ", {"alpha", "beta", "rc", "dev"}, True),
    ("quenlit minor --", "bump after a word", False),
    ("quenlit minor rc --", "bump after a word", False),
    ("quenlit 2.0.0 --", "bump", False),
    ("quenlit show ", BUMP_TYPES, True),
    ("quenlit show --", "show", False),
    ("quenlit check --", "check", False),
    ("quenlit --color ", {"auto", "always", "never"}, True),
    ("quenlit show --color ", {"auto", "always", "never"}, True),
    ("quenlit --print-completion ", {"bash", "zsh", "tcsh"}, True),
    ("quenlit --config ", FILES, True),
    ("quenlit check --config ", FILES, True),
]


def options_of(command: str) -> "set[str]":
    if command == "bump after a word":
        return options_in_help() - TOP_ONLY
    return options_in_help(*() if command == "bump" else (command,))


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize(("line", "wanted", "alone_in_tcsh"), LINES, ids=[line for line, *_ in LINES])
def test_each_shell_offers_what_the_command_takes_there(
    tmp_path: Path, shell: str, line: str, wanted: "set[str] | str", alone_in_tcsh: bool
):
    work = completion_folder(tmp_path, shell)
    if isinstance(wanted, str):
        wanted = options_of(wanted)

    offered = OFFERED_BY[shell](work, line)

    if shell == "tcsh" and not alone_in_tcsh:
        # tcsh completes an option by the word's own start alone, so it offers every option there.
        assert wanted <= offered <= options_of("bump") | options_of("show") | options_of("check")
    else:
        assert offered == wanted


@pytest.mark.parametrize("shell", ["bash", "zsh", "tcsh"])
def test_the_script_installs_where_the_readme_says(tmp_path: Path, shell: str):
    script = run_quenlit("--print-completion", shell, cwd=tmp_path)
    assert script.returncode == 0, script.stderr
    # The commands under the header's "Install:" line, each of which the README gives too.
    header = script.stdout.split("\n\n", 2)[0 if shell != "zsh" else 1]
    commands = [line.removeprefix("#   ") for line in header.splitlines() if line.startswith("#   ")]
    readme = README.read_text()

    assert f"quenlit --print-completion {shell} > " in "\n".join(commands)
    assert [command for command in commands if command not in readme] == []
    assert "AUTOMATICALLY GENERATED" not in script.stdout
