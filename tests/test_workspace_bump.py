"""A workspace's members released in one transaction: every member's files, the uv.lock they
share, all problems together, and a kill anywhere leaving every member as it was or released."""

import os
from pathlib import Path

import pytest
from commands import run_killed_at, run_python, run_quenlit, run_together
from git_repos import git, release_state, repo_state
from projects import UV_WORKSPACE, pyproject, workspace_with_lock
from skips import needs_strace
from trees import contents, leftovers, snapshot, work_tree

from quenlit.errors import BumpError
from quenlit.files import RECORD_NAME as RECORD
from quenlit.project.workspace import find
from quenlit.transaction import workspace_bump
from quenlit.transaction.project_bump import bump

AT_FIRST = {"core": "1.2.3", "plugin-a": "2.0.0", "plugin-b": "0.4.0"}
PATCHED = {"core": "1.2.4", "plugin-a": "2.0.1", "plugin-b": "0.4.1"}
PATCHED_TWICE = {"core": "1.2.5", "plugin-a": "2.0.2", "plugin-b": "0.4.2"}

# Run as `python -c RELEASE TYPE NAME...` in a workspace made of `workspace_with_lock`: its release of
# the members named, as the command would make it, with its exit status and error lines.
RELEASE = """\
import os, sys
from quenlit.project import workspace
from quenlit.transaction import workspace_bump
from quenlit.errors import BumpError

try:
    found = workspace.find(os.getcwd())
    workspace_bump.bump(found, [m for m in found.members if m.name in sys.argv[2:]], sys.argv[1])
except BumpError as error:
    print(*(f"quenlit: error: {problem}" for problem in error.problems), sep="\\n", file=sys.stderr)
    sys.exit(1)
"""


def workspace_at(root: Path):
    """The workspace `workspace_with_lock` made at `root`, as the reading of its members gives it."""
    found = find(str(root))
    assert found is not None
    return found, {member.name: member for member in found.members}


@pytest.fixture
def new_workspace(new_project, monkeypatch):
    def make(files: "dict[str, bytes]"):
        root = new_project(files, name="workspace")
        monkeypatch.chdir(root)
        return (root, *workspace_at(root))

    return make


def test_two_members_are_released_together_file_by_file(new_workspace, caplog) -> None:
    root, workspace, members = new_workspace(workspace_with_lock(AT_FIRST, core_pin="1.2.3"))
    caplog.set_level("INFO", logger="quenlit")

    result = workspace_bump.bump(workspace, [members["plugin-a"], members["plugin-b"]], "minor")

    # core, which plugin-a pins, is not released: its files and the pin stay as they are.
    released = {"core": "1.2.3", "plugin-a": "2.1.0", "plugin-b": "0.5.0"}
    assert contents(root) == workspace_with_lock(released, core_pin="1.2.3")
    assert [(r.name, r.current_version, r.new_version) for r in result.releases] == [
        ("plugin-a", "2.0.0", "2.1.0"),
        ("plugin-b", "0.4.0", "0.5.0"),
    ]
    assert sorted(change.name for change in result.changes) == [
        "packages/plugin-a/pyproject.toml",
        "packages/plugin-a/src/plugin_a/__init__.py",
        "packages/plugin-b/pyproject.toml",
        "packages/plugin-b/src/plugin_b/__init__.py",
        "uv.lock",
    ]
    assert "Updated uv.lock: plugin-a 2.0.0 → 2.1.0" in caplog.messages
    assert "Updated uv.lock: plugin-b 0.4.0 → 0.5.0" in caplog.messages
    assert leftovers(root) == []


SAME_VERSION = dict.fromkeys(AT_FIRST, "1.0.0")


@pytest.mark.parametrize(
    ("versions", "patched"),
    [(AT_FIRST, PATCHED), (SAME_VERSION, dict.fromkeys(AT_FIRST, "1.0.1"))],
    ids=["each its own version", "all at one version"],
)
def test_every_member_and_the_shared_lock_are_set_at_once(new_workspace, versions, patched) -> None:
    root, workspace, members = new_workspace(workspace_with_lock(versions))
    before = contents(root)

    dry = workspace_bump.bump(workspace, list(members.values()), "patch", dry_run=True)
    assert contents(root) == before
    result = workspace_bump.bump(workspace, list(members.values()), "patch")

    assert contents(root) == workspace_with_lock(patched)
    # One change of uv.lock holds the three versions; the dry run said the same.
    locks = [change for change in result.changes if change.name == "uv.lock"]
    assert len(locks) == 1 and locks[0].after == workspace_with_lock(patched)["uv.lock"]
    assert [change.diff for change in dry.changes] == [change.diff for change in result.changes]


