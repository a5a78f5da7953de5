"""Checks the wheels in DIST as a user of the running Python would meet them.

No wheel may hold a C or C++ source, and each holds the manual page. The one pip picks for this Python must install into a clean
virtual environment where no compiler can be found, import without a warning, and bump a project;
then the suite of the sdist in DIST runs against it, as `make test` runs it.

Usage: python tools/check_wheel.py DIST
"""

import json
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

# The line that closes each of pytest's runs, as -q writes it: "958 passed, 3 skipped in 41.20s".
SUMMARY = re.compile(r"\d+ \w+(, \d+ \w+)* in [\d.]+s( \(.*\))?")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp")
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++", "cmake", "ninja")
PYPROJECT = """\
[project]
name = "app"
version = "1.2.7"

[[tool.bumpversion.file]]
filename = "src/app/__init__.py"
"""


class CheckFailed(Exception):
    pass


def run(*command: str | Path, env: dict[str, str], cwd: Path | None = None) -> str:
    result = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise CheckFailed(f"{' '.join(map(str, command))} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result.stdout


def check_contents(dist: Path) -> None:
    wheels = sorted(dist.glob("quenlit-*.whl"))
    if not wheels:
        raise CheckFailed(f"{dist} holds no wheel")
    for wheel in wheels:
        with zipfile.ZipFile(wheel) as archive:
            names = archive.namelist()
        sources = [name for name in names if name.endswith(SOURCE_SUFFIXES)]
        if sources:
            raise CheckFailed(f"{wheel.name} carries sources: {sources}")
        if not any(name.endswith(".data/data/share/man/man1/quenlit.1") for name in names):
            raise CheckFailed(f"{wheel.name} holds no manual page (share/man/man1/quenlit.1)")


def environment_without_compilers(scratch: Path) -> dict[str, str]:
    """Every compiler and build tool on PATH answers with failure, and CC and CXX name `false`."""
    hidden = scratch / "no-compilers"
    hidden.mkdir()
    false = next(Path(folder) / "false" for folder in ("/usr/bin", "/bin") if (Path(folder) / "false").exists())
    for name in COMPILERS:
        (hidden / name).symlink_to(false)
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHON", "VIRTUAL_ENV"))}
    env |= {"PATH": f"{hidden}{os.pathsep}{env['PATH']}", "CC": str(false), "CXX": str(false)}
    for name in COMPILERS:
        if subprocess.run([name, "--version"], env=env, capture_output=True).returncode == 0:
            raise CheckFailed(f"{name} still works with compilers hidden")
    return env


def install(dist: Path, scratch: Path, env: dict[str, str]) -> tuple[Path, Path]:
    """A clean venv with quenlit from a wheel in `dist` only, and its dependencies from the index.

    Returns the venv's Python and the wheel pip picked."""
    venv = scratch / "venv"
    run(sys.executable, "-m", "venv", venv, env=env)
    python = venv / "bin" / "python"
    report = scratch / "install.json"
    find_links = ("--only-binary", "quenlit", "--find-links", str(dist))
    run(
        python,
        "-m",
        "pip",
        "install",
        "--quiet",
        "--no-index",
        "--no-deps",
        "--report",
        report,
        *find_links,
        "quenlit",
        env=env,
    )
    (picked,) = json.loads(report.read_text())["install"]
    wheel = dist / Path(picked["download_info"]["url"]).name
    if wheel.suffix != ".whl":
        raise CheckFailed(f"pip picked {wheel.name} rather than a wheel")
    run(python, "-m", "pip", "install", "--quiet", *find_links, "quenlit[test]", env=env)
    installed = run(python, "-m", "pip", "show", "--files", "quenlit", env=env)
    if f"version_managment{sysconfig.get_config_var('EXT_SUFFIX')}" not in installed:
        raise CheckFailed(f"the installed quenlit has no extension module for this Python:\n{installed}")
    return python, wheel


def bump_a_project(python: Path, scratch: Path, env: dict[str, str]) -> None:
    project = scratch / "project"
    (project / "src" / "app").mkdir(parents=True)
    (project / "pyproject.toml").write_text(PYPROJECT)
    (project / "src" / "app" / "__init__.py").write_text('__version__ = "1.2.7"\n')
    run(python, "-W", "error", "-c", "import quenlit.version_managment", env=env, cwd=project)
    printed = run(python.parent / "quenlit", "minor", env=env, cwd=project)
    written = (project / "src" / "app" / "__init__.py").read_text()
    if printed != "1.3.0\n" or 'version = "1.3.0"' not in (project / "pyproject.toml").read_text():
        raise CheckFailed(f"the bump printed {printed!r} and left pyproject.toml at another version")
    if written != '__version__ = "1.3.0"\n':
        raise CheckFailed(f"the bump left the listed file as {written!r}")


def suite_of_the_sdist(dist: Path, python: Path, scratch: Path, env: dict[str, str]) -> str:
    (sdist,) = dist.glob("quenlit-*.tar.gz")
    with tarfile.open(sdist) as archive:
        archive.extractall(scratch / "sdist", filter="data")
    (tree,) = (scratch / "sdist").iterdir()
    printed = run(python, tree / "tools" / "suite.py", "-q", env=env, cwd=tree)
    return "; ".join(line for line in printed.splitlines() if SUMMARY.fullmatch(line))


def main(dist: Path) -> int:
    try:
        check_contents(dist)
        with tempfile.TemporaryDirectory(prefix="quenlit-wheel-") as scratch_name:
            scratch = Path(scratch_name)
            env = environment_without_compilers(scratch)
            python, wheel = install(dist, scratch, env)
            bump_a_project(python, scratch, env)
            suite = suite_of_the_sdist(dist, python, scratch, env)
    except CheckFailed as failure:
        print(f"check_wheel: {failure}", file=sys.stderr)
        return 1
    print(f"check_wheel: {wheel.name} ({wheel.stat().st_size:,} bytes) installs without a compiler and bumps")
    print(f"check_wheel: the sdist's suite against it: {suite}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1])))
