"""A bump killed at any system call is recovered by the next one: every file at one version, its
other bytes as they were, no stray file, and no commit or tag that disagrees with its files.

The kills are injected with strace, at the Nth call of each kind the commit makes, for every N
until a bump runs to its end untouched.
"""

import signal
from pathlib import Path

import pytest
from commands import run_killed_at, run_quenlit, run_signalled
from git_repos import git
from projects import make_project, project_at
from skips import needs_strace
from trees import contents, leftovers, write_files

from quenlit.record import NAME as RECORD

# Files in three folders, each with bytes around its version that must survive.
LISTED = {"src/app/__init__.py": b"# app\n", "docs/index.md": b"# Docs\n\n", "README.md": b"pip install app\n"}


# strace counts each system call on its own: the bump's calls through a folder's descriptor are
# the *at ones, and git's index backup goes by path. (call, whether a plain bump makes it,
# whether a committed and tagged one does).
SYSCALLS = [
    ("renameat", True, True),
    ("rename", False, False),
    ("unlinkat", True, True),
    ("unlink", False, True),
    ("fsync", True, True),
    ("linkat", True, True),
    ("link", False, True),
]


def version_of_every_file(root: Path) -> str:
    """The one version every file holds, its other bytes checked against a project at that version."""
    version = (root / "README.md").read_bytes().decode().rsplit("V=", 1)[1].strip()
    files = {name: data for name, data in contents(root).items() if not name.startswith(".git/")}
    assert files == project_at(version, LISTED), f"files disagree at {version}"
    return version


def bump_after_each_kill(root: Path, calls: str, *args: str, follow: bool, check=None) -> int:
    """Kill a bump at each call of `calls` in turn, then bump once more; return how many kills there were."""
    for at in range(1, 200):
        killed = run_killed_at(calls, at, "patch", *args, cwd=root, follow=follow)
        if killed.returncode == 0:
            return at - 1
        assert killed.returncode in (-9, 137, 1), killed.stderr
        before = version_of_every_file_or_mixed(root)
        after = run_quenlit("patch", *args, cwd=root, timeout=120)
        assert after.returncode == 0, f"{calls} #{at}: {after.stderr}"
        version = version_of_every_file(root)
        assert after.stdout == f"{version}\n"
        assert leftovers(root) == [] and not (root / RECORD).exists(), f"{calls} #{at}: {leftovers(root)}"
        # The killed bump either wholly happened or not at all, and then the next one did.
        assert before is None or version in (_next(before), _next(_next(before))), (before, version)
        if check is not None:
            check(root, version, at)
    raise AssertionError(f"a bump still made {calls} calls after 200 kills")


def version_of_every_file_or_mixed(root: Path) -> "str | None":
    try:
        return version_of_every_file(root)
    except AssertionError:
        return None


def _next(version: str) -> str:
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


@needs_strace
@pytest.mark.parametrize(
    ("calls", "made"), [(call, plain) for call, plain, _ in SYSCALLS], ids=[call for call, *_ in SYSCALLS]
)
def test_a_bump_killed_at_any_call_is_recovered_by_the_next(new_project, calls: str, made: bool) -> None:
    root = new_project(project_at("1.0.0", LISTED))

    kills = bump_after_each_kill(root, calls, follow=True)

    assert (kills > 0) is made, kills
    version_of_every_file(root)


def committed_state(repo: Path, version: str, at: int) -> None:
    assert git(repo, "status", "--porcelain") == "", f"kill #{at}: the work tree is not clean"
    # Every tag names a commit whose files hold the tag's version, and HEAD holds the files'.
    for tag in git(repo, "tag", "--list").split():
        tagged = git(repo, "show", f"{tag}:README.md")
        assert tagged.endswith(f"V={tag[1:]}"), (tag, tagged)
    assert git(repo, "show", "HEAD:README.md").endswith(f"V={version}")


