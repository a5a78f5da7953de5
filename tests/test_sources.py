"""The version where the project keeps it: read, bumped, shown and taken back in each of its places."""

import json

import pytest
from commands import run_killed_at, run_quenlit
from git_repos import add_hook, git, repo_state
from skips import needs_strace
from trees import leftovers, snapshot, work_tree
from uv_locks import SINGLE_LOCK

from quenlit.files import RECORD_NAME as RECORD

# Every project lists its README, which the class still rewrites beside the version's own file.
LISTED = '\n[[tool.bumpversion.file]]\nfilename = "README.md"\nsearch = "app=={current_version}"\nreplace = "app=={new_version}"\n'
README = "pip install app==@V@ (not @K@ alone)\n"
DYNAMIC = '[project]\nname = "app"\ndynamic = ["version"]\n'


def backend(name: str) -> str:
    return f'[build-system]\nrequires = ["x"]\nbuild-backend = "{name}"\n\n'


class Source:
    """A project (each file a template: @V@ where a bump sets the version, @K@ where a mention of the
    version before the bump stays), the file holding its version, and how show names it."""

    def __init__(self, kind: str, files: "dict[str, str]", file: str, description: str) -> None:
        self.kind = kind
        self.files = {**files, "README.md": README}
        self.files["pyproject.toml"] += LISTED
        self.file = file
        self.description = description

    def at(self, version: str) -> "dict[str, bytes]":
        return {
            name: text.replace("@V@", version).replace("@K@", "1.2.3").encode() for name, text in self.files.items()
        }


SOURCES = [
    Source(
        "project",
        {"pyproject.toml": '[project]\nname = "app"\nversion = "@V@"  # kept\n'},
        "pyproject.toml",
        "pyproject.toml [project] version",
    ),
    Source(
        "poetry",
        {
            # An entry of the plan's own rewrites the same file, before the version is set.
            "pyproject.toml": backend("poetry.core.masonry.api")
            + "[tool.poetry]\nname = 'app'\nversion = '@V@'  # ours\n# poetry @V@\n"
            + '[[tool.bumpversion.file]]\nfilename = "pyproject.toml"\nsearch = "# poetry {current_version}"\n'
            + 'replace = "# poetry {new_version}"\n'
        },
        "pyproject.toml",
        "pyproject.toml [tool.poetry] version",
    ),
    Source(
        "hatch",
        {
            # The class rewrites the configuration, which then has no project.version to check.
            "pyproject.toml": backend("hatchling.build")
            + DYNAMIC
            + '# released as @V@\n[tool.hatch.version]\npath = "src/app/__init__.py"\n'
            + '[[tool.bumpversion.file]]\nfilename = "./pyproject.toml"\nsearch = "as {current_version}"\n'
            + 'replace = "as {new_version}"\n',
            "src/app/__init__.py": '"""The app, @K@ since."""\nVERSION = "@V@"  # the release\n__all__ = []\n',
        },
        "src/app/__init__.py",
        "src/app/__init__.py __version__ (hatch path)",
    ),
    Source(
        "hatch",
        {
            "pyproject.toml": backend("hatchling.build")
            + DYNAMIC
            + "[tool.hatch.version]\npath = \"app/about.txt\"\npattern = 'release: (?P<version>\\S+)'\n",
            "app/about.txt": "name: app\r\nrelease: @V@\r\n",
        },
        "app/about.txt",
        "app/about.txt (hatch path and pattern)",
    ),
    Source(
        "setuptools",
        {
            "pyproject.toml": backend("setuptools.build_meta")
            + DYNAMIC
            + '[tool.setuptools.dynamic]\nversion = {attr = "app.about.__version__"}\n',
            "src/app/about.py": "# @K@ is the version\n__version__: str = '@V@'\n__version__ = 'later'\n",
        },
        "src/app/about.py",
        "src/app/about.py __version__ (setuptools attr)",
    ),
    Source(
        "setuptools",
        {
            "pyproject.toml": DYNAMIC
            + '[tool.setuptools]\npackage-dir = {"" = "lib"}\n\n'
            + '[tool.setuptools.dynamic]\nversion = {attr = "app.VERSION"}\n',
            "lib/app/__init__.py": "\ufeffVERSION = (\n    '@V@'\n)\n",
        },
        "lib/app/__init__.py",
        "lib/app/__init__.py VERSION (setuptools attr)",
    ),
    Source(
        "setuptools",
        {
            "pyproject.toml": backend("setuptools.build_meta")
            + DYNAMIC
            + '[tool.setuptools.dynamic]\nversion = {file = ["VERSION"]}\n',
            "VERSION": "\n  @V@ \n\n",
        },
        "VERSION",
        "VERSION (setuptools file)",
    ),
    Source(
        "flit",
        {
            "pyproject.toml": backend("flit_core.buildapi") + DYNAMIC.replace('"app"', '"my-app"'),
            "src/my_app.py": '"""My app."""\r\n\r\n__version__ = """@V@"""\r\n',
        },
        "src/my_app.py",
        "src/my_app.py __version__ (flit module)",
    ),
    Source(
        "pdm",
        {
            "pyproject.toml": backend("pdm.backend")
            + DYNAMIC
            + '[tool.pdm.version]\nsource = "file"\npath = "app/__init__.py"\n',
            "app/__init__.py": 'import os\n\n__version__ = "@V@"\n',
        },
        "app/__init__.py",
        "app/__init__.py __version__ (pdm file source)",
    ),
    Source(
        "maturin",
        {
            "pyproject.toml": backend("maturin") + DYNAMIC,
            "Cargo.toml": "[package]\nname = 'app'\nversion = '@V@'   # crate\n\n[dependencies]\n"
            'pyo3 = { version = "0.20", features = ["abi3"] }\n',
        },
        "Cargo.toml",
        "Cargo.toml [package] version (maturin)",
    ),
    Source(
        "meson",
        {
            "pyproject.toml": backend("mesonpy") + DYNAMIC,
            "meson.build": "# version: '0.0'\nproject(\n  'app', 'c',\n  version : '@V@',  # release\n"
            "  default_options: ['version=@K@'],\n)\n",
        },
        "meson.build",
        "meson.build project() version (meson-python)",
    ),
]


