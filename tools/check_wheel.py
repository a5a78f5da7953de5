"""Checks the wheel in DIST built for the running Python as a user would meet it.

It must hold no C or C++ source, install into a clean virtual environment where no compiler can be
found, import without a warning, and bump a project; then the suite of the sdist in DIST runs
against it.

Usage: python tools/check_wheel.py DIST
"""

import os
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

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


def wheel_for_this_python(dist: Path) -> Path:
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    wheels = sorted(dist.glob(f"quenlit-*-{tag}-{tag}-*.whl"))
    if len(wheels) != 1:
        raise CheckFailed(f"{dist} holds {len(wheels)} wheels for {tag}, not one: {[w.name for w in wheels]}")
    return wheels[0]


def no_sources_inside(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        sources = [name for name in archive.namelist() if name.endswith(SOURCE_SUFFIXES)]
    if sources:
        raise CheckFailed(f"{wheel.name} carries sources: {sources}")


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


def install(wheel: Path, scratch: Path, env: dict[str, str]) -> Path:
    """A clean venv with quenlit taken from the wheels beside `wheel` only, its dependencies from the index."""
    venv = scratch / "venv"
    run(sys.executable, "-m", "venv", venv, env=env)
    python = venv / "bin" / "python"
    find_links = ("--only-binary", "quenlit", "--find-links", str(wheel.parent))
    run(python, "-m", "pip", "install", "--quiet", "--no-index", "--no-deps", *find_links, "quenlit", env=env)
    run(python, "-m", "pip", "install", "--quiet", *find_links, "quenlit[test]", env=env)
    installed = run(python, "-m", "pip", "show", "--files", "quenlit", env=env)
    if f"version_managment{sysconfig.get_config_var('EXT_SUFFIX')}" not in installed:
        raise CheckFailed(f"the installed quenlit has no extension module for this Python:\n{installed}")
    return python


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


def suite_of_the_sdist(dist: Path, python: Path, scratch: Path, env: dict[str, str]) -> None:
    (sdist,) = dist.glob("quenlit-*.tar.gz")
    with tarfile.open(sdist) as archive:
        archive.extractall(scratch / "sdist", filter="data")
    (tree,) = (scratch / "sdist").iterdir()
    run(python, "-m", "pytest", "-q", "-n", "auto", "-m", "not soak and not serial", env=env, cwd=tree)


def main(dist: Path) -> int:
    try:
        wheel = wheel_for_this_python(dist)
        no_sources_inside(wheel)
        with tempfile.TemporaryDirectory(prefix="quenlit-wheel-") as scratch_name:
            scratch = Path(scratch_name)
            env = environment_without_compilers(scratch)
            python = install(wheel, scratch, env)
            bump_a_project(python, scratch, env)
            suite_of_the_sdist(dist, python, scratch, env)
    except CheckFailed as failure:
        print(f"check_wheel: {failure}", file=sys.stderr)
        return 1
    print(f"check_wheel: {wheel.name} ({wheel.stat().st_size:,} bytes) installs without a compiler and bumps")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1])))