@needs_strace
@pytest.mark.parametrize(
    ("calls", "made"), [(call, git) for call, _, git in SYSCALLS], ids=[call for call, *_ in SYSCALLS]
)
def test_a_committed_and_tagged_bump_killed_at_any_call_leaves_history_agreeing_with_its_files(
    new_project, calls: str, made: bool
) -> None:
    repo = new_project(project_at("1.0.0", LISTED), name="repo", repo=True)
    git(repo, "tag", "--annotate", "--message=First", "v1.0.0")

    # Only the bump's own calls: a git process killed in the middle leaves its own lock file, which
    # only the user may judge.
    kills = bump_after_each_kill(repo, calls, "--commit", "--tag", follow=False, check=committed_state)

    assert (kills > 0) is made, kills


@needs_strace
@pytest.mark.parametrize("calls", ["renameat", "unlinkat"])
def test_a_recovery_killed_at_any_call_is_recovered_by_the_next(tmp_path: Path, calls: str) -> None:
    for at in range(1, 200):
        root = make_project(tmp_path / str(at), project_at("1.0.0", LISTED))
        # Interrupted with two files replaced, so that recovery has renames to take back.
        assert run_killed_at("renameat", 3, "patch", cwd=root).returncode == -9
        recovering = run_killed_at(calls, at, "patch", cwd=root)

        after = run_quenlit("patch", cwd=root, timeout=120)

        assert after.returncode == 0, f"{calls} #{at}: {after.stderr}"
        assert leftovers(root) == [] and not (root / RECORD).exists(), f"{calls} #{at}: {leftovers(root)}"
        if recovering.returncode == 0:
            assert version_of_every_file(root) == "1.0.2"
            return
        assert recovering.returncode == -9, recovering.stderr
        # The killed run's own bump may have wholly happened too.
        assert version_of_every_file(root) in ("1.0.1", "1.0.2")
    raise AssertionError(f"a recovery still made {calls} calls after 200 kills")


@needs_strace
def test_a_signal_during_recovery_ends_it_as_during_a_commit(new_project) -> None:
    root = new_project(project_at("1.0.0", LISTED))
    assert run_killed_at("renameat", 2, "patch", cwd=root).returncode == -9
    assert (root / RECORD).exists()
    before = contents(root)
    dry = run_quenlit("patch", "--dry-run", cwd=root, timeout=120)
    assert "a bump was interrupted here; before anything else, the next bump will roll it back" in dry.stderr
    assert contents(root) == before

    # SIGTERM from inside recovery's first rename back: recovery still puts every file back first.
    result = run_signalled("replace", 1, signal.SIGTERM, "patch", cwd=root)

    assert result.returncode == 128 + signal.SIGTERM, result.stderr
    assert "quenlit: interrupted by a signal; every file was restored" in result.stderr.splitlines()
    assert version_of_every_file(root) == "1.0.0"
    assert leftovers(root) == [] and not (root / RECORD).exists()


@needs_strace
def test_recovery_comes_before_the_new_version_is_judged(new_project) -> None:
    root = new_project(project_at("1.0.0", LISTED))
    # Killed after pyproject.toml was replaced: it says 1.0.1, the other files 1.0.0.
    assert run_killed_at("renameat", 2, "patch", cwd=root).returncode == -9

    # Judged against the half-bumped pyproject.toml, 1.0.1 would be no upgrade.
    result = run_quenlit("1.0.1", cwd=root, timeout=120)

    assert result.returncode == 0, result.stderr
    assert version_of_every_file(root) == "1.0.1"
    assert leftovers(root) == [] and not (root / RECORD).exists()