def test_a_problem_in_any_member_leaves_every_member_untouched_and_all_are_told(new_workspace) -> None:
    files = workspace_with_lock(AT_FIRST)
    del files["packages/plugin-b/src/plugin_b/__init__.py"]
    files["packages/core/src/core/__init__.py"] = b"no version here\n"
    root, workspace, members = new_workspace(files)
    before = snapshot(root)

    with pytest.raises(BumpError) as raised:
        workspace_bump.bump(workspace, list(members.values()), "patch")

    assert raised.value.problems == (
        "packages/core/pyproject.toml: [[tool.bumpversion.file]] entry 1 (src/core/__init__.py): search text '1.2.3' not found",
        "packages/plugin-b/pyproject.toml: [[tool.bumpversion.file]] entry 1 (src/plugin_b/__init__.py): file not found",
    )
    assert snapshot(root) == before


def test_every_problem_of_one_member_is_told_its_settings_and_its_files(new_workspace) -> None:
    files = workspace_with_lock(AT_FIRST)
    files["packages/plugin-b/pyproject.toml"] += (
        b'\n[[tool.bumpversion.file]]\nfilename = "CHANGES.md"\n\n[tool.bumpversion]\nallow_dirty = "yes"\n'
    )
    files["packages/plugin-b/src/plugin_b/__init__.py"] = b"no version here\n"
    root, workspace, members = new_workspace(files)
    before = snapshot(root)

    with pytest.raises(BumpError) as raised:
        workspace_bump.bump(workspace, list(members.values()), "patch")

    plugin_b = "packages/plugin-b/pyproject.toml:"
    assert raised.value.problems == (
        f"{plugin_b} [tool.bumpversion] allow_dirty is not supported: quenlit bumps with uncommitted changes only "
        "when --allow-dirty is given; remove it",
        f"{plugin_b} [[tool.bumpversion.file]] entry 1 (src/plugin_b/__init__.py): search text '0.4.0' not found",
        f"{plugin_b} [[tool.bumpversion.file]] entry 2 (CHANGES.md): file not found",
    )
    assert snapshot(root) == before


def test_a_file_two_members_change_is_refused_naming_both(new_workspace) -> None:
    files = workspace_with_lock(AT_FIRST)
    for name in ("core", "plugin-b"):
        files[f"packages/{name}/pyproject.toml"] += (
            f'\n[[tool.bumpversion.file]]\nfilename = "../../NOTES.md"\nsearch = "{name} {{current_version}}"\n'
            f'replace = "{name} {{new_version}}"\n'
        ).encode()
    files["NOTES.md"] = b"core 1.2.3\nplugin-b 0.4.0\n"
    root, workspace, members = new_workspace(files)
    before = snapshot(root)

    with pytest.raises(BumpError) as raised:
        workspace_bump.bump(workspace, list(members.values()), "patch", allow_outside=True)

    assert raised.value.problems == (
        "NOTES.md: changed by the bumps of both core and plugin-b; list it in the entries of one of them only",
    )
    assert snapshot(root) == before


def generation(root: Path) -> "int | None":
    """How many times the whole workspace was released: every file of every member agrees; None where they do not."""
    found = contents(root)
    for count, versions in enumerate((AT_FIRST, PATCHED, PATCHED_TWICE)):
        if found == workspace_with_lock(versions):
            return count
    return None


# The calls a commit makes through its folders' descriptors, and write, which every step makes.
SYSCALLS = ["renameat", "unlinkat", "fsync", "linkat", "write"]


@needs_strace
@pytest.mark.parametrize("calls", SYSCALLS)
def test_a_release_killed_at_any_call_is_recovered_whole_by_the_next(new_project, calls: str) -> None:
    names = ("core", "plugin-a", "plugin-b")
    for at in range(1, 300):
        root = new_project(workspace_with_lock(AT_FIRST), name=f"{calls}-{at}")
        killed = run_killed_at(calls, at, "patch", *names, cwd=root, via=("-c", RELEASE))
        if killed.returncode == 0:
            assert at > 1, f"a release makes no {calls} call"
            return
        assert killed.returncode == -9, killed.stderr
        before = generation(root)

        after = run_python("-c", RELEASE, "patch", *names, cwd=root, timeout=120)

        assert after.returncode == 0, f"{calls} #{at}: {after.stderr}"
        assert leftovers(root) == [], f"{calls} #{at}"
        # The killed release wholly happened or not at all, for every member; then the next one happened.
        now = generation(root)
        assert now in (1, 2) and before in (None, now - 1), (calls, at, before, now)
    raise AssertionError(f"a release still made {calls} calls after 300 kills")


