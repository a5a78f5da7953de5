"""The command as a user meets it: bump types, explicit versions, show, the guard, usage errors."""

import json
import os
import subprocess
import sys
import tomllib
from importlib.metadata import version as installed_version
from pathlib import Path

import pytest
from commands import run_python, run_quenlit
from git_repos import git
from projects import APP_INIT, APP_README, app_files, pyproject
from trees import snapshot, write_files

import quenlit

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def assert_bumped(root: Path, old: str, new: str) -> None:
    pyproject = (root / "pyproject.toml").read_text(encoding="utf-8")
    assert f'version = "{new}"' in pyproject
    assert "# kept on purpose" in pyproject
    assert (root / "src/app/__init__.py").read_text(encoding="utf-8") == APP_INIT.format(version=new)
    # The custom search text leaves the other mention of the old version alone.
    assert (root / "README.md").read_text(encoding="utf-8") == APP_README.format(version=old).replace(
        f"app=={old}", f"app=={new}"
    )


@pytest.fixture
def project(new_project) -> Path:
    return new_project(app_files("1.2.7"))


@pytest.mark.parametrize(
    ("current", "args", "new"),
    [
        ("1.2.7", ["minor"], "1.3.0"),
        ("1.2.7", ["major"], "2.0.0"),
        ("1.2.7b1", ["beta"], "1.2.7b2"),
        ("1.2.7rc2", ["release"], "1.2.7"),
        ("1.2.7", ["minor", "rc"], "1.3.0rc1"),
        ("1.2.7", ["patch", "alpha"], "1.2.8a1"),
        ("1.2.7", ["2.0.0"], "2.0.0"),
        ("1.2.7", ["V2.0.0-RC.1"], "2.0.0rc1"),
        ("1.2.7", ["--new-version", "3.0.0rc2"], "3.0.0rc2"),
        # The file's own spelling is what the listed files hold; the bump writes the normal form.
        ("1.2.7-RC.1", ["rc"], "1.2.7rc2"),
        # Taken as it is, though it sorts before the current version.
        ("1.2.7", ["rc", "--allow-downgrade"], "1.2.7rc1"),
        # Versions beyond the class's rules, and the types it does not know.
        ("1.15.0.dev0", ["patch"], "1.15.1"),
        ("1.15.0.dev0", ["dev"], "1.15.0.dev1"),
        ("1.15.0rc1.dev2", ["release"], "1.15.0"),
        ("3.1.1.dev", ["minor", "dev"], "3.2.0.dev1"),
        ("0.30", ["patch"], "0.30.1"),
        ("1.2.7", ["post"], "1.2.7.post1"),
        ("2024.11.0", ["calendar", "--date", "2025-07-01"], "2025.7.0"),
        ("1.2.7", ["1!2.0"], "1!2.0"),
    ],
)
def test_bump_prints_only_the_new_version_and_rewrites_files(new_project, current: str, args: list[str], new: str):
    project = new_project(app_files(current))

    result = run_quenlit(*args, cwd=project)

    assert result.returncode == 0, result.stderr
    assert result.stdout == new + "\n"
    assert f"INFO: Version bumped from {current} to {new}" in result.stderr.splitlines()
    assert_bumped(project, current, new)


def test_a_bump_of_quenlit_itself_moves_its_changelog_heading(new_project):
    source = Path(__file__).resolve().parent.parent
    with open(source / "pyproject.toml", "rb") as file:
        config = tomllib.load(file)
    listed = [entry["filename"] for entry in config["tool"]["bumpversion"]["file"]]
    assert "CHANGELOG.md" in listed
    copy = new_project({name: (source / name).read_bytes() for name in ["pyproject.toml", *listed]}, name="quenlit")
    changelog = (source / "CHANGELOG.md").read_text(encoding="utf-8")
    current = config["project"]["version"]
    new = run_quenlit("show", "major", cwd=copy).stdout.strip()

    result = run_quenlit("major", cwd=copy)

    assert result.returncode == 0, result.stderr
    # What was unreleased is now the new version's; the running list starts empty again.
    assert (copy / "CHANGELOG.md").read_text(encoding="utf-8") == changelog.replace(
        "## [Unreleased]\n", f"## [Unreleased]\n\n## [{new}]\n", 1
    )
    assert changelog.count("## [Unreleased]") == 1
    assert f'__version__ = "{new}"' in (copy / "src/quenlit/__init__.py").read_text(encoding="utf-8")
    assert f"INFO: Version bumped from {current} to {new}" in result.stderr.splitlines()