@needs_strace
@pytest.mark.parametrize("damage", ["listed-file-replaced-since", "backup-removed-since"])
def test_recovery_that_meets_a_change_made_since_the_kill_keeps_the_old_bytes_and_the_record(
    new_project, damage: str
) -> None:
    listed = {"README.md": b"pip install app\n"}
    root = new_project(project_at("1.0.0", listed))
    old = contents(root)
    # Killed after pyproject.toml was replaced, before README.md was.
    assert run_killed_at("renameat", 2, "patch", cwd=root).returncode == -9
    if damage == "listed-file-replaced-since":
        # As an editor saves: a new file renamed over the old one.
        (root / "mine").write_bytes(b"V=1.0.0\nmine\n")
        (root / "mine").rename(root / "README.md")
        expected = "README.md: changed since the interrupted bump; its old bytes are in "
    else:
        next(root.glob(".pyproject.toml.quenlit-*.bak")).unlink()
        expected = "pyproject.toml: replaced by the interrupted bump, and its backup "

    result = run_quenlit("patch", cwd=root, timeout=120)

    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[-1] == "quenlit: the rollback is unfinished; the next bump finishes it", result.stderr
    errors = [line for line in lines if line.startswith("quenlit: error: ")]
    assert len(errors) == 1 and errors[0].startswith(f"quenlit: error: {expected}"), result.stderr
    assert (root / RECORD).exists()
    if damage == "listed-file-replaced-since":
        backup = errors[0].split("its old bytes are in ", 1)[1].split(",", 1)[0]
        assert (root / backup).read_bytes() == old["README.md"]
        # What could be rolled back was.
        assert (root / "pyproject.toml").read_bytes() == old["pyproject.toml"]
        assert (root / "README.md").read_bytes() == b"V=1.0.0\nmine\n"


@needs_strace
@pytest.mark.parametrize("kept", [0.5, -1], ids=["half-its-first-line", "all-but-its-newline"])
def test_a_record_torn_in_its_first_line_is_of_a_bump_that_replaced_nothing(new_project, kept: float) -> None:
    root = new_project(project_at("1.0.0", LISTED))
    # Killed at the first backup link: the record is whole, no original was replaced.
    assert run_killed_at("linkat", 1, "patch", cwd=root).returncode == -9
    data = (root / RECORD).read_bytes()
    assert data.count(b"\n") == 1
    (root / RECORD).write_bytes(data[: int(len(data) * kept) if kept > 0 else -1])

    result = run_quenlit("patch", cwd=root, timeout=120)

    assert result.returncode == 0, result.stderr
    assert "found the record of an interrupted bump; it had replaced no file yet" in result.stderr
    assert version_of_every_file(root) == "1.0.1"
    assert leftovers(root) == [] and not (root / RECORD).exists()


@needs_strace
def test_recovery_waits_for_the_locks_of_every_folder_its_record_names(new_project, folder_lock) -> None:
    from quenlit.errors import BumpError
    from quenlit.transaction import bump

    root = new_project(project_at("1.0.0", {"sub/shared.txt": b""}))
    assert run_killed_at("renameat", 2, "patch", cwd=root).returncode == -9
    assert any((root / "sub").glob(".shared.txt.quenlit-*"))
    before = contents(root)
    # A bump of another project that writes in sub/ holds its lock.
    folder_lock(root / "sub")
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml", lock_timeout=0.3)

    assert "another bump of this project has been running for over 0.3 s" in caught.value.problems[0]
    assert contents(root) == before


RELEASE = ("patch", "--commit", "--tag")


def killed_after_its_commit(new_project, name: str, at: "int | None" = None) -> "tuple[Path, int]":
    """A repository whose release was killed just after its commit, at the sync of the record's line
    that names it (the `at`th sync, found by trying each in turn when not given); with that `at`."""
    for tried in range(1, 60) if at is None else [at]:
        repo = new_project(project_at("1.0.0", LISTED), name=f"{name}-{tried}", repo=True)
        began = git(repo, "rev-parse", "HEAD")
        assert run_killed_at("fsync", tried, *RELEASE, cwd=repo).returncode == -9
        if git(repo, "rev-parse", "HEAD") != began:
            return repo, tried
    raise AssertionError("no release got as far as its commit")