def state(repo) -> "tuple[object, object]":
    """The repository's refs and index, and every file outside .git with its modification time."""
    return repo_state(repo), {name: value for name, value in snapshot(repo).items() if not name.startswith(".git")}


def source_id(source: Source) -> str:
    return f"{source.kind}-{source.file}"


@pytest.fixture(params=SOURCES, ids=source_id)
def source(request) -> Source:
    return request.param


def test_each_source_is_read_shown_and_bumped_byte_for_byte_into_the_commit(new_project, source: Source):
    root = new_project(source.at("1.2.3"), repo=True)
    expected = source.at("1.2.4")
    before = state(root)

    shown = run_quenlit("show", "--json", cwd=root)
    named = run_quenlit("show", "--source", cwd=root)
    checked = run_quenlit("check", "--json", cwd=root)
    dry = run_quenlit("patch", "--dry-run", cwd=root)

    assert json.loads(shown.stdout)["source"] == {
        "kind": source.kind,
        "file": source.file,
        "description": source.description,
    }
    assert json.loads(shown.stdout)["current"] == "1.2.3"
    assert named.stdout == source.description + "\n"
    assert json.loads(checked.stdout) == {
        "version": "1.2.3",
        "source": json.loads(shown.stdout)["source"],
        "ok": True,
        "problems": [],
    }
    assert dry.returncode == 0, dry.stderr
    assert f"--- a/{source.file}\n+++ b/{source.file}\n" in dry.stderr
    # The command's output is read as text, so its line endings are all "\n".
    old_lines, new_lines = (source.at(version)[source.file].decode().splitlines() for version in ("1.2.3", "1.2.4"))
    for old, new in zip(old_lines, new_lines, strict=True):
        assert (f"\n-{old}\n" in dry.stderr and f"\n+{new}\n" in dry.stderr) is (old != new), old
    assert state(root) == before

    result = run_quenlit("patch", "--commit", cwd=root)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "1.2.4\n"
    tree = work_tree(root)
    assert {name: tree[name] for name in expected} == expected
    changed = sorted(name for name, data in expected.items() if data != source.at("1.2.3")[name])
    assert git(root, "show", "--name-only", "--format=", "HEAD").splitlines() == changed
    assert git(root, "status", "--porcelain") == ""
    assert run_quenlit("show", cwd=root).stdout == "1.2.4\n"


