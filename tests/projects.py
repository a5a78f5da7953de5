"""A project as a user has one: its files, and when asked a git repository holding them and a remote."""

from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import tomlkit
from git_repos import MEMBERS, git, make_remote
from trees import write_files


def make_project(
    root: Path, files: "dict[str, str | bytes]", *, repo: bool = False, commit: bool = True, remote: bool = False
) -> Path:
    """`files` written under `root`; with `repo`, a repository on branch main with them committed
    (unless not `commit`); with `remote`, a bare remote `origin` that main is pushed to and tracks.
    Git must be isolated first (the `new_project` fixture does it)."""
    root.mkdir(parents=True, exist_ok=True)
    write_files(root, files)
    if repo or remote:
        git(root, "init", "--quiet", "--initial-branch=main")
        if commit:
            git(root, "add", "--", *files)
            git(root, "commit", "--quiet", "--message=First")
    if remote:
        make_remote(root)
    return root


def pyproject(
    version: str,
    *,
    name: "str | None" = "app",
    comment: "str | None" = None,
    table: "Mapping[str, object] | None" = None,
    files: "Iterable[str | Mapping[str, object]]" = (),
    extra: str = "",
) -> str:
    """The text of a pyproject.toml at `version`: its [project] table with `name` (none when None)
    and, after the line `comment` (a comment a bump must keep), the version; then [tool.bumpversion]
    with the keys of `table`, when given; an entry [[tool.bumpversion.file]] for each of `files` (a
    file name, or the entry's keys); and last `extra`, as it is."""
    text = "[project]\n" + (f"name = {_toml(name)}\n" if name is not None else "")
    text += (f"# {comment}\n" if comment else "") + f"version = {_toml(version)}\n"
    if table is not None:
        text += "\n[tool.bumpversion]\n" + _toml_keys(table)
    for entry in files:
        text += "\n[[tool.bumpversion.file]]\n" + _toml_keys({"filename": entry} if isinstance(entry, str) else entry)
    return text + extra


def _toml_keys(keys: "Mapping[str, object]") -> str:
    return "".join(f"{key} = {_toml(value)}\n" for key, value in keys.items())


def _toml(value: object) -> str:
    return tomlkit.item(value).as_string()


def listed_pyproject(version: str, listed: "tuple[str, ...]" = ()) -> bytes:
    """A pyproject.toml at `version` that lists each of `listed` with the search `V={current_version}`."""
    entries = [{"filename": name, "search": "V={current_version}", "replace": "V={new_version}"} for name in listed]
    return pyproject(version, comment="kept", files=entries).encode()


def listed_file(version: str, padding: bytes = b"") -> bytes:
    # The version last, so that a file cut short anywhere loses it.
    return padding + f"V={version}\n".encode()


def project_at(version: str, listed: "dict[str, bytes]") -> "dict[str, bytes]":
    """The files of a project at `version`: pyproject.toml and those it lists (name: what comes before
    the version), for `make_project`, or to compare a project's files with."""
    files = {"pyproject.toml": listed_pyproject(version, tuple(listed))}
    files.update((name, listed_file(version, padding)) for name, padding in listed.items())
    return files


APP_INIT = '__version__ = "{version}"\n'
# The README mentions the version twice; only its pin matches the entry's search text.
APP_README = "pip install app=={version}\nWorks with other-lib {version} too.\n"
APP_README_ENTRY = {"search": "app=={current_version}", "replace": "app=={new_version}"}


def app_files(version: str, **options: "Any") -> "dict[str, str | bytes]":
    """A small project at `version` whose configuration lists its package and, by a search text, its
    README; `options` are `pyproject`'s others."""
    return {
        "pyproject.toml": pyproject(
            version,
            comment="kept on purpose",
            files=["src/app/__init__.py", {"filename": "README.md", **APP_README_ENTRY}],
            **options,
        ),
        "src/app/__init__.py": APP_INIT.format(version=version),
        "README.md": APP_README.format(version=version),
    }


UV_WORKSPACE = '[tool.uv.workspace]\nmembers = ["packages/*"]\n'


def workspace_files(members: "dict[str, str]", top: str = UV_WORKSPACE) -> "dict[str, str | bytes]":
    """The files of a workspace, for `make_project`: the top pyproject.toml `top`, and a pyproject.toml
    in each folder of `members` for the project its value names by its first line, "name version";
    the lines after it are added to that project's [project] table."""
    files: "dict[str, str | bytes]" = {"pyproject.toml": top}
    for folder, text in members.items():
        first, _, rest = text.partition("\n")
        name, version = first.split()
        files[f"{folder}/pyproject.toml"] = pyproject(version, name=name, extra=rest)
    return files


def workspace_with_lock(versions: "dict[str, str]", *, core_pin: "str | None" = None) -> "dict[str, bytes]":
    """A uv workspace whose members, packages/NAME, are at `versions`, each listing its package's
    __init__.py, and recorded in the top uv.lock; with `core_pin`, plugin-a depends on core==it."""
    members = {}
    lock = 'version = 1\nrevision = 2\nrequires-python = ">=3.12"\n'
    modules = {}
    for name, version in versions.items():
        module = name.replace("-", "_")
        requirement = f'"core=={core_pin}"' if name == "plugin-a" and core_pin else ""
        members[f"packages/{name}"] = (
            f"{name} {version}\ndependencies = [{requirement}]\n\n"
            f'[[tool.bumpversion.file]]\nfilename = "src/{module}/__init__.py"\n'
        )
        modules[f"packages/{name}/src/{module}/__init__.py"] = f'__version__ = "{version}"\n'
        lock += f'\n[[package]]\nname = "{name}"\nversion = "{version}"\nsource = {{ editable = "packages/{name}" }}\n'
    files = {**workspace_files(members), **modules, "uv.lock": lock}
    return {name: text if isinstance(text, bytes) else text.encode() for name, text in files.items()}


def member_files(members: "dict[str, tuple[str, str]]" = MEMBERS) -> "dict[str, str | bytes]":
    """A workspace's files holding `members` (see `git_repos.MEMBERS`), each a project of its own."""
    return workspace_files({f"packages/{name}": f"{name} {version}" for name, (version, _) in members.items()})
