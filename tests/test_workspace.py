"""A workspace: its members found from the top pyproject.toml, chosen by name, all, or changed since
their tags, and read by show and check."""

import json
from pathlib import Path

import pytest
from commands import run_python, run_quenlit
from git_repos import GitLog, git
from projects import UV_WORKSPACE, pyproject, workspace_files
from trees import snapshot, write_files

from quenlit.errors import BumpError
from quenlit.project import workspace

THREE = {"packages/core": "core 1.2.3", "packages/plugin-a": "Plugin_A 2.0.0", "packages/plugin-b": "plugin.b 0.4.0"}
PROJECTS = '[tool.bumpversion]\nprojects = ["libs/*", "tools/cli"]\n'


@pytest.mark.parametrize(
    ("files", "members"),
    [
        pytest.param(
            {**workspace_files(THREE), "packages/notes/README.md": "no project here\n"},
            [("core", "packages/core"), ("plugin-a", "packages/plugin-a"), ("plugin-b", "packages/plugin-b")],
            id="uv-glob-normalised-names-folder-without-pyproject-skipped",
        ),
        pytest.param(
            workspace_files(THREE, '[tool.uv.workspace]\nmembers = ["packages/*"]\nexclude = ["packages/plugin-*"]\n'),
            [("core", "packages/core")],
            id="uv-exclude",
        ),
        pytest.param(
            workspace_files(
                {"libs/a": "a 1.0", "libs/b": "b 1.0", "tools/cli": "cli 0.1", "tools/other": "x 1"}, PROJECTS
            ),
            [("a", "libs/a"), ("b", "libs/b"), ("cli", "tools/cli")],
            id="projects-without-uv",
        ),
        pytest.param(
            workspace_files({"packages/core": "core 1.2.3"}, pyproject("3.0", name="Suite", extra=UV_WORKSPACE)),
            [("suite", "."), ("core", "packages/core")],
            id="top-is-a-member",
        ),
        pytest.param(
            workspace_files(
                {"packages/core": "core 1.2.3"},
                '[project]\nname = "Suite"\nversion = "3.0"\n\n[tool.uv.workspace]\nmembers = [".", "packages/*/"]\n',
            ),
            [("suite", "."), ("core", "packages/core")],
            id="top-listed-by-its-glob-and-globs-ending-in-a-slash",
        ),
        pytest.param(
            {
                "pyproject.toml": UV_WORKSPACE,
                "packages/old/pyproject.toml": '[tool.poetry]\nname = "Old.Style"\nversion = "0.9"\n',
            },
            [("old-style", "packages/old")],
            id="poetry-name",
        ),
    ],
)
def test_members_are_found_from_the_top_declaration(new_project, files, members):
    root = new_project(files, name="repo", repo=True)

    found = workspace.find(str(root / "packages"))  # a folder below the top, no member's

    assert found is not None and found.top == str(root / "pyproject.toml")
    assert [(member.name, str(Path(member.folder).relative_to(root))) for member in found.members] == members
    assert all(member.config_path == f"{member.folder}/pyproject.toml" for member in found.members)
    assert found.update_pins == "exact"