def test_console_command_and_version_flag_agree_with_the_package(project: Path):
    command = Path(sys.executable).with_name("quenlit")

    result = subprocess.run([command, "--version"], capture_output=True, text=True, cwd=project)

    assert result.returncode == 0, result.stderr
    assert result.stdout == f"quenlit {installed_version('quenlit')}\n"
    assert quenlit.__version__ == installed_version("quenlit")


@pytest.mark.parametrize(
    ("args", "output"),
    [
        (["show"], "1.2.7rc1"),
        (["show", "minor"], "1.3.0"),
        (["show", "rc"], "1.2.7rc2"),
        (["show", "release"], "1.2.7"),
        (["show", "major", "beta"], "2.0.0b1"),
    ],
)
def test_show_prints_a_version_and_writes_nothing(new_project, args: list[str], output: str):
    project = new_project(app_files("1.2.7rc1"))
    before = snapshot(project)

    result = run_quenlit(*args, cwd=project)

    assert (result.returncode, result.stdout, result.stderr) == (0, output + "\n", "")
    assert snapshot(project) == before


def test_show_json_gives_every_bump(project: Path):
    result = run_quenlit("show", "--json", cwd=project)

    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "current": "1.2.7",
        "source": {"kind": "project", "file": "pyproject.toml", "description": "pyproject.toml [project] version"},
        "major": "2.0.0",
        "minor": "1.3.0",
        "patch": "1.2.8",
        "alpha": None,
        "beta": None,
        "rc": None,
        "release": None,
        "dev": None,
        "post": "1.2.7.post1",
        "calendar": None,
        "refused": {
            **{
                name: f"1.2.7{tag}1 is not greater than the current version 1.2.7; for a {kind} of the next release, "
                f"combine the bumps: 'quenlit major {name}' gives 2.0.0{tag}1, 'quenlit minor {name}' gives 1.3.0{tag}1, "
                f"'quenlit patch {name}' gives 1.2.8{tag}1; --allow-downgrade takes it as it is"
                for name, tag, kind in (
                    ("alpha", "a", "pre-release"),
                    ("beta", "b", "pre-release"),
                    ("rc", "rc", "pre-release"),
                    ("dev", ".dev", "development release"),
                )
            },
            "release": "pyproject.toml: 1.2.7 is a final release already; 'release' finishes a pre-release or a "
            "development release, such as 1.2.3rc1 or 1.2.3.dev1",
            "calendar": "pyproject.toml: '1.2.7' does not begin with a date; 'calendar' reads YYYY.MM, YYYY.MM.DD.N "
            "(four parts or more), YYYYMMDD or YY.M, such as 2024.11.0 or 20241115.0",
        },
    }


@pytest.mark.parametrize(
    ("args", "absent"),
    [
        # Each command's own module, and the words' parser, load only on its path.
        (
            ["--version"],
            {
                "argparse",
                "tomlkit",
                "quenlit.version_managment",
                "quenlit.command.arguments",
                "quenlit.command.streams",
            },
        ),
        (
            ["show"],
            {
                "tomlkit",
                "quenlit.version_managment",
                "shutil",
                "quenlit.command.colour",
                "quenlit.project.sources",
                "quenlit.project.workspace",
                "quenlit.command.check_report",
                "quenlit.command.bump_output",
            },
        ),
        (["show", "minor"], {"tomlkit", "packaging", "quenlit.transaction"}),
        (
            ["minor", "--dry-run"],
            {
                *("signal", "quenlit.git.runner", "shutil", "quenlit.command.colour", "shtab", "glob"),
                *("quenlit.command.show", "quenlit.command.check_report"),
            },
        ),
        (
            ["minor"],
            {
                *(
                    "difflib",
                    "quenlit.git.runner",
                    "shutil",
                    "quenlit.project.globs",
                    "quenlit.project.expressions",
                    "quenlit.project.sources",
                ),
                "quenlit.project.workspace",
            },
        ),
        (
            ["check"],
            {
                "difflib",
                "signal",
                "packaging",
                "shutil",
                "quenlit.command.colour",
                "shtab",
                "json",
                "quenlit.project.sources",
                "quenlit.command.show",
                "quenlit.command.bump_output",
            },
        ),
    ],
)
def test_light_paths_import_only_what_they_use(project: Path, args: list[str], absent: set[str]):
    # What the interpreter's own pathlib brings is not ours to leave out (3.13's imports glob).
    code = (
        "import sys, pathlib; theirs = set(sys.modules); from quenlit.command.cli import main; "
        f"main({args!r}); print(sorted(set({sorted(absent)!r}) & (set(sys.modules) - theirs)))"
    )

    result = run_python("-c", code, cwd=project)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "[]"


