"""Whatever a user's files or arguments hold, the command ends in one line per problem, never a
traceback, a hang or a message the size of the input; and every problem comes in one run."""

import json
import os
import shlex
import sys
from pathlib import Path

import pytest
from commands import QUENLIT, run_python, run_quenlit
from git_repos import add_hook
from projects import app_files, pyproject
from trees import snapshot

HEAD = pyproject("1.2.7")


def entry(search: str) -> str:
    return HEAD + f"\n[[tool.bumpversion.file]]\nfilename = \"VERSION\"\nsearch = '{search}'\n"


DEEP = 100_000
HUGE_NUMBER = "9" * 4_400
DEEP_PATH = "/".join(["a"] * 3000)


def listing(**keys: object) -> str:
    """A configuration with one entry of `keys`, each value written as TOML reads it."""
    return (
        HEAD
        + "\n[[tool.bumpversion.file]]\n"
        + "".join(f"{key} = {json.dumps(value)}\n" for key, value in keys.items())
    )


def bad_config(args: "list[str]", config: str, expected: str, id: str):
    return pytest.param({"pyproject.toml": config, "VERSION": "1.2.7\n"}, args, expected, id=id)


# Configurations built to break a reader: fields of any shape, nesting, numbers past every limit.
HOSTILE_CONFIGS = [
    bad_config(
        ["patch"], entry("{current_version[x]}"), "search template '{current_version[x]}' is invalid", id="index"
    ),
    bad_config(["patch"], entry("{current_version.real}"), "has no attribute 'real'", id="attribute"),
    bad_config(["patch"], entry("{current_version:>9999999999}"), "a width or precision past 1000", id="width"),
    bad_config(
        ["patch"], entry("{current_version:.{current_version}}"), "cannot hold another field", id="nested-format"
    ),
    bad_config(["show"], "tool = 5\n", "no version: quenlit read [project] version", id="show-tool-number"),
    bad_config(["show"], "x = " + "[" * DEEP + "]" * DEEP + "\n", "nested too deeply", id="show-deep"),
    bad_config(["patch"], "x = " + "[" * DEEP + "]" * DEEP + "\n", "nested too deeply", id="bump-deep"),
    bad_config(["patch"], HEAD + f"x = {HUGE_NUMBER}\n", "a number of more than", id="integer-limit"),
    bad_config(["show"], HEAD + f"x = {HUGE_NUMBER}\n", "a number of more than", id="show-integer-limit"),
    bad_config(["patch"], HEAD.replace("1.2.7", f"1.2.{HUGE_NUMBER}"), "has a number of more than", id="long-release"),
    bad_config(["2.0.0"], HEAD.replace("1.2.7", f"1.2.{HUGE_NUMBER}"), "cannot be compared", id="long-current"),
    bad_config(
        ["show", "patch"], HEAD.replace("1.2.7", f"1.2.{HUGE_NUMBER}"), "has a number of more than", id="show-long"
    ),
    # Names and expressions past what the system or the matching engine takes.
    bad_config(["patch"], listing(glob="a\0/*"), "the glob holds a NUL byte", id="glob-nul"),
    bad_config(["patch"], listing(filename=DEEP_PATH), "resolves to a path of more than 200 folders", id="deep-name"),
    bad_config(
        ["patch"],
        listing(filename=DEEP_PATH, regex=True),
        "resolves to a path of more than 200 folders",
        id="deep-name-of-an-expression",
    ),
    bad_config(["patch"], listing(glob=DEEP_PATH + "*"), "the glob has more than 200 components", id="deep-glob"),
    bad_config(
        ["patch"],
        listing(filename="VERSION", regex=True, search="a{{4294967296}}"),
        "'a{{4294967296}}' does not compile: the repetition number is too large",
        id="huge-repetition",
    ),
    bad_config(
        ["patch"],
        listing(filename="VERSION", regex=True, search="(a)", replace="\\g<" + "x" * 100_000 + ">"),
        "is not a valid template: unknown group name 'xxxx",
        id="long-group-name",
    ),
    bad_config(
        ["patch"],
        listing(filename="VERSION", regex=True, search="(" * 2000 + "{current_version}" + ")" * 2000),
        "does not compile: its groups nest too deeply",
        id="nested-groups",
    ),
]

