import subprocess
import sys
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

PYPROJECT = """\
[project]
name = "app"
# kept on purpose
version = "1.2.7"

[[tool.bumpversion.file]]
filename = "src/app/__init__.py"

[[tool.bumpversion.file]]
filename = "README.md"
search = "app=={current_version}"
replace = "app=={new_version}"
"""

INIT = '__version__ = "1.2.7"\n'
README = "pip install app==1.2.7\nWorks with other-lib 1.2.7 too.\n"


def run_quenlit(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quenlit", *args], cwd=cwd, capture_output=True, text=True, encoding="utf-8"
    )


def write_files(root: Path, files: dict[str, str | bytes]) -> None:
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content, encoding="utf-8")


def snapshot(root: Path) -> dict[str, tuple[bytes, int]]:
    return {
        str(path.relative_to(root)): (path.read_bytes(), path.stat().st_mtime_ns)
        for path in root.rglob("*")
        if path.is_file()
    }


@pytest.fixture
def project(tmp_path: Path) -> Path:
    write_files(tmp_path, {"pyproject.toml": PYPROJECT, "src/app/__init__.py": INIT, "README.md": README})
    return tmp_path


@pytest.mark.parametrize(
    ("args", "new_version"),
    [
        (["minor"], "1.3.0"),
        (["major"], "2.0.0"),
        (["beta"], "1.2.7b1"),
        (["patch", "--new-version", "3.0.0rc2"], "3.0.0rc2"),
    ],
)
def test_bump_prints_only_the_new_version_and_rewrites_files(project: Path, args: list[str], new_version: str) -> None:
    result = run_quenlit(*args, cwd=project)

    assert result.returncode == 0, result.stderr
    assert result.stdout == new_version + "\n"
    assert f"INFO: Version bumped from 1.2.7 to {new_version}" in result.stderr.splitlines()
    pyproject = (project / "pyproject.toml").read_text(encoding="utf-8")
    assert f'version = "{new_version}"' in pyproject
    assert "# kept on purpose" in pyproject
    assert (project / "src/app/__init__.py").read_text(encoding="utf-8") == f'__version__ = "{new_version}"\n'
    # The custom search text leaves the other 1.2.7 alone.
    assert (project / "README.md").read_text(encoding="utf-8") == README.replace("app==1.2.7", f"app=={new_version}")


def test_dry_run_prints_the_version_and_touches_nothing(project: Path) -> None:
    before = snapshot(project)

    result = run_quenlit("minor", "--dry-run", cwd=project)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.3.0\n"
    assert "Dry run" in result.stderr
    assert snapshot(project) == before


@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
def test_config_resolves_listed_files_against_its_own_folder(project: Path, absolute: bool) -> None:
    elsewhere = project / "elsewhere"
    # A decoy that a bump resolved against the working directory would rewrite.
    write_files(elsewhere, {"README.md": README})
    config = project / "pyproject.toml"

    result = run_quenlit("patch", "--config", str(config) if absolute else "../pyproject.toml", cwd=elsewhere)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.2.8\n"
    assert 'version = "1.2.8"' in config.read_text(encoding="utf-8")
    assert (project / "src/app/__init__.py").read_text(encoding="utf-8") == '__version__ = "1.2.8"\n'
    assert (elsewhere / "README.md").read_text(encoding="utf-8") == README