def test_running_git_loads_no_layer_of_git_above_the_runner():
    # A path that only asks git a question (the record's folder, the tags' versions) pays for nothing more.
    code = (
        "import sys, quenlit.git.runner; print(sorted(name for name in sys.modules if name.startswith('quenlit.git')))"
    )

    result = run_python("-c", code)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["['quenlit.git', 'quenlit.git.runner']"]


def run_with_stdout(stdout: str, *args: str, cwd: Path) -> "subprocess.CompletedProcess[str]":
    """The command with its stdout on /dev/full ("full") or closed ("closed")."""
    return run_redirected(">/dev/full" if stdout == "full" else ">&-", *args, cwd=cwd)


def run_redirected(redirect: str, *args: str, cwd: Path) -> "subprocess.CompletedProcess[str]":
    shell = ["sh", "-c", f'exec "$@" {redirect}', "sh", sys.executable, "-m", "quenlit", *args]
    # Buffered, as a user's stdout is: what stays in the buffer is written again at exit.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    return subprocess.run(shell, cwd=cwd, capture_output=True, text=True, timeout=60, check=False, env=env)


def test_a_closed_stderr_loses_the_messages_and_nothing_else(new_project):
    # A hook is given the command's stderr as its own.
    hook = ["sh", "-c", "echo talk >&2"]
    repo = new_project(app_files("1.2.7", table={"commit": True, "before_commit": [hook]}), repo=True)

    result = run_redirected("2>&-", "patch", cwd=repo)

    assert (result.returncode, result.stdout, result.stderr) == (0, "1.2.8\n", "")
    assert git(repo, "log", "-1", "--format=%s") == "Bump version: 1.2.7 → 1.2.8"
    assert git(repo, "status", "--porcelain") == ""


@pytest.mark.parametrize("stdout", ["full", "closed"])
def test_a_release_whose_version_cannot_be_printed_stands_and_says_so(project: Path, stdout: str):
    result = run_with_stdout(stdout, "patch", cwd=project)

    assert result.returncode == 0, result.stderr
    last = result.stderr.splitlines()[-1]
    assert last.startswith("quenlit: released 1.2.8; stdout: cannot be written, so nothing was printed on it: ")
    assert_bumped(project, "1.2.7", "1.2.8")
    # A retry is refused as a bump that would go nowhere, instead of releasing again.
    again = run_with_stdout(stdout, "--new-version", "1.2.8", cwd=project)
    assert again.returncode == 1


@pytest.mark.parametrize("args", [["show"], ["show", "--json"], ["check", "--json"], ["patch", "--dry-run"]])
@pytest.mark.parametrize("stdout", ["full", "closed"])
def test_data_that_cannot_be_printed_is_one_error_line(project: Path, stdout: str, args: list[str]):
    before = snapshot(project)

    result = run_with_stdout(stdout, *args, cwd=project)

    assert result.returncode == 1
    errors = [line for line in result.stderr.splitlines() if "error" in line]
    assert errors == [errors[0]] and errors[0].startswith("quenlit: error: stdout: cannot be written"), result.stderr
    assert "Traceback" not in result.stderr
    assert snapshot(project) == before