@pytest.mark.parametrize(
    ("files", "problem"),
    [
        pytest.param(
            workspace_files({"packages/a": "core 1.0", "packages/b": "Core 2.0"}),
            "packages/b/pyproject.toml: the name 'core' is packages/a/pyproject.toml's too; members need names of their own",
            id="duplicate-names",
        ),
        pytest.param(
            {**workspace_files(THREE), "packages/core/pyproject.toml": pyproject("1.0", name=None)},
            "packages/core/pyproject.toml: a workspace member needs a name: set [project] name",
            id="missing-name",
        ),
        pytest.param(
            {**workspace_files(THREE), "packages/core/pyproject.toml": '[project]\nname = ""\n'},
            "packages/core/pyproject.toml: [project] name must be a non-empty string",
            id="empty-name",
        ),
        pytest.param(
            {**workspace_files(THREE), "packages/core/pyproject.toml": "[tool.poetry]\nname = 3\n"},
            "packages/core/pyproject.toml: [tool.poetry] name must be a non-empty string",
            id="poetry-name-not-a-string",
        ),
        pytest.param(
            {**workspace_files(THREE), "packages/core/pyproject.toml": "[project\n"},
            "packages/core/pyproject.toml: not valid TOML: ",
            id="member-not-toml",
        ),
        pytest.param(
            workspace_files(THREE, '[tool.uv.workspace]\nmembers = "packages/*"\n'),
            'pyproject.toml: [tool.uv.workspace] members must be a list of globs, such as ["packages/*"]',
            id="members-not-a-list",
        ),
        pytest.param(
            workspace_files(THREE, '[tool.uv.workspace]\nmembers = ["packages/*"]\nexclude = [""]\n'),
            'pyproject.toml: [tool.uv.workspace] exclude must be a list of globs, such as ["packages/*"]',
            id="empty-exclude",
        ),
        pytest.param(
            workspace_files(THREE, "[tool.uv]\nworkspace = 3\n"),
            "pyproject.toml: [tool.uv.workspace] must be a table",
            id="workspace-not-a-table",
        ),
        pytest.param(
            workspace_files(THREE, '[tool.uv.workspace]\nmembers = ["../elsewhere/*"]\n'),
            "pyproject.toml: [tool.uv.workspace] members: '../elsewhere/*' must name folders inside the top folder, "
            "relative to it",
            id="glob-outside-the-top",
        ),
        pytest.param(
            workspace_files(THREE, "[tool.bumpversion]\nprojects = [1]\n"),
            'pyproject.toml: [tool.bumpversion] projects must be a list of globs, such as ["packages/*"]',
            id="projects-not-globs",
        ),
        pytest.param(
            workspace_files(THREE, UV_WORKSPACE + '[tool.bumpversion]\nupdate_pins = "all"\n'),
            "pyproject.toml: [tool.bumpversion] update_pins must be 'exact' or 'lower-bounds'",
            id="update-pins-unknown",
        ),
        pytest.param(
            workspace_files(THREE, UV_WORKSPACE + '[tool.bumpversion]\nprojects = ["packages/*"]\n'),
            "pyproject.toml: members are declared twice, by [tool.uv.workspace] and by projects; keep one",
            id="declared-twice",
        ),
        pytest.param(
            workspace_files(THREE, "[tool.uv.workspace\n"),
            "pyproject.toml: not valid TOML: ",
            id="top-not-toml",
        ),
    ],
)
def test_a_malformed_workspace_is_one_line_naming_the_file(new_project, monkeypatch, files, problem):
    root = new_project(files, name="repo", repo=True)
    monkeypatch.chdir(root)

    with pytest.raises(BumpError) as raised:
        workspace.find(str(root / "packages"))

    [line] = raised.value.problems
    assert line.startswith(problem) if problem.endswith(": ") else line == problem


def test_the_command_tells_a_malformed_workspace_in_one_line(new_project):
    root = new_project(workspace_files({"packages/a": "core 1.0", "packages/b": "core 2.0"}), name="repo", repo=True)

    result = run_quenlit("show", "--all", cwd=root / "packages/a")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"quenlit: error: {root}/packages/b/pyproject.toml: the name 'core' is pyproject.toml's too; "
        "members need names of their own\n"
    )


def test_without_a_repository_the_highest_declaring_pyproject_is_the_top(tmp_path):
    files = workspace_files({"outer/inner": "inner 1.0", "outer/inner/deeper/x": "x 1.0"})
    # The folder in between declares members too, but one above it does as well.
    files["outer/inner/pyproject.toml"] = pyproject("1.0", name="inner", extra=PROJECTS)
    files["pyproject.toml"] = '[tool.bumpversion]\nprojects = ["outer/*"]\n'
    write_files(tmp_path, files)

    found = workspace.find(str(tmp_path / "outer/inner/deeper/x"))

    assert found is not None and found.top == str(tmp_path / "pyproject.toml")
    assert [member.name for member in found.members] == ["inner"]