@needs_strace
@pytest.mark.parametrize(("calls", "at"), [("renameat", 3), ("renameat", 5), ("fsync", 9)])
def test_a_member_bumped_alone_first_goes_back_through_the_workspace_release(new_project, calls: str, at: int) -> None:
    root = new_project(workspace_with_lock(AT_FIRST), name="workspace")
    killed = run_killed_at(calls, at, "patch", "core", "plugin-a", "plugin-b", cwd=root, via=("-c", RELEASE))
    assert killed.returncode == -9, killed.stderr
    assert (root / RECORD).exists()
    member = root / "packages" / "plugin-b"

    dry = run_quenlit("patch", "--dry-run", cwd=member)
    assert "a bump was interrupted here; before anything else, the next bump will" in dry.stderr
    result = run_quenlit("patch", cwd=member)

    assert result.returncode == 0, result.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in result.stderr
    # Every member back as it was, then plugin-b alone released.
    assert contents(root) == workspace_with_lock({**AT_FIRST, "plugin-b": "0.4.1"})
    assert leftovers(root) == [] and not (root / RECORD).exists()


def test_a_member_bumped_alone_passes_a_record_it_cannot_trust_above_it(new_project) -> None:
    root = new_project(workspace_with_lock(AT_FIRST), name="workspace")
    (root / RECORD).write_text('{"project": "/elsewhere/pyproject.toml", "files": [], "then": []}\n')
    os.chmod(root / RECORD, 0o600)
    before = snapshot(root)

    result = run_quenlit("patch", cwd=root / "packages" / "core")

    assert result.returncode == 1
    assert "another project" in result.stderr
    assert snapshot(root) == before


@needs_strace
def test_a_release_first_goes_back_through_a_record_of_a_member_it_does_not_release(new_project) -> None:
    root = new_project(workspace_with_lock(AT_FIRST), name="workspace")
    member = root / "packages" / "plugin-b"
    # plugin-b's own bump, killed once it replaced its pyproject.toml (the first rename is the record's).
    assert run_killed_at("renameat", 2, "patch", cwd=member).returncode == -9
    assert (member / RECORD).exists()

    result = run_python("-c", RELEASE, "patch", "core", "plugin-a", cwd=root, timeout=120)

    assert result.returncode == 0, result.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in result.stderr
    assert contents(root) == workspace_with_lock({**PATCHED, "plugin-b": "0.4.0"})
    assert leftovers(root) == []


def test_the_top_table_says_whether_the_shared_lock_follows(new_workspace) -> None:
    files = workspace_with_lock(AT_FIRST)
    files["pyproject.toml"] += b"\n[tool.bumpversion]\nupdate_lock = false\n"
    root, workspace, members = new_workspace(files)

    workspace_bump.bump(workspace, list(members.values()), "patch")

    assert contents(root) == {
        **workspace_with_lock(PATCHED),
        "pyproject.toml": files["pyproject.toml"],
        "uv.lock": files["uv.lock"],
    }


@pytest.mark.parametrize(
    ("found_with", "released_with", "lock_follows"),
    [("", "update_lock = false", False), ("update_lock = false", "", True)],
)
def test_the_top_table_as_read_under_the_locks_wins_over_the_one_the_workspace_was_found_with(
    new_workspace, found_with: str, released_with: str, lock_follows: bool
) -> None:
    files = workspace_with_lock(AT_FIRST)
    top = files["pyproject.toml"]
    files["pyproject.toml"] = top + f"\n[tool.bumpversion]\n{found_with}\n".encode()
    root, workspace, members = new_workspace(files)
    (root / "pyproject.toml").write_bytes(top + f"\n[tool.bumpversion]\n{released_with}\n".encode())

    workspace_bump.bump(workspace, list(members.values()), "patch")

    expected = workspace_with_lock(PATCHED if lock_follows else AT_FIRST)["uv.lock"]
    assert contents(root)["uv.lock"] == expected