def test_windows_is_turned_away_in_one_line_before_any_import(project: Path):
    # Run as if on Windows: nothing past the check may be imported, so nothing can fail to.
    before = snapshot(project)
    code = (
        "import sys; sys.platform = 'win32'; before = set(sys.modules); from quenlit.command.cli import main; "
        "status = main(['minor']); print(status, sorted(set(sys.modules) - before - {'quenlit', 'quenlit.command', 'quenlit.command.cli'}))"
    )

    result = run_python("-c", code, cwd=project)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1 []\n"
    assert result.stderr == "quenlit: error: Windows is not supported yet; use Linux, macOS or WSL\n"
    assert snapshot(project) == before


@pytest.mark.parametrize(
    ("folder", "config"),
    [
        pytest.param("app/src/app", [], id="found-from-a-subfolder"),
        pytest.param("elsewhere", ["--config", "../app/pyproject.toml"], id="relative-option"),
        pytest.param("elsewhere", ["--config", "{root}/app/pyproject.toml"], id="absolute-option"),
    ],
)
def test_listed_files_are_resolved_against_the_configurations_folder(project: Path, folder: str, config: list[str]):
    root = project.parent
    working = root / folder
    # A decoy that a bump resolved against the working folder would rewrite, and a folder that
    # has the configuration's name on the way up.
    write_files(working, {"README.md": APP_README.format(version="1.2.7")})
    (project / "src" / "pyproject.toml").mkdir()

    result = run_quenlit("patch", *(arg.format(root=root) for arg in config), cwd=working)

    assert result.returncode == 0, result.stderr
    assert_bumped(project, "1.2.7", "1.2.8")
    assert (working / "README.md").read_text(encoding="utf-8") == APP_README.format(version="1.2.7")


def test_keys_that_mean_nothing_are_named_in_a_warning_with_the_key_meant(new_project):
    keys = 'commit_message = "Release"\nsign-tags = false\ntagname = "v1"\nverbose = true\n'
    project = new_project({"pyproject.toml": pyproject("1.2.7", name=None, extra=f"\n[tool.bumpversion]\n{keys}")})

    result = run_quenlit("patch", cwd=project)

    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if line.startswith("WARNING")]
    assert warnings == [
        "WARNING: pyproject.toml: [tool.bumpversion] commit_message is not read by quenlit; did you mean 'message'?",
        "WARNING: pyproject.toml: [tool.bumpversion] sign-tags is not read by quenlit; did you mean 'sign_tags'?",
        "WARNING: pyproject.toml: [tool.bumpversion] tagname is not read by quenlit; did you mean 'tag_name'?",
        "WARNING: pyproject.toml: [tool.bumpversion] verbose is not read by quenlit",
    ]


@pytest.mark.parametrize(
    ("flags", "levels"),
    [
        ([], ["WARNING", "INFO"]),
        (["-q"], ["WARNING"]),
        # The lock taken and the record written come first, as they happen.
        (["-v"], ["DEBUG", "DEBUG", "WARNING", "DEBUG", "INFO"]),
    ],
)
def test_verbosity_selects_log_levels_each_printed_once(new_project, flags: list[str], levels: list[str]):
    # A missing file gives a warning when skipping is allowed; a replacement that changes nothing, a debug record.
    project = new_project(
        {
            "pyproject.toml": pyproject(
                "1.2.7", name=None, files=["missing.txt", {"filename": "VERSION", "search": "1.2", "replace": "1.2"}]
            ),
            "VERSION": "1.2.7\n",
        }
    )

    result = run_quenlit("patch", "--skip-missing", *flags, cwd=project)

    assert result.returncode == 0, result.stderr
    assert [line.split(":", 1)[0] for line in result.stderr.splitlines()] == levels