@pytest.mark.parametrize(
    ("files", "looked_for"),
    [
        pytest.param(
            {"packages/core/pyproject.toml": ""},
            "there is no pyproject.toml at the repository's top",
            id="no-top-file",
        ),
        pytest.param(
            {"pyproject.toml": pyproject("1.0"), "packages/core/pyproject.toml": ""},
            "pyproject.toml, at the repository's top, declares no [tool.uv.workspace] members, "
            "or projects under [tool.bumpversion]",
            id="top-declares-nothing",
        ),
    ],
)
def test_the_options_outside_a_workspace_are_one_line_naming_the_top_file(new_project, files, looked_for):
    root = new_project(files, name="repo", repo=True)

    results = [run_quenlit(*args, cwd=root) for args in (["show", "--all"], ["check", "--changed"], ["patch", "--all"])]

    assert workspace.find(str(root / "packages/core")) is None
    for result in results:
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr.splitlines()[0] == f"quenlit: error: {root} is not in a workspace: {looked_for}"


def test_the_options_outside_any_repository_or_workspace(tmp_path):
    write_files(tmp_path, {"app/pyproject.toml": pyproject("1.0")})

    result = run_quenlit("show", "--project", "app", cwd=tmp_path / "app")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"quenlit: error: {tmp_path}/app is not in a workspace: no pyproject.toml there or above declares "
        "[tool.uv.workspace] members, or projects under [tool.bumpversion]\n"
    )


# --- choosing -------------------------------------------------------------------------------------


@pytest.fixture
def three(new_project) -> Path:
    files = workspace_files(THREE)
    files["packages/plugin-a/src/plugin_a/__init__.py"] = ""
    return new_project(files, name="repo", repo=True)


@pytest.mark.parametrize(
    ("args", "stdout"),
    [
        (["--all"], "core 1.2.3\nplugin-a 2.0.0\nplugin-b 0.4.0\n"),
        (["--project", "PLUGIN.B", "--project", "core", "--project", "plugin_b"], "core 1.2.3\nplugin-b 0.4.0\n"),
        (["minor", "--all"], "core 1.3.0\nplugin-a 2.1.0\nplugin-b 0.5.0\n"),
    ],
)
def test_show_chooses_members_from_any_folder_in_member_order(three: Path, args, stdout):
    result = run_quenlit("show", *args, cwd=three / "packages/plugin-a/src/plugin_a")

    assert (result.returncode, result.stdout, result.stderr) == (0, stdout, "")


def test_the_member_holding_a_folder_is_the_deepest(new_project):
    root = new_project(
        workspace_files({"packages/core": "core 1.0"}, pyproject("1.0", name="suite", extra=UV_WORKSPACE)),
        name="repo",
        repo=True,
    )
    found = workspace.find(str(root))
    assert found is not None

    # A sibling whose name begins with a member's is not inside it.
    paths = ("packages/core/src", "packages/core", "packages/core-docs", "packages", "")
    holders = [found.containing(str(root / path)) for path in paths]

    assert [member.name if member else None for member in holders] == ["core", "core", "suite", "suite", "suite"]
    assert found.containing(str(root.parent)) is None
    assert found.member("Core") is found.members[1]
    assert found.member("other") is None


def test_an_unknown_name_lists_the_members(three: Path):
    result = run_quenlit("check", "--project", "core", "--project", "plugin-c", cwd=three / "packages/core")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"quenlit: error: {three}/pyproject.toml: no member named 'plugin-c'; its members are core, plugin-a, plugin-b\n"
    )


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["show", "--all", "--project", "core"], "--all chooses every member; give no --project with it"),
        (["check", "--all", "--changed"], "--all chooses every member; give no --changed with it"),
        (
            ["patch", "--all", "--config", "pyproject.toml"],
            "--config names one project; give no --project, --all or --changed with it",
        ),
        (
            ["show", "--all", "--all-types"],
            "--all-types shows one project; give no --project, --all or --changed with it",
        ),
        (
            ["show", "--changed", "--source"],
            "--source shows one project; give no --project, --all or --changed with it",
        ),
    ],
)
def test_usage_errors_of_the_member_options(three: Path, args, message):
    before = snapshot(three)

    result = run_quenlit(*args, cwd=three)

    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1].endswith(f" error: {message}")
    assert snapshot(three) == before