@pytest.mark.parametrize("release", ["alone", "together"])
def test_a_keyword_that_names_no_option_is_refused_as_python_refuses_it(new_workspace, release: str) -> None:
    root, workspace, members = new_workspace(workspace_with_lock(AT_FIRST))
    before = snapshot(root)

    with pytest.raises(TypeError) as raised:
        if release == "alone":
            bump("patch", config=root / "packages/core/pyproject.toml", dry_runs=True)  # type: ignore[call-arg]
        else:
            workspace_bump.bump(workspace, list(members.values()), "patch", dry_runs=True)  # type: ignore[call-arg]

    assert str(raised.value) == "bump() got an unexpected keyword argument 'dry_runs'"
    assert snapshot(root) == before


def test_a_fault_of_the_top_table_is_told_with_those_of_the_members(new_workspace) -> None:
    files = workspace_with_lock(AT_FIRST)
    # Its entries are its own bump's, not the release's: one that names no file is no fault of this release.
    files["pyproject.toml"] += b'\n[tool.bumpversion]\ncommit = "yes"\n\n[[tool.bumpversion.file]]\nsearch = "x"\n'
    del files["packages/core/src/core/__init__.py"]
    root, workspace, members = new_workspace(files)
    before = snapshot(root)

    with pytest.raises(BumpError) as raised:
        workspace_bump.bump(workspace, [members["core"]], "patch")

    assert raised.value.problems == (
        "packages/core/pyproject.toml: [[tool.bumpversion.file]] entry 1 (src/core/__init__.py): file not found",
        "pyproject.toml: [tool.bumpversion] commit must be true or false",
    )
    assert snapshot(root) == before


@needs_strace
def test_the_top_project_bumped_alone_takes_the_workspace_record_as_its_own(new_project) -> None:
    def top(version: str) -> str:
        return pyproject(version, name="root", extra="\n" + UV_WORKSPACE)

    root = new_project({**workspace_with_lock(AT_FIRST), "pyproject.toml": top("0.1.0")}, name="workspace")
    killed = run_killed_at("renameat", 4, "patch", "core", "plugin-a", cwd=root, via=("-c", RELEASE))
    assert killed.returncode == -9, killed.stderr

    result = run_quenlit("patch", cwd=root)

    assert result.returncode == 0, result.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in result.stderr
    assert contents(root) == {**workspace_with_lock(AT_FIRST), "pyproject.toml": top("0.1.1").encode()}
    assert leftovers(root) == [] and not (root / RECORD).exists()


def test_a_release_and_a_member_bumped_alone_take_turns(new_workspace) -> None:
    root, workspace, members = new_workspace(workspace_with_lock(AT_FIRST))
    alone = str(root / "packages" / "plugin-b" / "pyproject.toml")

    for _ in range(5):
        run_together(
            [
                lambda: workspace_bump.bump(workspace, list(members.values()), "patch"),
                lambda: bump("patch", config=alone),
            ]
        )

    # Five of each, in whatever order: plugin-b's files and its line of uv.lock agree at ten patches.
    assert contents(root) == workspace_with_lock({"core": "1.2.8", "plugin-a": "2.0.5", "plugin-b": "0.4.10"})
    assert leftovers(root) == []


def test_a_member_whose_version_comes_from_git_tags_is_refused_in_a_release_of_several(new_workspace) -> None:
    files = workspace_with_lock(AT_FIRST)
    files["packages/plugin-b/pyproject.toml"] = (
        b'[build-system]\nrequires = ["hatchling", "hatch-vcs"]\nbuild-backend = "hatchling.build"\n\n'
        b'[project]\nname = "plugin-b"\ndynamic = ["version"]\n\n[tool.hatch.version]\nsource = "vcs"\n'
    )
    root, workspace, members = new_workspace(files)
    before = snapshot(root)

    with pytest.raises(BumpError) as raised:
        workspace_bump.bump(workspace, [members["core"], members["plugin-b"]], "patch")

    assert raised.value.problems == (
        "packages/plugin-b/pyproject.toml: plugin-b takes its version from git tags, which a workspace's release "
        "does not make; release it on its own",
    )
    assert snapshot(root) == before


def files_of(repo: Path) -> "dict[str, bytes | str]":
    """The work tree's files, without its folders."""
    return {name: data for name, data in work_tree(repo).items() if data != "folder"}