def test_a_failed_bump_leaves_each_source_as_it_was(new_project, source: Source):
    root = new_project(source.at("1.2.3"), repo=True)
    add_hook(root, "pre-commit", "echo 'not today' >&2\nexit 1\n")
    before = state(root)

    result = run_quenlit("patch", "--commit", cwd=root)

    assert result.returncode == 1
    assert "git commit failed: not today" in result.stderr
    assert state(root) == before


@pytest.mark.parametrize("source", [SOURCES[1], SOURCES[2]], ids=source_id)
def test_the_commit_holds_heads_copy_of_a_source_with_uncommitted_edits(new_project, source: Source):
    root = new_project(source.at("1.2.3"), repo=True)
    path = root / source.file
    path.write_bytes(path.read_bytes() + b"# a draft\n")

    result = run_quenlit("patch", "--commit", "--allow-dirty", cwd=root)

    assert result.returncode == 0, result.stderr
    bumped = source.at("1.2.4")[source.file]
    assert git(root, "show", f"HEAD:{source.file}") == bumped.decode().strip()
    assert path.read_bytes() == bumped + b"# a draft\n"


@needs_strace
@pytest.mark.parametrize("at", [2, 3])
def test_a_bump_killed_between_its_files_is_rolled_back_with_the_versions_own_file(new_project, at: int):
    # The record's rename is the first, then one for each file the bump replaces.
    hatch = SOURCES[2]
    root = new_project(hatch.at("1.2.3"))

    killed = run_killed_at("renameat", at, "patch", cwd=root)
    assert killed.returncode == -9
    assert (root / RECORD).exists()
    again = run_quenlit("patch", cwd=root)

    assert again.returncode == 0, again.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in again.stderr
    assert again.stdout == "1.2.4\n"
    assert {name: (root / name).read_bytes() for name in hatch.files} == hatch.at("1.2.4")
    assert leftovers(root) == []


def test_the_versions_file_may_not_be_a_hard_link_of_a_listed_one(new_project):
    hatch = SOURCES[2]
    files = hatch.at("1.2.3")
    files["pyproject.toml"] += b'\n[[tool.bumpversion.file]]\nfilename = "copied.py"\n'
    root = new_project(files)
    (root / "copied.py").hardlink_to(root / "src/app/__init__.py")
    before = snapshot(root)

    result = run_quenlit("patch", cwd=root)

    assert result.returncode == 1
    assert "(copied.py): the same file as src/app/__init__.py (a hard link)" in result.stderr
    assert snapshot(root) == before


def test_uv_lock_is_kept_in_step_with_a_version_kept_elsewhere(new_project):
    hatch = SOURCES[2]
    files = {**hatch.at("1.2.7"), "uv.lock": SINGLE_LOCK.encode()}
    root = new_project(files)

    result = run_quenlit("patch", cwd=root)

    assert result.returncode == 0, result.stderr
    assert (root / "uv.lock").read_text() == SINGLE_LOCK.replace('"app"\nversion = "1.2.7"', '"app"\nversion = "1.2.8"')
    assert (root / "src/app/__init__.py").read_bytes() == hatch.at("1.2.8")["src/app/__init__.py"]


def test_an_entry_that_lists_the_versions_own_file_sets_it_once(new_project):
    hatch = SOURCES[2]
    files = hatch.at("1.2.3")
    files["pyproject.toml"] += b'\n[[tool.bumpversion.file]]\nfilename = "src/app/__init__.py"\n'
    root = new_project(files)

    result = run_quenlit("minor", cwd=root)

    assert result.returncode == 0, result.stderr
    # The entry's search, the whole version, changes every mention; the version's place is then set already.
    assert (root / "src/app/__init__.py").read_bytes() == files["src/app/__init__.py"].replace(b"1.2.3", b"1.3.0")