# What a user gets wrong in their project or on the command line.
USER_ERRORS = [
    pytest.param({}, ["minor", "--config", "pyproject.toml"], "No such file or directory", id="no-pyproject"),
    pytest.param({}, ["minor"], "no pyproject.toml in", id="none-found-upwards"),
    pytest.param({"pyproject.toml": "[project\nversion ="}, ["minor"], "not valid TOML", id="bad-toml"),
    pytest.param(
        {"pyproject.toml": b'[project]\nversion = "1.2.7"\n# \xff\n'}, ["minor"], "UTF-8", id="pyproject-not-utf8"
    ),
    pytest.param(
        {"pyproject.toml": b'[project]\nversion = "1.2.7"\n# \xff\n'},
        ["show"],
        "pyproject.toml: not valid UTF-8",
        id="show-pyproject-not-utf8",
    ),
    pytest.param({"pyproject.toml": "[tool.x]\na = 1\n"}, ["minor"], "no version", id="no-project-table"),
    pytest.param({"pyproject.toml": '[project]\ndynamic = ["version"]\n'}, ["minor"], "dynamic", id="dynamic-version"),
    pytest.param({"pyproject.toml": '[project]\nversion = "one.two"\n'}, ["minor"], "one.two", id="unparsable-version"),
    pytest.param(
        {"pyproject.toml": '[project]\nversion = "one.two"\n'}, ["show", "minor"], "one.two", id="show-unparsable"
    ),
    pytest.param(
        {"pyproject.toml": '[project]\nversion = "1.2.7+build.5"\n'},
        ["show", "--json"],
        "pyproject.toml: Invalid version: '1.2.7+build.5' has a local version label (+build.5)",
        id="show-json-local-label",
    ),
    pytest.param(
        {"pyproject.toml": '[project]\nversion = "1.2.7"\n'},
        ["2.0+local"],
        "new version: Invalid version: '2.0+local' has a local version label",
        id="local-label-given",
    ),
    # Bumps that go nowhere or backwards.
    pytest.param(
        app_files("1.0.0rc1"),
        ["alpha"],
        "1.0.0a1 is not greater than the current version 1.0.0rc1",
        id="alpha-after-rc",
    ),
    pytest.param(app_files("1.2.7"), ["rc"], "'quenlit minor rc' gives 1.3.0rc1", id="rc-of-a-release"),
    pytest.param(app_files("1.2.7"), ["1.2.6"], "1.2.6 is not greater", id="older"),
    pytest.param(app_files("1.2.7"), ["--new-version", "1.2.7"], "1.2.7 is not greater", id="the-same"),
    pytest.param(app_files("1.2.7"), ["release"], "1.2.7 is a final release already", id="release-of-a-final"),
    pytest.param(
        app_files("1.2.7.post1"), ["release"], "1.2.7.post1 is a final release already", id="release-of-a-post"
    ),
    pytest.param(app_files("1.2.7"), ["calendar"], "'1.2.7' does not begin with a date", id="calendar-of-no-date"),
    pytest.param(
        app_files("1.2.7+ubuntu1"), ["patch"], "'1.2.7+ubuntu1' has a local version label", id="local-current"
    ),
    # The problem comes first, in the README's words, with what the user wrote as they wrote it.
    bad_config(
        ["patch"], listing(filname="VERSION"), "entry 1: unknown key 'filname'; did you mean 'filename'?", id="misspelt"
    ),
    bad_config(
        ["check"],
        listing(filename="VERSION", regex=True, search="v(\\d+"),
        r"entry 1 (VERSION): the expression 'v(\d+' does not compile",
        id="expression-as-written",
    ),
    bad_config(
        ["patch"], listing(glob="docs/*.md"), "(glob docs/*.md): no file matches 'docs/*.md'", id="glob-matches-none"
    ),
    # No bump reads such a current version, so none is offered instead.
    pytest.param(
        app_files("1.2.7+ubuntu1"),
        ["1.2.7rc1"],
        "1.2.7rc1 is not greater than the current version 1.2.7+ubuntu1; --allow-downgrade takes it as it is",
        id="pre-release-after-a-local-label",
    ),
]


@pytest.mark.parametrize(("files", "args", "expected"), USER_ERRORS + HOSTILE_CONFIGS)
def test_user_error_is_one_short_line_exit_1_and_changes_nothing(
    new_project, files: "dict[str, str | bytes]", args: "list[str]", expected: str
) -> None:
    project = new_project(files)
    before = snapshot(project)

    result = run_quenlit(*args, cwd=project)

    assert result.returncode == 1, result.stderr[-2000:]
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    assert all(len(line) < 300 for line in result.stderr.splitlines()), result.stderr[-2000:]
    problem, *rest = result.stderr.splitlines()
    assert problem.startswith("quenlit: error: ") and expected in problem
    assert rest == ([] if args[0] in ("show", "check") else ["quenlit: no file was changed"])
    assert snapshot(project) == before


FAILING_CHECK = [sys.executable, *QUENLIT, "check", "--config", "elsewhere.toml"]


@pytest.mark.parametrize("hook", ["git", "before_commit"])
def test_a_hooks_quenlit_error_is_relayed_without_a_second_prefix(new_project, hook: str) -> None:
    commands = f"before_commit = {json.dumps([FAILING_CHECK])}\n" if hook == "before_commit" else ""
    project = new_project({"pyproject.toml": HEAD + f"\n[tool.bumpversion]\ncommit = true\n{commands}"}, repo=True)
    if hook == "git":
        add_hook(project, "pre-commit", f"exec {shlex.join(FAILING_CHECK)}\n")
    before = (project / "pyproject.toml").read_bytes()

    result = run_quenlit("patch", cwd=project)

    assert result.returncode == 1
    relayed = [line for line in result.stderr.splitlines() if "elsewhere.toml: No such file" in line]
    assert relayed == [relayed[0]] and relayed[0].startswith("quenlit: error: "), result.stderr
    assert relayed[0].count("quenlit:") == 1, relayed[0]
    assert result.stderr.endswith("quenlit: no file was changed\n")
    assert (project / "pyproject.toml").read_bytes() == before