# The top table of a workspace that releases with a commit, a tag a member and a push.
RELEASING = b"\n[tool.bumpversion]\ncommit = true\ntag = true\npush = true\n"


def releasing_workspace(new_project, versions: "dict[str, str]" = AT_FIRST, *, core_pin: str = "1.2.3"):
    """The workspace `workspace_with_lock` makes, in a repository with a bare remote, releasing as `RELEASING` says."""
    files = workspace_with_lock(versions, core_pin=core_pin)
    files["pyproject.toml"] += RELEASING
    return new_project(files, name="workspace", remote=True), files


def test_a_release_of_two_members_is_one_commit_a_tag_each_and_one_push(new_project) -> None:
    root, _ = releasing_workspace(new_project)
    remote = root.parent / "origin.git"

    # From a folder of a member not released, by names as users spell them.
    result = run_quenlit("minor", "--project", "core", "--project", "Plugin_A", cwd=root / "packages" / "plugin-b")

    assert result.returncode == 0, result.stderr
    assert result.stdout == "core 1.3.0\nplugin-a 2.1.0\n"
    released = workspace_with_lock({**AT_FIRST, "core": "1.3.0", "plugin-a": "2.1.0"}, core_pin="1.3.0")
    released["pyproject.toml"] += RELEASING
    assert files_of(root) == released
    assert git(root, "status", "--porcelain") == ""
    assert git(root, "log", "-1", "--format=%B") == (
        "Bump versions: core 1.3.0, plugin-a 2.1.0\n\ncore 1.2.3 → 1.3.0\nplugin-a 2.0.0 → 2.1.0"
    )
    assert git(root, "show", "--name-only", "--format=", "HEAD").split() == [
        "packages/core/pyproject.toml",
        "packages/core/src/core/__init__.py",
        "packages/plugin-a/pyproject.toml",
        "packages/plugin-a/src/plugin_a/__init__.py",
        "uv.lock",
    ]
    head = git(root, "rev-parse", "HEAD").strip()
    local = git(root, "for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags")
    assert [line.split()[0] for line in local.splitlines()] == [
        "refs/heads/main",
        "refs/tags/core-v1.3.0",
        "refs/tags/plugin-a-v2.1.0",
    ]
    for tag in ("core-v1.3.0", "plugin-a-v2.1.0"):
        assert git(root, "rev-parse", f"{tag}^{{commit}}").strip() == head
        assert git(root, "cat-file", "-t", tag).strip() == "tag"
    assert git(remote, "for-each-ref", "--format=%(refname) %(objectname)") == local


def test_a_stale_pin_leaves_every_member_and_the_remote_untouched(new_project) -> None:
    root, _ = releasing_workspace(new_project)
    pinned = root / "packages" / "plugin-b" / "pyproject.toml"
    pinned.write_text(pinned.read_text().replace("dependencies = []", 'dependencies = ["core>=1.2,<1.3"]'))
    git(root, "commit", "--quiet", "--all", "--message", "plugin-b needs core 1.2")
    git(root, "push", "--quiet")
    remote = root.parent / "origin.git"
    before, remote_before = release_state(root), repo_state(remote)

    result = run_quenlit("minor", "--all", cwd=root)

    assert result.returncode == 1
    assert (
        "quenlit: error: packages/plugin-b/pyproject.toml: [project] dependencies 'core>=1.2,<1.3' excludes core "
        "1.3.0, which this release makes; change it by hand"
    ) in result.stderr.replace(f"{root}/", "")
    assert release_state(root) == before and repo_state(remote) == remote_before


def test_projects_without_uv_are_released_with_their_pins_moved(new_project) -> None:
    files = workspace_with_lock(AT_FIRST, core_pin="1.2.3")
    del files["uv.lock"]
    files["pyproject.toml"] = b'[tool.bumpversion]\nprojects = ["packages/*"]\ncommit = true\n'
    root = new_project(files, name="workspace", repo=True)

    result = run_quenlit("patch", "--all", cwd=root / "packages")

    assert result.returncode == 0, result.stderr
    assert result.stdout == "core 1.2.4\nplugin-a 2.0.1\nplugin-b 0.4.1\n"
    released = workspace_with_lock(PATCHED, core_pin="1.2.4")
    del released["uv.lock"]
    assert files_of(root) == {**released, "pyproject.toml": files["pyproject.toml"]}
    assert git(root, "status", "--porcelain") == ""