COMPUTED_INIT = "VERSION = (1, 2, 3)\n__version__ = get_version(VERSION)\n"
REFUSALS = [
    pytest.param(
        {"pyproject.toml": '[project]\nname = "app"\n\n[tool.ruff]\nline-length = 100\n'},
        "pyproject.toml: no version: quenlit read [project] version, [tool.poetry] version, and [project] dynamic, "
        'which does not list "version" to be read from the build backend\'s file',
        id="no-version",
    ),
    pytest.param(
        {"pyproject.toml": backend("scikit_build_core.build") + DYNAMIC},
        "pyproject.toml: the version is dynamic, set by the build backend 'scikit_build_core.build', which quenlit "
        "does not read; quenlit reads those of hatchling, setuptools, flit, pdm, maturin and meson-python",
        id="other-backend",
    ),
    pytest.param(
        {
            "pyproject.toml": backend("setuptools.build_meta")
            + DYNAMIC
            + '[tool.setuptools.dynamic]\nversion = {attr = "app.__version__"}\n',
            "app/__init__.py": COMPUTED_INIT,
        },
        'app/__init__.py: __version__ is a function call, computed when imported; quenlit needs __version__ = "X.Y.Z" there',
        id="setuptools-call",
    ),
    pytest.param(
        {"pyproject.toml": backend("flit_core.buildapi") + DYNAMIC, "app.py": "__version__ = (1, 2)\n"},
        'app.py: __version__ is a tuple, computed when imported; quenlit needs __version__ = "X.Y.Z" there',
        id="flit-tuple",
    ),
    pytest.param(
        {
            "pyproject.toml": backend("hatchling.build") + DYNAMIC + '[tool.hatch.version]\npath = "app/__init__.py"\n',
            "app/__init__.py": COMPUTED_INIT,
        },
        "app/__init__.py: VERSION is set to '(1, 2, 3)', which hatch computes; quenlit needs VERSION = \"X.Y.Z\" "
        "there, or a [tool.hatch.version] pattern that matches the version",
        id="hatch-computed",
    ),
    pytest.param(
        {
            "pyproject.toml": backend("hatchling.build")
            + DYNAMIC
            + '[tool.hatch.version]\nsource = "code"\npath = "a.py"\n'
        },
        "pyproject.toml: [tool.hatch.version] source 'code' computes the version; quenlit needs the default source, "
        "with a path (and optionally a pattern)",
        id="hatch-code",
    ),
    pytest.param(
        {
            "pyproject.toml": backend("maturin") + DYNAMIC,
            "Cargo.toml": '[package]\nname = "app"\nversion.workspace = true\n',
        },
        "Cargo.toml: [package] version is the workspace's (version.workspace = true); quenlit needs the version "
        "itself there",
        id="maturin-workspace",
    ),
    pytest.param(
        {
            "pyproject.toml": backend("mesonpy") + DYNAMIC,
            "meson.build": "project('app', version: run_command('v.py', check: true).stdout())\n",
        },
        "meson.build: project() version is computed ('run_command'...); quenlit needs version: 'X.Y.Z' in project()",
        id="meson-command",
    ),
    pytest.param(
        {
            "pyproject.toml": backend("pdm.backend")
            + DYNAMIC
            + '[tool.pdm.version]\nsource = "file"\npath = "gone.py"\n'
        },
        "gone.py: file not found, and the version is read from it: gone.py __version__ (pdm file source)",
        id="missing-file",
    ),
]


@pytest.mark.parametrize(("files", "expected"), REFUSALS)
@pytest.mark.parametrize("command", [["patch"], ["show"]])
def test_a_version_quenlit_cannot_set_is_refused_in_one_line(new_project, files, expected: str, command):
    root = new_project({**files, "README.md": "app==1.2.3\n"})
    before = snapshot(root)

    result = run_quenlit(*command, cwd=root)

    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == f"quenlit: error: {expected}"
    assert lines[1:] == (["quenlit: no file was changed"] if command == ["patch"] else [])
    assert snapshot(root) == before


def test_a_versions_file_outside_the_project_is_refused_unless_allowed(new_project, tmp_path):
    (tmp_path / "shared.py").write_text('__version__ = "1.2.3"\n')
    config = backend("pdm.backend") + DYNAMIC + '[tool.pdm.version]\nsource = "file"\npath = "../shared.py"\n'
    root = new_project({"pyproject.toml": config})

    refused = run_quenlit("patch", cwd=root)
    allowed = run_quenlit("patch", "--allow-outside", cwd=root)

    assert refused.returncode == 1
    assert refused.stderr.startswith(f"quenlit: error: {tmp_path / 'shared.py'}: a path that resolves to ")
    assert allowed.returncode == 0, allowed.stderr
    assert (tmp_path / "shared.py").read_text() == '__version__ = "1.2.4"\n'