def test_show_json_gives_each_members_show_json_and_its_name(three: Path):
    result = run_quenlit("show", "--all", "--json", cwd=three)
    alone = [
        json.loads(run_quenlit("show", "--json", "--config", f"packages/{folder}/pyproject.toml", cwd=three).stdout)
        for folder in ("core", "plugin-a", "plugin-b")
    ]

    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [
        {"name": name, **document} for name, document in zip(["core", "plugin-a", "plugin-b"], alone, strict=True)
    ]
    assert list(json.loads(result.stdout)[0])[:2] == ["name", "current"]
    assert alone[0]["minor"] == "1.3.0"


def test_show_of_members_tells_every_unreadable_one_and_prints_nothing(three: Path):
    write_files(three, {"packages/core/pyproject.toml": pyproject("one", name="core")})
    (three / "packages/plugin-b/pyproject.toml").write_text('[project]\nname = "plugin-b"\ndynamic = ["version"]\n')

    result = run_quenlit("show", "minor", "--all", cwd=three)

    assert (result.returncode, result.stdout) == (1, "")
    errors = result.stderr.splitlines()
    assert len(errors) == 2 and errors[0].startswith("quenlit: error: packages/core/pyproject.toml: ")
    assert errors[1].startswith("quenlit: error: packages/plugin-b/pyproject.toml")


def test_show_of_every_member_starts_no_git_and_imports_only_what_show_does(three: Path, monkeypatch):
    log = GitLog(monkeypatch, three.parent)
    absent = {
        "tomlkit",
        "packaging",
        "quenlit.version_managment",
        "quenlit.git",
        "quenlit.project.sources",
        "quenlit.transaction",
    }
    code = (
        "import sys, pathlib; theirs = set(sys.modules); from quenlit.command.cli import main; "
        f"main(['show', '--all']); print(sorted(set({sorted(absent)!r}) & (set(sys.modules) - theirs)))"
    )

    result = run_python("-c", code, cwd=three / "packages/core")

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["core 1.2.3", "plugin-a 2.0.0", "plugin-b 0.4.0", "[]"]
    assert log.runs() == []


# --- changed since the tag ------------------------------------------------------------------------


@pytest.fixture
def tagged(new_project) -> Path:
    """A committed workspace whose top is a member too; every member tagged at its version but plugin-b."""
    files = workspace_files(THREE, pyproject("0.1.0", name="suite", extra=UV_WORKSPACE))
    # plugin-a lists a file outside its folder, and a glob of others.
    files["packages/plugin-a/pyproject.toml"] += '\n[[tool.bumpversion.file]]\nfilename = "../../docs/plugin-a.md"\n'
    files["packages/plugin-a/pyproject.toml"] += '\n[[tool.bumpversion.file]]\nglob = "../../docs/guides/*.md"\n'
    files["docs/plugin-a.md"] = "plugin-a 2.0.0\n"
    files["docs/guides/plugin-a.md"] = "plugin-a 2.0.0\n"
    files["docs/other.md"] = "\n"
    root = new_project(files, name="repo", repo=True)
    for tag in ("suite-v0.1.0", "core-v1.2.3", "plugin-a-v2.0.0"):
        git(root, "tag", tag)
    return root


def commit(root: Path, files: "dict[str, str]") -> None:
    write_files(root, files)
    git(root, "add", "--", *files)
    git(root, "commit", "--quiet", "--message=Change")