def test_uncommitted_edits_in_two_members_and_the_shared_lock_stay_out_of_the_release_commit(new_project) -> None:
    files = workspace_with_lock(AT_FIRST, core_pin="1.2.3")
    files["pyproject.toml"] += b"\n[tool.bumpversion]\ncommit = true\ntag = true\n"
    root = new_project(files, name="workspace", repo=True)
    # plugin-a's pin on core moves, core's module is staged, uv.lock is the release's as a whole.
    edits = {
        "packages/plugin-a/pyproject.toml": b"# mine, not the release's\n",
        "packages/core/src/core/__init__.py": b"# staged, mine\n",
        "uv.lock": b"# mine too\n",
    }
    for name, edit in edits.items():
        with open(root / name, "ab") as file:
            file.write(edit)
    git(root, "add", "packages/core/src/core/__init__.py")

    result = run_quenlit("minor", "--project", "core", "--project", "plugin-a", "--allow-dirty", cwd=root)

    assert result.returncode == 0, result.stderr
    released = workspace_with_lock({**AT_FIRST, "core": "1.3.0", "plugin-a": "2.1.0"}, core_pin="1.3.0")
    released["pyproject.toml"] = files["pyproject.toml"]
    assert {name: git(root, "show", f"HEAD:{name}") for name in released} == {
        name: data.decode().strip() for name, data in released.items()
    }
    assert files_of(root) == {name: data + edits.get(name, b"") for name, data in released.items()}
    assert git(root, "show", ":packages/core/src/core/__init__.py") == '__version__ = "1.3.0"\n# staged, mine'
    assert git(root, "diff", "--name-only").split() == ["packages/plugin-a/pyproject.toml", "uv.lock"]
    assert git(root, "diff", "--cached", "--name-only") == "packages/core/src/core/__init__.py"


@needs_strace
def test_a_release_killed_as_each_git_command_starts_stands_whole_or_goes_back_whole(new_project) -> None:
    # By the number of releases made: the files, and the tags each made.
    releases = {1: (PATCHED, "1.2.4"), 2: (PATCHED_TWICE, "1.2.5")}
    # The release starts git for its questions, the commit, each tag and the push; it is killed as
    # the `at`th starts, and the next release goes back through its record before releasing again.
    at, status = 0, None
    while status != 0:
        at += 1
        root, _ = releasing_workspace(new_project, core_pin="1.2.3")
        root = root.rename(root.with_name(f"workspace-{at}"))
        remote = (root.parent / "origin.git").rename(root.with_name(f"origin-{at}.git"))
        git(root, "remote", "set-url", "origin", str(remote))
        first = git(root, "rev-parse", "HEAD").strip()
        status = run_killed_at("pidfd_open", at, "patch", "--all", cwd=root).returncode
        made = 1
        if status != 0:
            assert status == -9, f"git command {at}"
            again = run_quenlit("patch", "--all", cwd=root)
            assert again.returncode == 0, (at, again.stderr)
            # A release whose push reached the remote stands; any other is taken back.
            made = 2 if "it had wholly happened, and is now finished" in again.stderr else 1
        versions, core_pin = releases[made]
        expected = workspace_with_lock(versions, core_pin=core_pin)
        expected["pyproject.toml"] += RELEASING
        assert files_of(root) == expected, f"killed as git command {at} started"
        assert git(root, "status", "--porcelain") == "" and leftovers(root) == []
        assert git(root, "rev-parse", f"HEAD~{made}").strip() == first
        tags = sorted(f"{name}-v{release[0][name]}" for release in list(releases.values())[:made] for name in AT_FIRST)
        assert git(root, "tag", "--list").split() == tags
        local = git(root, "for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags")
        assert git(remote, "for-each-ref", "--format=%(refname) %(objectname)") == local
    assert at > 5  # the commit, three tags and the push were each killed once


# A member's table that names its own tag; a top whose members are not a list of globs.
OWN_TAG = '\n[tool.bumpversion]\ntag_name = "release-{new_version}"\n'
MALFORMED_TOP = '[tool.uv.workspace]\nmembers = "packages/*"\n'