LINKED = 'filename = "a.txt"\n\n[[tool.bumpversion.file]]\nfilename = "b.txt"\n'


@pytest.mark.parametrize(
    ("entries", "target", "expected"),
    [
        (LINKED, "a.txt", "entry 2 (b.txt): the same file as a.txt (a hard link)"),
        ('glob = "*.txt"\n', "a.txt", "entry 1 (glob *.txt): the same file as a.txt (a hard link)"),
        ('filename = "b.txt"\n', "pyproject.toml", "entry 1 (b.txt): the same file as pyproject.toml (a hard link)"),
    ],
    ids=["two-entries", "one-glob", "the-configuration"],
)
@pytest.mark.parametrize("command", [["patch"], ["check"]])
def test_two_names_of_one_file_are_refused_in_one_line(new_project, entries, target, expected, command) -> None:
    project = new_project({"pyproject.toml": HEAD + "\n[[tool.bumpversion.file]]\n" + entries, "a.txt": "1.2.7\n"})
    os.link(project / target, project / "b.txt")
    before = snapshot(project)

    result = run_quenlit(*command, cwd=project)

    assert result.returncode == 1
    [problem] = [line for line in result.stderr.splitlines() if line.startswith("quenlit: error: ")]
    assert problem.startswith(f"quenlit: error: pyproject.toml: [[tool.bumpversion.file]] {expected}: a bump writes")
    assert snapshot(project) == before


@pytest.fixture(params=["fifo", "device", "folder"])
def not_a_file(request, tmp_path: Path) -> Path:
    path = tmp_path / "config.toml"
    if request.param == "fifo":
        os.mkfifo(path)
        return path
    if request.param == "device":
        return Path("/dev/zero")
    path.mkdir()
    return path


@pytest.mark.parametrize("args", [["patch"], ["show"], ["patch", "--dry-run"]])
def test_a_configuration_that_is_no_regular_file_is_refused_without_reading(
    tmp_path: Path, not_a_file: Path, args
) -> None:
    # A FIFO would hang a read, and /dev/zero fill the memory.
    result = run_quenlit(*args, "--config", str(not_a_file), cwd=tmp_path, timeout=30)

    assert result.returncode == 1
    assert "not a regular file" in result.stderr.splitlines()[0], result.stderr
    assert "Traceback" not in result.stderr


def test_a_huge_configuration_is_refused_before_it_is_parsed(new_project) -> None:
    project = new_project({"pyproject.toml": HEAD + "#" * (17 << 20) + "\n"})

    for args in (["patch"], ["show"]):
        result = run_quenlit(*args, cwd=project)
        assert result.returncode == 1
        assert "larger than 16 MiB" in result.stderr, result.stderr


def test_every_problem_comes_in_one_run_git_settings_included(new_project) -> None:
    config = (
        HEAD
        + '[tool.bumpversion]\ntag_name = "v{version}"\nmessage = "{new_version:>99999}"\n'
        + '\n[[tool.bumpversion.file]]\nfilename = "missing.txt"\n'
        + "\n[[tool.bumpversion.file]]\nfilename = \"VERSION\"\nsearch = '{current_version[x]}'\n"
    )
    repo = new_project({"pyproject.toml": config, "VERSION": "1.2.7\n"}, repo=True)

    result = run_quenlit("patch", "--commit", "--tag", cwd=repo)

    errors = [line.removeprefix("quenlit: error: ") for line in result.stderr.splitlines() if "error:" in line]
    assert result.returncode == 1
    assert len(errors) == 4, errors
    assert "entry 2 (VERSION): search template" in errors[0]
    assert "entry 1 (missing.txt): file not found" in errors[1]
    assert errors[2].startswith("message '{new_version:>99999}': a width or precision past 1000")
    assert errors[3].startswith("tag_name 'v{version}': unknown field {version}")


def test_an_unexpected_fault_is_one_line_naming_it_and_v_adds_the_traceback(new_project) -> None:
    project = new_project({"pyproject.toml": HEAD})
    # A fault of ours, stood in for by a class whose bump raises what no input can cause.
    script = (
        "import sys, quenlit.version_managment as m\n"
        "class Broken(m.VersionManager):\n"
        "    def bump_version(self, *args):\n"
        "        raise ZeroDivisionError('a fault of ours')\n"
        "m.VersionManager = Broken\n"
        "from quenlit.command.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    for verbose in (False, True):
        result = run_python("-c", script, "patch", *(["-v"] if verbose else []), cwd=project)
        assert result.returncode == 1
        assert "quenlit: internal error: ZeroDivisionError: a fault of ours" in result.stderr.splitlines()
        assert ("Traceback (most recent call last)" in result.stderr) is verbose