@pytest.mark.parametrize(
    ("change", "changed"),
    [
        pytest.param({}, ["plugin-b"], id="nothing-since-the-tags"),
        pytest.param({"packages/core/core.py": "x = 1\n"}, ["core", "plugin-b"], id="inside-a-members-folder"),
        pytest.param(
            {"docs/plugin-a.md": "plugin-a 2.0.0, now documented\n"},
            ["suite", "plugin-a", "plugin-b"],
            id="a-listed-file",
        ),
        pytest.param(
            {"docs/guides/plugin-a.md": "plugin-a 2.0.0, now a guide\n"},
            ["suite", "plugin-a", "plugin-b"],
            id="a-file-of-a-listed-glob",
        ),
        pytest.param({"docs/other.md": "more\n"}, ["suite", "plugin-b"], id="the-top-folder-alone"),
    ],
)
def test_changed_members_are_those_with_commits_since_their_tag(tagged: Path, monkeypatch, change, changed):
    if change:
        commit(tagged, change)
    log = GitLog(monkeypatch, tagged.parent)

    result = run_quenlit("show", "--changed", cwd=tagged / "docs")
    named = run_quenlit("show", "--changed", "--project", "core", "--project", "plugin-a", cwd=tagged)

    versions = {"suite": "0.1.0", "core": "1.2.3", "plugin-a": "2.0.0", "plugin-b": "0.4.0"}
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "".join(f"{name} {versions[name]}\n" for name in versions if name in changed)
    assert named.stdout == "".join(f"{name} {versions[name]}\n" for name in ("core", "plugin-a") if name in changed)
    # One listing of the tags and one history a member, the two runs together.
    assert len(log.runs()) == (1 + 4) + (1 + 2)


def test_changed_reads_the_tag_name_of_the_top_table(tagged: Path):
    top = (tagged / "pyproject.toml").read_text() + '[tool.bumpversion]\ntag_name = "{name}@{current_version}"\n'
    commit(tagged, {"pyproject.toml": top})
    git(tagged, "tag", "core@1.2.3")

    result = run_quenlit("show", "--changed", cwd=tagged)

    # The top's own commit changes it; core's tag of the new form is at HEAD.
    assert (result.returncode, result.stdout, result.stderr) == (0, "suite 0.1.0\nplugin-a 2.0.0\nplugin-b 0.4.0\n", "")


def test_changed_members_of_a_workspace_without_a_repository_are_one_line(tmp_path):
    write_files(tmp_path, workspace_files({"libs/a": "a 1.0"}, PROJECTS))

    result = run_quenlit("show", "--changed", cwd=tmp_path / "libs/a")

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        f"quenlit: error: {tmp_path}/pyproject.toml: --changed reads the git history, and {tmp_path} is not a "
        "repository's top folder\n"
    )


def test_a_bump_of_changed_members_when_none_changed_does_nothing(tagged: Path):
    git(tagged, "tag", "plugin-b-v0.4.0")
    before = snapshot(tagged)

    result = run_quenlit("patch", "--changed", "--commit", cwd=tagged)

    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr == "quenlit: no member has changed since its version's tag; nothing to bump\n"
    assert snapshot(tagged) == before


# --- check ----------------------------------------------------------------------------------------


def test_check_of_every_member_reports_each_members_problems_as_check_does(three: Path):
    pytest.importorskip("quenlit.project.pins", reason="check --all checks the pins too")
    clean = run_quenlit("check", "--all", cwd=three / "packages")
    (three / "packages/core/pyproject.toml").write_text(pyproject("1.2.3", name="core", files=["core.py"]))

    broken = run_quenlit("check", "--all", cwd=three)
    as_json = run_quenlit("check", "--all", "--json", cwd=three)
    alone = run_quenlit("check", "--json", "--config", "packages/core/pyproject.toml", cwd=three)

    assert (clean.returncode, clean.stdout, clean.stderr) == (0, "", "")
    assert (broken.returncode, broken.stdout) == (1, "")
    assert broken.stderr == (
        "quenlit: error: packages/core/pyproject.toml: [[tool.bumpversion.file]] entry 1 (core.py): file not found\n"
    )
    document = json.loads(as_json.stdout)
    assert as_json.returncode == 1
    assert document["ok"] is False and document["pins"] == []
    assert [member["name"] for member in document["members"]] == ["core", "plugin-a", "plugin-b"]
    assert document["members"][0] == {"name": "core", **json.loads(alone.stdout)}