@pytest.mark.parametrize(
    ("args", "shown"),
    [
        (["micro"], "usage: quenlit"),
        (["Minor"], "usage: quenlit"),
        ([], "usage: quenlit"),
        (["rc", "minor"], "usage: quenlit"),
        (["minor", "alpha", "beta"], "usage: quenlit"),
        (["2.0.0", "rc"], "usage: quenlit"),
        (["2.0.0", "--new-version", "3.0.0"], "usage: quenlit"),
        (["minor", "-q", "-v"], "usage: quenlit"),
        (["show", "micro"], "usage: quenlit"),
        (["show", "minor", "--json"], "usage: quenlit"),
        (["dev", "rc"], "can be followed by"),
        (["release", "dev"], "can be followed by"),
        (["calendar", "--date", "2025-02-30"], "'2025-02-30' is not a date written YYYY-MM-DD"),
        (["calendar", "--date", "20250201"], "is not a date written YYYY-MM-DD"),
        (["minor", "--date", "2025-02-01"], "--date is the date of a calendar bump"),
        (["2.0.0", "--date", "2025-02-01"], "--date is the date of a calendar bump"),
        (["show", "patch", "--date", "2025-02-01"], "--date is the date of a calendar bump"),
        (["check", "--bogus"], "usage: quenlit check"),
        (["check", "minor"], "usage: quenlit check"),
        (["check", "--color=sometimes"], "usage: quenlit check"),
        (["--print-completion", "fish"], "invalid choice: 'fish'"),
    ],
)
def test_usage_error_exits_2(project: Path, args: list[str], shown: str):
    before = snapshot(project)

    result = run_quenlit(*args, cwd=project)

    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: quenlit" in result.stderr
    assert shown in result.stderr
    assert "Traceback" not in result.stderr
    assert snapshot(project) == before


@pytest.mark.parametrize("command", [[], ["show"], ["check"]], ids=["bump", "show", "check"])
def test_each_help_ends_with_three_examples_that_work(new_project, command: "list[str]"):
    files = {**app_files("1.2.3"), "packages/core/pyproject.toml": pyproject("0.1.0", name="core")}
    # A workspace too, whose members are the top project and core.
    files["pyproject.toml"] += '\n[tool.uv.workspace]\nmembers = ["packages/*"]\n'
    root = new_project(files, repo=True, remote=True)

    shown = run_quenlit(*command, "--help", cwd=root)
    listed = shown.stdout.partition("\nexamples:\n")[2].splitlines()
    examples = [line.split()[1:] for line in listed if line.startswith("  quenlit ") or line == "  quenlit"]

    assert shown.returncode == 0
    assert len(examples) == 3, shown.stdout
    for words in examples:
        assert words[: len(command)] == command
        # A bump's example is tried as its dry run, which checks everything the bump would.
        ran = run_quenlit(*words, *([] if command else ["--dry-run"]), cwd=root)
        assert ran.returncode == 0, (words, ran.stderr)


def test_demo_shows_a_diff_of_the_bumped_copy():
    sample = DEMO.parent / "sample-project"
    before = snapshot(sample)

    result = run_python(str(DEMO), timeout=120)

    assert result.returncode == 0, result.stdout + result.stderr
    assert "\n    1.3.0\n" in result.stdout
    for diff_line in ['-version = "1.2.7"', '+version = "1.3.0"', "+    pip install sample-app==1.3.0"]:
        assert f"\n{diff_line}\n" in result.stdout
    assert "+++ b/docs/conf.py" in result.stdout
    assert snapshot(sample) == before


RELEASE_ON = pyproject("1.2.3", table={"commit": True, "tag": True, "push": True, "sign_tags": True})


@pytest.mark.parametrize(
    ("args", "steps"),
    [
        pytest.param(["--no-sign"], ["commit", "tag", "push"], id="no-sign"),
        pytest.param(["--no-sign", "--no-push"], ["commit", "tag"], id="no-push"),
        pytest.param(["--no-sign", "--no-push", "--no-tag"], ["commit"], id="no-tag"),
    ],
)
def test_each_no_option_overrides_the_configurations_true(new_project, args: "list[str]", steps: "list[str]"):
    # No signing key exists here, so a signature still asked for would fail the checks.
    root = new_project({"pyproject.toml": RELEASE_ON}, remote=True)

    result = run_quenlit("patch", "--dry-run", *args, cwd=root)

    assert result.returncode == 0, result.stderr
    planned = [line.split()[3:] for line in result.stderr.splitlines() if line.startswith("would run: git ")]
    assert [next(word for word in command if not word.startswith("-")) for command in planned] == steps
    assert not any("--sign" in command for command in planned)