def commit_on_top(repo: Path) -> None:
    write_files(repo, {"NOTES.md": "Notes.\n"})
    git(repo, "add", "NOTES.md")
    git(repo, "commit", "--quiet", "--message=Notes")


def amend(repo: Path) -> None:
    git(repo, "commit", "--quiet", "--amend", "--message=Release 1.0.1")


def no_commit(repo: Path) -> None:
    pass


@needs_strace
@pytest.mark.parametrize("by_hand", [commit_on_top, amend, no_commit], ids=["commit on top", "amended", "tag only"])
def test_a_commit_and_a_tag_made_by_hand_after_a_kill_are_left_and_named(new_project, by_hand) -> None:
    repo, _ = killed_after_its_commit(new_project, "repo")
    began = git(repo, "rev-parse", "HEAD^")
    by_hand(repo)
    git(repo, "tag", "--annotate", "--message=Mine", "v1.0.1")
    mine = git(repo, "rev-parse", "HEAD", "v1.0.1")
    backup = next((repo / ".git").glob("index.quenlit-*.bak"))

    for _ in range(2):
        result = run_quenlit(*RELEASE, cwd=repo, timeout=120)

        assert result.returncode == 1, result.stderr
        assert git(repo, "rev-parse", "HEAD", "v1.0.1") == mine
        errors = [line for line in result.stderr.splitlines() if line.startswith("quenlit: error: ")]
        head = mine.split()[0][:12]
        assert errors == [
            f"quenlit: error: HEAD: the bump's commit {head} was left in place, since a tag v1.0.1 the bump did not "
            "make points at it; check them with git log, and take back yourself what should not stay"
            if by_hand is no_commit
            else f"quenlit: error: HEAD: moved to {head}, a commit the bump did not make (a hook's, or one made by "
            f"hand), which was left in place; the bump began on {began[:12]}: check it with git log, and take back "
            "yourself what should not stay",
            f"quenlit: error: {repo / '.git' / 'index'}: git's index was left as it is, with HEAD; what it held "
            f"before the bump is in {backup}, to be removed once you have checked it",
        ]
        assert "rolled back" not in result.stderr


@needs_strace
@pytest.mark.parametrize(
    ("calls", "leaves_the_lock"), [("link", False), ("fchmod", False), ("rename", True), ("unlink", False)]
)
def test_a_recovery_killed_while_it_writes_the_index_back_is_finished_by_the_next(
    new_project, calls: str, leaves_the_lock: bool
) -> None:
    _, after_the_commit = killed_after_its_commit(new_project, "found")
    locked = False
    for at in range(1, 50):
        repo, _ = killed_after_its_commit(new_project, f"{calls}-{at}", after_the_commit)
        began = git(repo, "rev-parse", "HEAD^")
        before = next((repo / ".git").glob("index.quenlit-*.bak")).read_bytes()

        # Recovery, then a bump without a commit, which leaves git alone.
        recovering = run_killed_at(calls, at, "patch", cwd=repo)
        locked = locked or (repo / ".git" / "index.lock").exists()
        after = run_quenlit("patch", cwd=repo, timeout=120)

        assert after.returncode == 0, f"{calls} #{at}: {after.stderr}"
        assert (repo / ".git" / "index").read_bytes() == before, f"{calls} #{at}"
        assert not (repo / ".git" / "index.lock").exists(), f"{calls} #{at}"
        assert leftovers(repo) == [] and not (repo / RECORD).exists(), f"{calls} #{at}: {leftovers(repo)}"
        assert git(repo, "rev-parse", "HEAD") == began and git(repo, "tag", "--list") == ""
        if recovering.returncode != -9:
            assert recovering.returncode == 0, recovering.stderr
            assert locked is leaves_the_lock
            return
    raise AssertionError(f"a recovery still made {calls} calls after 50 kills")