@pytest.mark.parametrize(
    ("cwd", "args", "changed", "tag"),
    [
        # Alone from its folder, and chosen by name from the top: the same tag either way.
        ("packages/core", (), {}, "core-v1.3.0"),
        (".", ("--project", "core"), {}, "core-v1.3.0"),
        ("packages/core", (), {"packages/core/pyproject.toml": OWN_TAG}, "release-1.3.0"),
        ("packages/core", (), {"pyproject.toml": MALFORMED_TOP}, "v1.3.0"),
        # Projects in the repository that the workspace's globs do not take in, one inside a member's folder.
        ("tools/core", (), {}, "v1.3.0"),
        ("packages/core/demo", (), {}, "v1.3.0"),
    ],
)
def test_a_member_bumped_alone_tags_as_a_release_of_several_does(
    new_project, cwd: str, args: "tuple[str, ...]", changed: "dict[str, str]", tag: str
) -> None:
    files = workspace_with_lock({"core": "1.2.3", "plugin-a": "2.0.0"})
    # Copies of core that are no members, for the last cases.
    core = {name[len("packages/core/") :]: data for name, data in files.items() if name.startswith("packages/core/")}
    for folder in ("tools/core", "packages/core/demo"):
        files.update({f"{folder}/{name}": data for name, data in core.items()})
    for name, text in changed.items():
        files[name] = files[name] + text.encode() if name.startswith("packages/") else text.encode()
    root = new_project(files, name="workspace", repo=True)

    result = run_quenlit("minor", *args, "--commit", "--tag", cwd=root / cwd)

    assert result.returncode == 0, result.stderr
    assert git(root, "tag", "--list").split() == [tag]


def test_the_top_table_names_the_tags_and_the_message_and_its_own_entries_stay_its_own_bumps(new_project) -> None:
    files = workspace_with_lock({"core": "1.2.3", "plugin-a": "2.0.0"})
    files["pyproject.toml"] = pyproject(
        "0.1.0",
        name="suite",
        table={"tag_name": "{name}@{new_version}", "message": "Release: {summary}"},
        files=[{"filename": "README.md", "search": "suite {current_version}", "replace": "suite {new_version}"}],
        extra="\n" + files["pyproject.toml"].decode(),
    ).encode()
    files["README.md"] = b"suite 0.1.0\n"
    root = new_project(files, name="workspace", repo=True)

    result = run_quenlit("minor", "--project", "core", "--project", "plugin-a", "--commit", "--tag", cwd=root)

    assert result.returncode == 0, result.stderr
    assert git(root, "tag", "--list").split() == ["core@1.3.0", "plugin-a@2.1.0"]
    assert git(root, "log", "-1", "--format=%s") == "Release: core 1.3.0, plugin-a 2.1.0"
    # The top, a project of its own, is not released: its entry is its own bump's.
    assert (root / "README.md").read_bytes() == b"suite 0.1.0\n"


@pytest.mark.parametrize(("update_pins", "moved"), [("exact", "core>=1.2.3,<2"), ("lower-bounds", "core>=1.3.0,<2")])
def test_the_workspace_table_says_whether_a_lower_bound_follows_a_release(
    new_workspace, update_pins: str, moved: str
) -> None:
    files = workspace_with_lock(AT_FIRST, core_pin="1.2.3")
    files["packages/plugin-a/pyproject.toml"] = files["packages/plugin-a/pyproject.toml"].replace(
        b'"core==1.2.3"', b'"core>=1.2.3,<2"'
    )
    files["pyproject.toml"] += f'\n[tool.bumpversion]\nupdate_pins = "{update_pins}"\n'.encode()
    root, workspace, members = new_workspace(files)

    workspace_bump.bump(workspace, [members["core"]], "minor")

    assert f'dependencies = ["{moved}"]' in (root / "packages/plugin-a/pyproject.toml").read_text()


def test_a_lock_that_records_a_member_at_its_new_version_already_is_not_said_to_be_updated(
    new_workspace, caplog
) -> None:
    files = workspace_with_lock(AT_FIRST)
    files["uv.lock"] = files["uv.lock"].replace(b'version = "2.0.0"', b'version = "2.0.1"')
    root, workspace, members = new_workspace(files)
    caplog.set_level("INFO", logger="quenlit")

    result = workspace_bump.bump(workspace, [members["plugin-a"], members["plugin-b"]], "patch")

    assert (root / "uv.lock").read_bytes() == files["uv.lock"].replace(b'version = "0.4.0"', b'version = "0.4.1"')
    assert "Updated uv.lock: plugin-b 0.4.0 → 0.4.1" in caplog.messages
    assert not [message for message in caplog.messages if "uv.lock: plugin-a" in message]
    assert "uv.lock" in [change.name for change in result.changes]