@pytest.mark.parametrize(
    ("flags", "levels"),
    [
        ([], ["WARNING", "INFO"]),
        (["-q"], ["WARNING"]),
        (["-v"], ["WARNING", "DEBUG", "INFO"]),
    ],
)
def test_verbosity_selects_log_levels_each_printed_once(tmp_path: Path, flags: list[str], levels: list[str]) -> None:
    # A missing file gives a warning; re-setting the same version gives a debug record.
    write_files(
        tmp_path,
        {
            "pyproject.toml": '[project]\nversion = "1.2.7"\n\n'
            '[[tool.bumpversion.file]]\nfilename = "missing.txt"\n\n'
            '[[tool.bumpversion.file]]\nfilename = "VERSION"\n',
            "VERSION": "1.2.7\n",
        },
    )

    result = run_quenlit("patch", "--new-version", "1.2.7", *flags, cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.2.7\n"
    assert [line.split(":", 1)[0] for line in result.stderr.splitlines()] == levels


NOT_UTF8 = b"\xff\xfe not text 1.2.7\n"
LISTS_DATA_BIN = '[project]\nversion = "1.2.7"\n\n[[tool.bumpversion.file]]\nfilename = "data.bin"\n'


@pytest.mark.parametrize(
    ("files", "config", "expected"),
    [
        pytest.param({}, "pyproject.toml", "No such file or directory", id="no-pyproject"),
        pytest.param({}, "no/such/folder/pyproject.toml", "No such file or directory", id="no-config-folder"),
        pytest.param({"pyproject.toml": "[project\nversion ="}, "pyproject.toml", "invalid TOML", id="bad-toml"),
        pytest.param(
            {"pyproject.toml": b'[project]\nversion = "1.2.7"\n# \xff\n'}, "pyproject.toml", "UTF-8", id="pyproject-not-utf8"
        ),
        pytest.param({"pyproject.toml": '[tool.x]\na = 1\n'}, "pyproject.toml", "no version", id="no-project-table"),
        pytest.param({"pyproject.toml": '[project]\nname = "a"\n'}, "pyproject.toml", "no version", id="no-version"),
        pytest.param(
            {"pyproject.toml": '[project]\nversion = "one.two"\n'}, "pyproject.toml", "one.two", id="unparsable-version"
        ),
        pytest.param(
            {"pyproject.toml": LISTS_DATA_BIN, "data.bin": NOT_UTF8}, "pyproject.toml", "UTF-8", id="listed-not-utf8"
        ),
        pytest.param(
            {"pyproject.toml": LISTS_DATA_BIN, "data.bin/inside": ""}, "pyproject.toml", "data.bin", id="listed-is-folder"
        ),
        pytest.param(
            {"pyproject.toml": '[project]\nversion = "1.2.7"\n[[tool.bumpversion.file]]\nfilename = "a.txt"\n'
             'search = "{new_version}"\n', "a.txt": "1.2.7\n"},
            "pyproject.toml", "'new_version'", id="template-with-a-foreign-field",
        ),
        pytest.param(
            {"pyproject.toml": '[project]\nversion = "1.2.7"\n[[tool.bumpversion.file]]\nfilename = "a.txt"\n'
             'replace = "{new_version"\n', "a.txt": "1.2.7\n"},
            "pyproject.toml", "template", id="template-with-a-stray-brace",
        ),
    ],
)
def test_user_error_is_one_line_and_exit_1(tmp_path: Path, files: dict, config: str, expected: str) -> None:
    write_files(tmp_path, files)

    result = run_quenlit("minor", "--config", config, cwd=tmp_path)

    assert result.returncode == 1
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    [line] = result.stderr.splitlines()
    assert line.startswith("quenlit: error: ")
    assert expected in line


@pytest.mark.parametrize("args", [["micro"], ["Minor"], [], ["minor", "-q", "-v"]])
def test_usage_error_exits_2(project: Path, args: list[str]) -> None:
    before = snapshot(project)

    result = run_quenlit(*args, cwd=project)

    assert result.returncode == 2
    assert result.stdout == ""
    assert "usage: quenlit" in result.stderr
    assert "Traceback" not in result.stderr
    assert snapshot(project) == before


def test_new_version_that_no_bump_could_read_is_refused(project: Path) -> None:
    before = snapshot(project)

    result = run_quenlit("minor", "--new-version", "2.0", cwd=project)

    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == ["quenlit: error: --new-version: Invalid version: '2.0'"]
    assert snapshot(project) == before


def test_demo_shows_a_diff_of_the_bumped_copy() -> None:
    sample = DEMO.parent / "sample-project"
    before = snapshot(sample)

    result = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, encoding="utf-8")

    assert result.returncode == 0, result.stdout + result.stderr
    assert "\n    1.3.0\n" in result.stdout
    for diff_line in ['-version = "1.2.7"', '+version = "1.3.0"', "+    pip install sample-app==1.3.0"]:
        assert f"\n{diff_line}\n" in result.stdout
    assert "+++ b/docs/conf.py" in result.stdout
    assert snapshot(sample) == before