def test_check_of_every_member_tells_a_drifted_pin(three: Path):
    pytest.importorskip("quenlit.project.pins", reason="the pins are read by quenlit.project.pins")
    pyproject = three / "packages/plugin-a/pyproject.toml"
    pyproject.write_text(pyproject.read_text() + 'dependencies = ["core==1.2.2", "plugin-b~=0.4"]\n')

    result = run_quenlit("check", "--all", cwd=three)

    assert (result.returncode, result.stdout) == (1, "")
    [line] = result.stderr.splitlines()
    assert line.startswith("quenlit: error: packages/plugin-a/pyproject.toml") and "core==1.2.2" in line


def test_check_of_one_member_tells_the_others_pins_on_it(three: Path):
    pytest.importorskip("quenlit.project.pins", reason="the pins are read by quenlit.project.pins")
    pyproject = three / "packages/plugin-a/pyproject.toml"
    pyproject.write_text(pyproject.read_text() + 'dependencies = ["core==1.2.2"]\n')

    result = run_quenlit("check", "--project", "core", cwd=three)

    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (
        "quenlit: error: packages/plugin-a/pyproject.toml: [project] dependencies 'core==1.2.2' excludes core 1.2.3, "
        "the version the workspace holds; change it by hand\n"
    )


def test_check_of_every_member_tells_a_member_whose_version_cannot_be_read_and_the_pins_on_the_others(three: Path):
    pytest.importorskip("quenlit.project.pins", reason="the pins are read by quenlit.project.pins")
    (three / "packages/core/pyproject.toml").write_text('[project]\nname = "core"\n')
    pyproject = three / "packages/plugin-a/pyproject.toml"
    pyproject.write_text(pyproject.read_text() + 'dependencies = ["core==1.2.2", "plugin-b==0.3"]\n')

    result = run_quenlit("check", "--all", cwd=three)

    # core's pin is not judged against a version that could not be read.
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [
        "quenlit: error: packages/core/pyproject.toml: no version: quenlit read [project] version, [tool.poetry] "
        'version, and [project] dynamic, which does not list "version" to be read from the build backend\'s file',
        "quenlit: error: packages/plugin-a/pyproject.toml: [project] dependencies 'plugin-b==0.3' excludes plugin-b "
        "0.4.0, the version the workspace holds; change it by hand",
    ]


# --- the bump -------------------------------------------------------------------------------------


def test_a_dry_run_of_two_members_prints_their_new_versions(three: Path):
    pytest.importorskip(
        "quenlit.transaction.workspace_bump", reason="the workspace's bump is quenlit.transaction.workspace_bump"
    )
    before = snapshot(three)

    result = run_quenlit("minor", "--project", "core", "--project", "plugin-a", "--dry-run", cwd=three / "packages")

    assert (result.returncode, result.stdout) == (0, "core 1.3.0\nplugin-a 2.1.0\n"), result.stderr
    assert '+version = "1.3.0"' in result.stderr and '+version = "2.1.0"' in result.stderr
    assert snapshot(three) == before


# --- the configuration of a project ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("table", "problem"),
    [
        ('projects = ["packages/*"]\nupdate_pins = "lower-bounds"\n', None),
        (
            'projects = "packages/*"\n',
            'pyproject.toml: [tool.bumpversion] projects must be a list of globs, such as ["packages/*"]',
        ),
        ("update_pins = true\n", "pyproject.toml: [tool.bumpversion] update_pins must be 'exact' or 'lower-bounds'"),
    ],
)
def test_a_projects_own_bump_reads_the_workspace_keys_without_a_warning(new_project, table, problem):
    root = new_project({"pyproject.toml": pyproject("1.0.0", name="suite", extra=f"\n[tool.bumpversion]\n{table}")})

    result = run_quenlit("patch", "--dry-run", cwd=root)

    if problem is None:
        assert (result.returncode, result.stdout) == (0, "1.0.1\n")
        assert "WARNING" not in result.stderr
    else:
        assert result.returncode == 1
        assert f"quenlit: error: {problem}" in result.stderr.splitlines()
