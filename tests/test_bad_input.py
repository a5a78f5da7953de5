"""Whatever a user's files or arguments hold, the command ends in one line per problem, never a
traceback, a hang or a message the size of the input; and every problem comes in one run."""

import json
import os
from pathlib import Path

import pytest
from commands import finished, run_quenlit, start_quenlit
from trees import snapshot, write_files

HEAD = '[project]\nname = "app"\nversion = "1.2.7"\n'


def entry(search: str) -> str:
    return HEAD + f"\n[[tool.bumpversion.file]]\nfilename = \"VERSION\"\nsearch = '{search}'\n"


DEEP = 100_000
HUGE_NUMBER = "9" * 4_400

CASES = [
    pytest.param(
        ["patch"], entry("{current_version[x]}"), "search template '{current_version[x]}' is invalid", id="index"
    ),
    pytest.param(["patch"], entry("{current_version.real}"), "has no attribute 'real'", id="attribute"),
    pytest.param(["patch"], entry("{current_version:>9999999999}"), "a width or precision past 1000", id="width"),
    pytest.param(
        ["patch"], entry("{current_version:.{current_version}}"), "cannot hold another field", id="nested-format"
    ),
    pytest.param(["show"], "tool = 5\n", "no version string in the [project] table", id="show-tool-number"),
    pytest.param(["show"], "x = " + "[" * DEEP + "]" * DEEP + "\n", "nested too deeply", id="show-deep"),
    pytest.param(["patch"], "x = " + "[" * DEEP + "]" * DEEP + "\n", "nested more than 100 levels", id="bump-deep"),
    pytest.param(["patch"], HEAD + f"x = {HUGE_NUMBER}\n", "not valid TOML: Invalid number", id="integer-limit"),
    pytest.param(["show"], HEAD + f"x = {HUGE_NUMBER}\n", "a number of more than", id="show-integer-limit"),
    pytest.param(
        ["patch"], HEAD.replace("1.2.7", f"1.2.{HUGE_NUMBER}"), "has a number of more than", id="long-release"
    ),
    pytest.param(["2.0.0"], HEAD.replace("1.2.7", f"1.2.{HUGE_NUMBER}"), "cannot be compared", id="long-current"),
    pytest.param(
        ["show", "patch"], HEAD.replace("1.2.7", f"1.2.{HUGE_NUMBER}"), "has a number of more than", id="show-long"
    ),
]


@pytest.mark.parametrize(("args", "config", "expected"), CASES)
def test_bad_input_is_one_short_line_and_changes_nothing(new_project, args, config, expected) -> None:
    project = new_project({"pyproject.toml": config, "VERSION": "1.2.7\n"})
    before = snapshot(project)

    result = run_quenlit(*args, cwd=project)

    assert result.returncode == 1
    errors = [line for line in result.stderr.splitlines() if line.startswith("quenlit: error: ")]
    assert len(errors) == 1 and expected in errors[0], result.stderr[-2000:]
    assert "Traceback" not in result.stderr
    assert all(len(line) < 300 for line in result.stderr.splitlines())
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
        "from quenlit.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    for verbose in (False, True):
        [(status, _, stderr)] = finished(
            [start_quenlit("patch", *(["-v"] if verbose else []), cwd=project, via=("-c", script))]
        )
        assert status == 1
        assert "quenlit: internal error: ZeroDivisionError: a fault of ours" in stderr.splitlines()
        assert ("Traceback (most recent call last)" in stderr) is verbose


def hostile_record(folder: str, name: str, backup: str) -> str:
    entry = {"folder": folder, "name": name, "temporary": f".{name}.quenlit-0123456789ab.tmp", "backup": backup}
    return json.dumps({"files": [{**entry, "old": [1, 2], "new": [3, 4]}], "then": []}) + "\n"


@pytest.mark.parametrize(
    ("record", "expected"),
    [
        # The file itself as its own backup: a recovery that trusted it would delete the file.
        (lambda root: hostile_record(str(root), "VERSION", "VERSION"), "names files as no bump of quenlit does"),
        (lambda root: hostile_record(str(root), "../x", ".../x.quenlit-0123456789ab.bak"), "names files as no bump"),
        (lambda root: hostile_record("/etc", "hostname", ".hostname.quenlit-0123456789ab.bak"), "outside the project"),
        # A sibling whose name starts like the project's is outside it all the same.
        (
            lambda root: hostile_record(f"{root}2", "VERSION", ".VERSION.quenlit-0123456789ab.bak"),
            "outside the project",
        ),
        # Folders by their real paths only: `..` could lead anywhere past a check of the prefix.
        (
            lambda root: hostile_record(f"{root}/../{root.name}", "VERSION", ".VERSION.quenlit-0123456789ab.bak"),
            "names files as no bump",
        ),
        (lambda root: hostile_record(".", "VERSION", ".VERSION.quenlit-0123456789ab.bak"), "names files as no bump"),
        (
            lambda root: hostile_record(str(root), "VERSION", ".VERSION.quenlit-0123456789ab.tmp"),
            "names files as no bump",
        ),
        (lambda root: "[1, 2]\n", "names files as no bump of quenlit does"),
    ],
    ids=["own-backup", "parent", "outside", "sibling", "dot-dot", "relative", "temporary-as-backup", "not-a-table"],
)
def test_a_record_the_repository_brings_is_never_acted_on(new_project, record, expected: str) -> None:
    project = new_project({"pyproject.toml": HEAD, "VERSION": "1.2.7\n"})
    write_files(project, {".quenlit-bump.record": record(project)})
    before = snapshot(project)

    result = run_quenlit("patch", cwd=project)

    assert result.returncode == 1
    assert expected in result.stderr.splitlines()[0], result.stderr
    assert snapshot(project) == before
