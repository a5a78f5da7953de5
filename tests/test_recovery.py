"""A bump killed at any system call is recovered by the next one: every file at one version, its
other bytes as they were, no stray file, and no commit or tag that disagrees with its files. A
rollback that cannot finish in the process is finished by the next bump, the same way back.

The kills are injected with strace, at the Nth call of each kind the commit makes, for every N
until a bump runs to its end untouched.
"""

import errno
import json
import logging
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest
from commands import (
    finished,
    run_killed_at,
    run_python,
    run_quenlit,
    run_signalled,
    run_traced,
    start_quenlit,
    traced_calls,
    unsynced_when_removed,
    wait_for,
)
from git_repos import MEMBER_TAGS, MEMBERS, add_hook, git, isolate_git, repo_state
from projects import listed_file, make_project, member_files, project_at
from skips import needs_chattr, needs_root, needs_setpriv, needs_strace
from trees import contents, leftovers, snapshot, write_files

from quenlit.errors import BumpError
from quenlit.files import RECORD_NAME as RECORD
from quenlit.git.step import GitStep
from quenlit.transaction.project_bump import bump

# Files in three folders, each with bytes around its version that must survive.
LISTED = {"src/app/__init__.py": b"# app\n", "docs/index.md": b"# Docs\n\n", "README.md": b"pip install app\n"}


# strace counts each system call on its own: every call of the bump, git's index included, goes
# through a folder's descriptor (the *at ones), none by path. (call, whether a plain bump makes it,
# whether a committed and tagged one does).
SYSCALLS = [
    ("renameat", True, True),
    ("rename", False, False),
    ("unlinkat", True, True),
    ("unlink", False, False),
    ("fsync", True, True),
    ("linkat", True, True),
    ("link", False, False),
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


# (where the first bump is killed, the calls its recovery is killed at, the bump's arguments)
RECOVERIES = [
    # Two files replaced (the first rename is the record's), so that recovery has renames to take back.
    pytest.param(("renameat", 4), "renameat", (), id="renameat"),
    pytest.param(("renameat", 4), "unlinkat", (), id="unlinkat"),
    pytest.param(("renameat", 4), "fsync", (), id="fsync"),
    # Killed as git's step began (at the link that keeps the index, after the four files' backups):
    # its recovery resumes the step.
    pytest.param(("linkat", 5), "unlinkat", ("--commit", "--tag"), id="unlinkat-commit-tag"),
    pytest.param(("linkat", 5), "renameat", ("--commit", "--tag"), id="renameat-commit-tag"),
]


@needs_strace
@pytest.mark.parametrize(("first", "calls", "args"), RECOVERIES)
def test_a_recovery_killed_at_any_call_and_again_is_recovered_by_the_next(
    new_project, first: "tuple[str, int]", calls: str, args: "tuple[str, ...]"
) -> None:
    for at in range(1, 200):
        root = new_project(project_at("1.0.0", LISTED), name=str(at), repo=bool(args))
        assert run_killed_at(*first, "patch", *args, cwd=root).returncode == -9
        recovering = run_killed_at(calls, at, "patch", *args, cwd=root)
        # A second kill, at the same call of the recovery of the first recovery.
        again = run_killed_at(calls, at, "patch", *args, cwd=root) if recovering.returncode else recovering

        after = run_quenlit("patch", *args, cwd=root, timeout=120)

        assert after.returncode == 0, f"{calls} #{at}: {after.stderr}"
        assert "next bump" not in after.stderr
        assert leftovers(root) == [] and not (root / RECORD).exists(), f"{calls} #{at}: {leftovers(root)}"
        # The killed runs' own bumps may have wholly happened too.
        version = version_of_every_file(root)
        if args:
            committed_state(root, version, at)
        if recovering.returncode == 0:
            assert version == "1.0.2"
            return
        assert recovering.returncode == -9 and again.returncode in (0, -9), (recovering.stderr, again.stderr)
        assert version in ("1.0.1", "1.0.2", "1.0.3")
    raise AssertionError(f"a recovery still made {calls} calls after 200 kills")


@needs_strace
def test_a_signal_during_recovery_ends_it_as_during_a_commit(new_project) -> None:
    root = new_project(project_at("1.0.0", LISTED))
    assert run_killed_at("renameat", 3, "patch", cwd=root).returncode == -9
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
def test_a_listed_file_removed_after_a_kill_is_named_with_its_backup_by_every_later_run(interrupted) -> None:
    # Killed after the first listed file was replaced; then the user removes that file.
    root = interrupted(project_at("1.0.0", LISTED), "renameat", 4)
    removed = next(name for name in LISTED if (root / name).read_bytes().endswith(b"V=1.0.1\n"))
    (root / removed).unlink()

    shown = run_quenlit("show", cwd=root)
    assert shown.returncode == 0, shown.stderr
    assert "a bump was interrupted here; before anything else, the next bump will roll it back" in shown.stderr

    result = run_quenlit("patch", cwd=root, timeout=120)

    assert result.returncode == 1
    [backup] = (root / removed).parent.glob(f".{Path(removed).name}.quenlit-*.bak")
    assert (
        f"quenlit: error: {removed}: removed since the bump replaced it, and left as it is; its bytes from before the "
        f"bump are in {backup.relative_to(root)}: remove that once you no longer need them"
    ) in result.stderr.splitlines(), result.stderr
    assert backup.read_bytes() == listed_file("1.0.0", LISTED[removed])
    assert not (root / RECORD).exists()
    again = run_quenlit("patch", cwd=root)
    assert again.returncode == 1
    assert again.stderr.splitlines()[0].endswith(f"({removed}): file not found"), again.stderr


@needs_strace
def test_recovery_comes_before_the_new_version_is_judged(new_project) -> None:
    root = new_project(project_at("1.0.0", LISTED))
    # Killed after pyproject.toml was replaced: it says 1.0.1, the other files 1.0.0.
    assert run_killed_at("renameat", 3, "patch", cwd=root).returncode == -9

    # Judged against the half-bumped pyproject.toml, 1.0.1 would be no upgrade.
    result = run_quenlit("1.0.1", cwd=root, timeout=120)

    assert result.returncode == 0, result.stderr
    assert version_of_every_file(root) == "1.0.1"
    assert leftovers(root) == [] and not (root / RECORD).exists()


@needs_strace
def test_recovery_waits_for_the_locks_of_every_folder_its_record_names(new_project, folder_lock) -> None:
    from quenlit.errors import BumpError
    from quenlit.transaction.project_bump import bump

    root = new_project(project_at("1.0.0", {"sub/shared.txt": b""}))
    assert run_killed_at("renameat", 3, "patch", cwd=root).returncode == -9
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
    """A repository whose release was killed just after its commit, as it starts the tag's git, the
    record's line naming the commit written (the `at`th start of a process, found by trying each in turn
    when not given); with that `at`."""
    for tried in range(1, 60) if at is None else [at]:
        repo = new_project(project_at("1.0.0", LISTED), name=f"{name}-{tried}", repo=True)
        began = git(repo, "rev-parse", "HEAD")
        assert run_killed_at("vfork", tried, *RELEASE, cwd=repo).returncode == -9
        if git(repo, "rev-parse", "HEAD") != began:
            assert '"commit":' in (repo / RECORD).read_text().splitlines()[-1]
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
def test_a_release_killed_while_it_builds_in_a_private_index_is_taken_back_and_the_index_removed(new_project) -> None:
    # An uncommitted edit in a changed file: the commit is built in a private index beside git's.
    for at in range(1, 60):
        repo = new_project(project_at("1.0.0", LISTED), name=f"repo-{at}", repo=True)
        write_files(repo, {"README.md": (repo / "README.md").read_text() + "draft\n"})
        began = git(repo, "rev-parse", "HEAD")
        assert run_killed_at("vfork", at, *RELEASE, "--allow-dirty", cwd=repo).returncode == -9
        if not any(name.startswith(".git/.index.quenlit-") and name.endswith(".tmp") for name in leftovers(repo)):
            continue

        after = run_quenlit("patch", "--allow-dirty", cwd=repo, timeout=120)

        assert after.returncode == 0, after.stderr
        assert leftovers(repo) == [] and not (repo / RECORD).exists(), leftovers(repo)
        assert git(repo, "rev-parse", "HEAD") == began and git(repo, "tag", "--list") == ""
        assert (repo / "README.md").read_text().endswith("draft\n")
        return
    raise AssertionError("no release was killed with its private index made")


@needs_strace
@pytest.mark.parametrize("by_hand", [commit_on_top, amend, no_commit], ids=["commit on top", "amended", "tag only"])
def test_a_commit_and_a_tag_made_by_hand_after_a_kill_are_left_and_named(new_project, by_hand) -> None:
    repo, _ = killed_after_its_commit(new_project, "repo")
    began = git(repo, "rev-parse", "HEAD^")
    by_hand(repo)
    git(repo, "tag", "--annotate", "--message=Mine", "v1.0.1")
    mine = git(repo, "rev-parse", "HEAD", "v1.0.1")
    backup = next((repo / ".git").glob(".index.quenlit-*.bak"))

    result = run_quenlit(*RELEASE, cwd=repo, timeout=120)

    assert result.returncode == 1, result.stderr
    assert git(repo, "rev-parse", "HEAD", "v1.0.1") == mine
    errors = [line for line in result.stderr.splitlines() if line.startswith("quenlit: error: ")]
    head = mine.split()[0][:12]
    assert errors[1:3] == [
        f"quenlit: error: HEAD: the bump's commit {head} was left in place, since a tag v1.0.1 the bump did not "
        "make points at it; check them with git log, and take back yourself what should not stay"
        if by_hand is no_commit
        else f"quenlit: error: HEAD: moved to {head}, a commit the bump did not make (a hook's, or one made by "
        f"hand), which was left in place; the bump began on {began[:12]}: check it with git log, and take back "
        "yourself what should not stay",
        f"quenlit: error: {repo / '.git' / 'index'}: git's index was left as it is, with HEAD; what it held "
        f"before the bump is in {backup}, to be removed once you have checked it",
    ]
    # The files stay with the commit that holds them, their old bytes named.
    assert all("left at the new version, with the commit git kept" in line for line in errors[3:]), errors
    backups = [path for path in repo.glob("**/.*.quenlit-*.bak") if ".git" not in path.parts]
    assert len(errors[3:]) == len(backups) == len(LISTED) + 1
    for path in backups:
        path.unlink()
    expected, found = project_at("1.0.1", LISTED), contents(repo)
    assert {name: found[name] for name in expected} == expected
    assert not (repo / RECORD).exists()

    # Nothing is left to recover: the next release is an ordinary one, on top of the user's.
    after = run_quenlit(*RELEASE, cwd=repo, timeout=120)

    assert after.returncode == 0, after.stderr
    assert git(repo, "rev-parse", "HEAD^", "v1.0.1") == mine
    assert (repo / "README.md").read_text().endswith("V=1.0.2\n")


# --- records that no bump of this user's wrote -------------------------------------------------------


def record_line(project: Path, folder: str, name: str, backup: str) -> str:
    """A first line as a bump writes it, naming one file."""
    state = dict.fromkeys(("device", "inode", "size", "mtime_ns", "ctime_ns", "owner", "crc32"), 1)
    entry = {"folder": folder, "name": name, "temporary": f".{name}.quenlit-0123456789ab.tmp", "backup": backup}
    files = [{**entry, "old": state, "new": state}]
    return json.dumps({"project": str(project / "pyproject.toml"), "files": files, "then": []}) + "\n"


def written_as_ours(root: Path, text: "str | bytes", mode: int = 0o600) -> None:
    """The record as this user's bump leaves it, in owner and (unless `mode`) mode: only what it says is wrong."""
    path = root / RECORD
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    path.chmod(mode)


BAK = ".VERSION.quenlit-0123456789ab.bak"
# (how the record comes to be there, given the project and a folder outside it; what the refusal says)
HOSTILE = [
    # The file itself as its own backup: a recovery that trusted it would delete the file.
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, str(root), "VERSION", "VERSION")),
        "cannot be read as the record of a bump",
        id="own-backup",
    ),
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, str(root), "../x", ".../x.quenlit-0123456789ab.bak")),
        "cannot be read",
        id="parent",
    ),
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, str(out), "VERSION", BAK)),
        "outside the project folder",
        id="outside",
    ),
    # A sibling whose name starts like the project's is outside it all the same.
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, f"{root}2", "VERSION", BAK)),
        "outside the project folder",
        id="sibling",
    ),
    # Folders by their real paths only: `..` could lead anywhere past a check of the prefix.
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, f"{root}/../{root.name}", "VERSION", BAK)),
        "cannot be read",
        id="dot-dot",
    ),
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, ".", "VERSION", BAK)), "cannot be read", id="relative"
    ),
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, str(root), "VERSION", BAK.replace(".bak", ".tmp"))),
        "cannot be read",
        id="temporary-as-backup",
    ),
    pytest.param(lambda root, out: written_as_ours(root, "[1, 2]\n"), "cannot be read", id="not-a-table"),
    # The formats before this one named files by device and inode alone.
    pytest.param(
        lambda root, out: written_as_ours(root, json.dumps({"files": [], "then": []}) + "\n"),
        "cannot be read",
        id="older-format",
    ),
    # Written by hand, or brought by an archive: not the mode a bump gives its record.
    pytest.param(
        lambda root, out: written_as_ours(root, record_line(root, str(root), "VERSION", BAK), 0o644),
        "has mode 0644",
        id="mode-0644",
    ),
    # A record linked in from elsewhere is not this bump's either.
    pytest.param(
        lambda root, out: (
            written_as_ours(out, record_line(root, str(root), "VERSION", BAK)),
            os.link(out / RECORD, root / RECORD),
        ),
        "2 links",
        id="hard-link",
    ),
]


@pytest.mark.parametrize(("arrange", "expected"), HOSTILE)
def test_a_record_this_users_bump_did_not_write_is_refused_and_kept(
    new_project, tmp_path: Path, arrange, expected: str
) -> None:
    root = new_project(project_at("1.2.7", {"VERSION": b""}))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "VERSION").write_text("V=1.2.7\n")
    arrange(root, outside)
    before = snapshot(tmp_path)

    for args in (["patch"], ["patch", "--dry-run"]):
        result = run_quenlit(*args, cwd=root)

        assert result.returncode == 1
        first = result.stderr.splitlines()[0]
        assert first.startswith("quenlit: error: .quenlit-bump.record: ") and expected in first, result.stderr
        assert "--allow-outside" not in result.stderr
        assert result.stderr.splitlines()[-1] == "quenlit: no file was changed"
        assert snapshot(tmp_path) == before


def test_a_record_committed_to_a_repository_is_refused_in_a_clone(new_project, tmp_path: Path) -> None:
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "VERSION").write_text("V=1.2.7\n")
    origin = new_project({**project_at("1.2.7", {"VERSION": b""})}, name="origin", repo=True)
    # It names the victim's folder, and a backup of the bump's name beside the victim's file.
    (origin / RECORD).write_text(record_line(tmp_path / "clone", str(victim), "VERSION", BAK))
    (victim / BAK).write_text("planted\n")
    git(origin, "add", RECORD)
    git(origin, "commit", "--quiet", "--message=Record")
    # With a umask that gives the clone's files the mode of a real record.
    cloned = subprocess.run(
        ["sh", "-c", f"umask 077 && git clone --quiet '{origin}' '{tmp_path / 'clone'}'"],
        capture_output=True,
        text=True,
    )
    assert cloned.returncode == 0, cloned.stderr
    clone = tmp_path / "clone"
    assert (clone / RECORD).stat().st_mode & 0o777 == 0o600
    before = snapshot(tmp_path)

    result = run_quenlit("patch", cwd=clone)

    assert result.returncode == 1
    assert result.stderr.splitlines()[0].startswith("quenlit: error: .quenlit-bump.record: tracked or staged in git"), (
        result.stderr
    )
    assert snapshot(tmp_path) == before


@needs_root
@needs_setpriv
def test_another_users_record_in_a_shared_sticky_folder_is_refused(new_project) -> None:
    # A folder all users may write in, as /tmp is, that the other user can reach.
    shared = Path(tempfile.mkdtemp(prefix="quenlit-shared-"))
    try:
        shared.chmod(0o1777)
        make_project(shared, project_at("1.2.7", {"VERSION": b""}))
        (shared / "secret").mkdir(mode=0o700)
        (shared / "secret" / "file").write_text("root's\n")
        planted = record_line(shared, str(shared), "pyproject.toml", ".pyproject.toml.quenlit-0123456789ab.bak")
        script = (
            f"umask 077 && printf '%s' '{planted.strip()}' > '{shared / RECORD}' && "
            f"printf 'hook = 1' > '{shared}/.pyproject.toml.quenlit-0123456789ab.bak'"
        )
        written = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c", script],
            capture_output=True,
            text=True,
        )
        assert written.returncode == 0, written.stderr
        before = snapshot(shared)

        result = run_quenlit("patch", cwd=shared)

        assert result.returncode == 1
        assert result.stderr.splitlines()[0].startswith(
            f"quenlit: error: .quenlit-bump.record: owned by user {pwd.getpwnam('nobody').pw_uid}, not by you (0)"
        ), result.stderr
        assert snapshot(shared) == before
    finally:
        shutil.rmtree(shared)


@needs_strace
def test_the_record_of_a_copied_project_names_the_original_and_suggests_no_option(interrupted, tmp_path: Path) -> None:
    original = interrupted(project_at("1.0.0", LISTED), "renameat", 3)
    copy = tmp_path / "copy"
    shutil.copytree(original, copy, symlinks=True)
    before = snapshot(tmp_path)

    for args in (["patch"], ["patch", "--allow-outside"]):
        result = run_quenlit(*args, cwd=copy)

        assert result.returncode == 1
        assert result.stderr.splitlines()[0] == (
            f"quenlit: error: .quenlit-bump.record: the record of an interrupted bump of {original / 'pyproject.toml'}, "
            "another project (is this folder a copy of it?); nothing was done with it here: check the files here, then remove it"
        ), result.stderr
        assert "--allow" not in result.stderr.splitlines()[0]
        assert snapshot(tmp_path) == before


@needs_strace
@pytest.mark.parametrize(
    ("calls", "leaves_the_lock"), [("linkat", False), ("fchmod", False), ("renameat", True), ("unlinkat", False)]
)
def test_a_recovery_killed_while_it_writes_the_index_back_is_finished_by_the_next(
    new_project, calls: str, leaves_the_lock: bool
) -> None:
    _, after_the_commit = killed_after_its_commit(new_project, "found")
    locked = False
    for at in range(1, 50):
        repo, _ = killed_after_its_commit(new_project, f"{calls}-{at}", after_the_commit)
        began = git(repo, "rev-parse", "HEAD^")
        before = next((repo / ".git").glob(".index.quenlit-*.bak")).read_bytes()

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


@needs_strace
@pytest.mark.parametrize(
    "damage",
    [
        lambda data: data[: len(data) // 2],
        lambda data: data[:-1] + b"x",
        lambda data: b"\0" * len(data),
        lambda data: b"",
    ],
    ids=["cut-in-its-first-line", "first-line-damaged", "nul-filled", "empty"],
)
def test_a_record_that_cannot_be_read_is_refused_and_kept(interrupted, damage) -> None:
    # Killed at the first backup link: the record is whole, pyproject.toml not yet replaced.
    root = interrupted(project_at("1.0.0", LISTED), "linkat", 1)
    written_as_ours(root, damage((root / RECORD).read_bytes()))
    before = snapshot(root)

    for args in (["patch"], ["check"]):
        result = run_quenlit(*args, cwd=root)

        assert result.returncode == 1
        assert "quenlit: error: .quenlit-bump.record: cannot be read as the record of a bump" in result.stderr, (
            result.stderr
        )
        assert snapshot(root) == before


@needs_strace
def test_a_last_line_cut_short_is_read_as_never_written(interrupted) -> None:
    # A power cut as a later line was being written: all but its end reached the disk.
    root = interrupted(project_at("1.0.0", LISTED), "linkat", 1)
    written_as_ours(root, (root / RECORD).read_bytes() + b'{"done": "gi')

    result = run_quenlit("patch", cwd=root)

    assert result.returncode == 0, result.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in result.stderr
    assert version_of_every_file(root) == "1.0.1"
    assert leftovers(root) == [] and not (root / RECORD).exists()


# --- what moved since the kill is left as it is -------------------------------------------------------


def append(path: Path, data: bytes) -> None:
    with path.open("ab") as file:  # in place, as `>>` does: the same file
        file.write(data)


def save_as_an_editor_does(path: Path, data: bytes) -> None:
    path.with_name("saved").write_bytes(path.read_bytes() + data)
    path.with_name("saved").replace(path)


def retouch(path: Path) -> None:
    """Edit the file in place to bytes of the same size, and give it back its modification time: only
    its bytes tell the edit."""
    status = path.stat()
    data = path.read_bytes()
    with path.open("r+b") as file:
        file.write(retouched(data))
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def retouched(data: bytes) -> bytes:
    return data.replace(b'"1.0.1"', b'"1.0.9"')


def backup_of(root: Path, name: str) -> Path:
    return next(root.glob(f".{name}.quenlit-*.bak"))


MINE = b"# mine\n"
# Each after a kill with pyproject.toml replaced and README.md not: what the user did, what the
# recovery leaves (None: nothing, and the bump goes on), and the bytes each file then holds.
MOVED = [
    pytest.param(
        lambda root: append(root / "pyproject.toml", MINE),
        "pyproject.toml: changed since the bump replaced it, and left as it is; its bytes from before the bump are in .pyproject.toml.quenlit-",
        {"pyproject.toml": "new+mine"},
        id="in-place-edit-of-a-new-file",
    ),
    pytest.param(
        lambda root: save_as_an_editor_does(root / "pyproject.toml", MINE),
        "pyproject.toml: changed since the bump replaced it, and left as it is; its bytes from before the bump are in",
        {"pyproject.toml": "new+mine"},
        id="editor-save-of-a-new-file",
    ),
    pytest.param(
        lambda root: retouch(root / "pyproject.toml"),
        "pyproject.toml: changed since the bump replaced it, and left as it is; its bytes from before the bump are in",
        {"pyproject.toml": "new, retouched"},
        id="same-size-edit-keeping-its-time",
    ),
    # The user then removes the backup, as the line said: still no "rolled back".
    pytest.param(
        lambda root: (append(root / "pyproject.toml", MINE), backup_of(root, "pyproject.toml").unlink()),
        "pyproject.toml: changed since the bump replaced it, and left as it is; its bytes from before the bump went with its backup",
        {"pyproject.toml": "new+mine"},
        id="edit-then-backup-removed",
    ),
    pytest.param(
        lambda root: backup_of(root, "pyproject.toml").unlink(),
        "pyproject.toml: left at the new version, as its backup .pyproject.toml.quenlit-",
        {"pyproject.toml": "new"},
        id="backup-removed",
    ),
    pytest.param(
        lambda root: append(backup_of(root, "pyproject.toml"), MINE),
        "pyproject.toml: left at the new version, as .pyproject.toml.quenlit-",
        {"pyproject.toml": "new"},
        id="backup-edited",
    ),
    # A file the bump never replaced keeps the user's edit, and is bumped with it.
    pytest.param(
        lambda root: append(root / "README.md", MINE),
        None,
        {"README.md": "old+mine"},
        id="in-place-edit-of-an-old-file",
    ),
    pytest.param(
        lambda root: save_as_an_editor_does(root / "README.md", MINE),
        None,
        {"README.md": "old+mine"},
        id="editor-save-of-an-old-file",
    ),
]


@needs_strace
@pytest.mark.parametrize(("change", "left", "expected"), MOVED)
def test_what_changed_after_a_kill_is_kept_and_told_once(interrupted, change, left: "str | None", expected) -> None:
    listed = {"README.md": b"pip install app\n"}
    root = interrupted(project_at("1.0.0", listed), "renameat", 3)
    old, new = project_at("1.0.0", listed), project_at("1.0.1", listed)
    change(root)
    holds = {
        "new": new,
        "old": old,
        "new+mine": {name: data + MINE for name, data in new.items()},
        "old+mine": {name: data + MINE for name, data in old.items()},
        "new, retouched": {name: retouched(data) for name, data in new.items()},
    }

    result = run_quenlit("patch", cwd=root, timeout=120)

    assert "next bump" not in result.stderr
    assert not (root / RECORD).exists()
    if left is None:
        assert result.returncode == 0, result.stderr
        assert "found the record of an interrupted bump; it is now rolled back" in result.stderr
        # Rolled back, then bumped: the user's bytes are bumped with the rest.
        ((name, kind),) = expected.items()
        assert (root / name).read_bytes() == {"old+mine": project_at("1.0.1", listed)[name] + MINE}[kind]
        assert leftovers(root) == []
        return
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert (
        lines[0]
        == "quenlit: error: pyproject.toml: found the record of an interrupted bump; it is now rolled back, but for:"
    )
    assert lines[1].startswith(f"quenlit: error: {left}"), result.stderr
    assert lines[-1] == "quenlit: everything else was put back; what is named above is left for you"
    for name, kind in expected.items():
        assert (root / name).read_bytes() == holds[kind][name]
    # What could be rolled back was, and the backup named is the only one left.
    assert (root / "README.md").read_bytes() == old["README.md"]
    kept = [name for name in leftovers(root)]
    if "are in " in lines[1]:
        named = lines[1].split("are in ", 1)[1].split(":", 1)[0]
        assert kept == [named] and (root / named).read_bytes() == old["pyproject.toml"]
    # Told once: the next bump has no record to act on, and says nothing of one.
    again = run_quenlit("patch", cwd=root, timeout=120)
    assert "interrupted" not in again.stderr and "next bump" not in again.stderr


@needs_strace
def test_recovery_syncs_each_file_it_puts_back_and_its_folder_before_it_removes_the_record(
    interrupted, tmp_path: Path
) -> None:
    # Two files replaced, in two folders, before the kill.
    root = interrupted(project_at("1.0.0", LISTED), "renameat", 4)
    trace = tmp_path / "trace"

    result = run_traced(trace, "patch", cwd=root)

    assert result.returncode == 0, result.stderr
    real = os.path.realpath(root)
    recovered, bumped = unsynced_when_removed(traced_calls(trace), os.path.join(real, RECORD))
    put_back, unsynced = recovered
    assert sorted(put_back) == [os.path.join(real, name) for name in ("pyproject.toml", "src/app/__init__.py")]
    assert unsynced == []
    assert bumped[1] == []


# --- in process: the same way back ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "edit",
    [["sh", "-c", "echo '# x' >> README.md"], ["sh", "-c", "sed -i 's/V=/v=/' README.md"]],
    ids=["in-place", "renamed-over"],
)
def test_a_failed_hook_after_a_hook_changed_a_bumped_file_takes_back_both(new_project, edit: "list[str]") -> None:
    listed = {"README.md": b"pip install app\n"}
    files = project_at("1.0.0", listed)
    hooks = json.dumps([edit, ["false"]])
    files["pyproject.toml"] += f"\n[tool.bumpversion]\ncommit = true\nbefore_commit = {hooks}\n".encode()
    repo = new_project(files, name="repo", repo=True)
    before = snapshot(repo)

    result = run_quenlit("patch", cwd=repo)

    assert result.returncode == 1
    assert result.stderr.splitlines()[-2:] == [
        "quenlit: error: before_commit hook false failed (exit status 1)",
        "quenlit: no file was changed",
    ], result.stderr
    assert snapshot(repo) == before


# --- several projects released at once, killed in git's step ------------------------------------------

# git's step of a release of every member, alone: its record a JSON line a state, as the bump's
# record keeps them; killed by SIGKILL at the first checkpoint after the ref named by its third
# argument exists, or by the test.
RELEASE_MEMBERS = """
import json, os, signal, sys
from quenlit.git.checks import prepare
from quenlit.git.settings import WORKSPACE_MESSAGE, WORKSPACE_TAG_NAME, GitRequest, Release

root, record, kill_once, members, push = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), sys.argv[5]
files = [os.path.join(root, "packages", name, "pyproject.toml") for name in members]
request = GitRequest(commit=True, tag=True, push=push == "push", tag_name=WORKSPACE_TAG_NAME, message=WORKSPACE_MESSAGE)
releases = [Release(name, old, new) for name, (old, new) in members.items()]
step = prepare(root, request, "", "", files, releases=releases).step()
for path, (old, new) in zip(files, members.values()):
    with open(path) as file:
        text = file.read()
    with open(path, "w") as file:
        file.write(text.replace(old, new))


def announce(state, durable=True):
    with open(record, "a") as file:
        file.write(json.dumps(state) + "\\n")


def checkpoint():
    if kill_once and os.path.exists(os.path.join(root, ".git", kill_once)):
        os.kill(os.getpid(), signal.SIGKILL)


step.begin(announce)
step.run(checkpoint)
"""


def release_members(root: Path, record: Path, kill_once: str = "", push: str = "") -> "list[str]":
    return ["-c", RELEASE_MEMBERS, str(root), str(record), kill_once, json.dumps(MEMBERS), push]


def resumed_from(root: Path, record: Path) -> GitStep:
    """The step as a later run finds it: from the last state its record holds."""
    return GitStep.resume(str(root), json.loads(record.read_text().splitlines()[-1]))


@pytest.mark.parametrize(
    ("kill_once", "made"),
    [("refs/tags/plugin-a-v2.1.0", 2), ("refs/tags/plugin-b-v1.0.0", 3)],
    ids=["between the second and the third tag", "after every tag"],
)
def test_several_projects_killed_among_their_tags_take_back_exactly_the_tags_made(
    new_project, tmp_path: Path, kill_once: str, made: int
) -> None:
    root = new_project(member_files(), name="members", repo=True)
    git(root, "tag", "plugin-b-v0.9.0")  # a release of its own, from before
    before = repo_state(root)
    record = tmp_path / "record"

    killed = run_python(*release_members(root, record, kill_once), cwd=root)

    assert killed.returncode == -signal.SIGKILL, killed.stderr
    assert git(root, "tag", "--list").splitlines() == sorted([*MEMBER_TAGS[:made], "plugin-b-v0.9.0"])
    resumed = resumed_from(root, record)
    resumed.undo()
    resumed.finish()
    assert repo_state(root) == before


@pytest.mark.parametrize("lands", [True, False], ids=["the remote takes it", "the remote refuses it"])
def test_several_projects_killed_during_their_push_stand_or_go_back_by_what_the_remote_holds(
    new_project, tmp_path: Path, lands: bool
) -> None:
    root = new_project(member_files(), name="members", remote=True)
    remote = root.parent / "origin.git"
    receiving = tmp_path / "receiving"
    add_hook(remote, "pre-receive", f"touch '{receiving}'\nsleep 1\nexit {0 if lands else 1}\n")
    before = repo_state(root), git(remote, "for-each-ref")
    record = tmp_path / "record"

    process = start_quenlit(cwd=root, via=tuple(release_members(root, record, push="push")))
    wait_for(receiving)
    process.kill()
    [(status, _, _)] = finished([process])
    assert status == -signal.SIGKILL

    # Waits for the push the record names, then asks the remote.
    resumed = resumed_from(root, record)
    assert resumed.reached_remote() is lands
    if lands:
        refs = ["refs/heads/main", *(f"refs/tags/{tag}" for tag in MEMBER_TAGS)]
        assert git(remote, "rev-parse", *refs) == git(root, "rev-parse", "HEAD", *refs[1:])
    else:
        resumed.undo()
        assert (repo_state(root), git(remote, "for-each-ref")) == before
    resumed.finish()


@needs_strace
def test_several_projects_killed_as_each_git_command_starts_are_taken_back(new_project, tmp_path: Path) -> None:
    root = new_project(member_files(), name="members", repo=True)
    # The step opens a descriptor on each git command it starts: the commit, then each tag.
    at, status = 0, None
    while status != 0:
        at += 1
        write_files(root, member_files())  # the files are the transaction's to put back
        before = repo_state(root)
        record = tmp_path / f"record-{at}"
        strace = ["strace", "-o", os.devnull, "-e", f"inject=pidfd_open:signal=SIGKILL:when={at}"]
        status = run_python(*release_members(root, record), cwd=root, prefix=strace).returncode
        if status != 0:
            assert status == -signal.SIGKILL
            # The command it had started is waited for, then all is taken back.
            resumed = resumed_from(root, record)
            resumed.undo()
            resumed.finish()
            assert repo_state(root) == before, f"killed as git command {at} started"
    assert at == 1 + len(MEMBER_TAGS) + 1
    assert git(root, "tag", "--list").splitlines() == list(MEMBER_TAGS)


# --- a rollback that cannot finish, finished by the next bump -------------------------------------


@pytest.fixture
def immutable_folders():
    """Folders made immutable by the test or its hook; made mutable again at the end, whatever happened."""
    made: list[Path] = []
    yield made.append
    for folder in made:
        subprocess.run(["chattr", "-i", str(folder)], check=False)


@needs_root
@needs_chattr
def test_a_rollback_that_cannot_finish_keeps_the_old_bytes_and_the_next_bump_finishes_it(
    new_project, immutable_folders
) -> None:
    listed = {"sub/VERSION": b"# sub\n", "README.md": b"# app\n"}
    repo = new_project(project_at("1.0.0", listed), name="repo", repo=True)
    sub = repo / "sub"
    immutable_folders(sub)
    # The hook makes a folder the bump wrote in immutable, then refuses the commit.
    add_hook(repo, "pre-commit", f"chattr +i '{sub}'\nexit 1\n")

    refused = run_quenlit("patch", "--commit", cwd=repo)

    lines = refused.stderr.splitlines()
    assert refused.returncode == 1
    unrestored = [line for line in lines if line.startswith("quenlit: error: sub/VERSION: not restored")]
    assert len(unrestored) == 1, lines
    backup = unrestored[0].rsplit("its old bytes are in ", 1)[1]
    assert (repo / backup).read_bytes() == listed_file("1.0.0", listed["sub/VERSION"])
    assert lines[-1] == "quenlit: the rollback is unfinished; its record is kept, and the next bump tries again"
    assert "Traceback" not in refused.stderr
    # What could be restored was; the record stays for the rest.
    assert (repo / "README.md").read_bytes() == listed_file("1.0.0", listed["README.md"])
    assert (repo / RECORD).exists()

    subprocess.run(["chattr", "-i", str(sub)], check=True)
    (repo / ".git/hooks/pre-commit").unlink()
    shown = run_quenlit("show", cwd=repo)
    assert "the next bump will roll it back" in shown.stderr

    after = run_quenlit("patch", "--commit", cwd=repo)

    assert after.returncode == 0, after.stderr
    assert "found the record of an interrupted bump; it is now rolled back" in after.stderr
    assert after.stdout == "1.0.1\n"
    assert {name: data for name, data in contents(repo).items() if not name.startswith(".git/")} == project_at(
        "1.0.1", listed
    )
    assert git(repo, "status", "--porcelain") == ""
    assert git(repo, "log", "--format=%s") == "Bump version: 1.0.0 → 1.0.1\nFirst"


def test_a_rollback_without_hard_links_puts_the_old_bytes_back(new_project, monkeypatch) -> None:
    root = new_project(project_at("1.0.0", {"a/VERSION": b"# a\n", "b/VERSION": b"# b\n"}))
    before = contents(root)

    def no_links(*args: object, **kwargs: object) -> None:
        raise OSError(errno.EPERM, "Operation not permitted")

    real_replace = os.replace
    renames = []

    def second_rename_fails(*args: object, **kwargs: object) -> None:
        renames.append(args)
        if len(renames) == 2:
            raise OSError(errno.EIO, "Input/output error")
        real_replace(*args, **kwargs)  # type: ignore[arg-type]

    monkeypatch.setattr(os, "link", no_links)
    monkeypatch.setattr(os, "replace", second_rename_fails)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert caught.value.problems[0].endswith("Input/output error; every file was restored")
    assert contents(root) == before


def test_a_restore_that_is_refused_keeps_the_backup_where_removing_it_would_work(new_project, monkeypatch) -> None:
    root = new_project(project_at("1.0.0", {"a/VERSION": b"# a\n", "b/VERSION": b"# b\n"}))
    before = contents(root)
    real_replace = os.replace
    renames = []

    def refused_rename(source: str, *args: object, **kwargs: object) -> None:
        renames.append(source)
        if source.endswith(".bak"):
            raise OSError(errno.EPERM, "Operation not permitted")
        if len(renames) == 2:
            raise OSError(errno.EIO, "Input/output error")
        real_replace(source, *args, **kwargs)  # type: ignore[arg-type]

    monkeypatch.setattr(os, "replace", refused_rename)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    assert caught.value.unfinished
    unrestored = [problem for problem in caught.value.problems if "not restored" in problem]
    assert len(unrestored) == 1, caught.value.problems
    backup = unrestored[0].rsplit("its old bytes are in ", 1)[1]
    assert (root / backup).read_bytes() == before["pyproject.toml"]
    assert (root / RECORD).exists()

    monkeypatch.undo()
    assert bump("patch", config=root / "pyproject.toml").new_version == "1.0.1"
    assert contents(root) == project_at("1.0.1", {"a/VERSION": b"# a\n", "b/VERSION": b"# b\n"})


def test_a_backup_that_cannot_go_after_the_commit_is_removed_by_the_next_bump(new_project, monkeypatch, caplog) -> None:
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    real_unlink = os.unlink

    def backups_stay(name: str, *args: object, **kwargs: object) -> None:
        if name.endswith(".bak"):
            raise OSError(errno.EBUSY, "Device or resource busy")
        real_unlink(name, *args, **kwargs)  # type: ignore[arg-type]

    monkeypatch.setattr(os, "unlink", backups_stay)
    with caplog.at_level(logging.WARNING, logger="quenlit"):
        assert bump("patch", config=root / "pyproject.toml").new_version == "1.0.1"
    assert "Some backups of the old files could not be removed; the next bump removes them" in caplog.messages
    assert (root / RECORD).exists()

    monkeypatch.undo()
    assert bump("patch", config=root / "pyproject.toml").new_version == "1.0.2"
    assert leftovers(root) == [] and not (root / RECORD).exists()
    assert contents(root) == project_at("1.0.2", {"VERSION": b""})


def test_what_git_could_not_undo_is_reported_and_the_record_kept(new_project, tmp_path: Path, monkeypatch) -> None:
    repo = new_project(project_at("1.0.0", {"VERSION": b""}), name="repo", repo=True)
    add_hook(repo, "pre-commit", "exit 1\n")

    def undo_fails(self: object) -> None:
        raise BumpError("tag v1.0.1: could not be deleted: cannot lock ref")

    monkeypatch.setattr(GitStep, "undo", undo_fails)
    with pytest.raises(BumpError) as caught:
        bump("patch", config=repo / "pyproject.toml", commit=True)

    assert caught.value.unfinished
    assert "tag v1.0.1: could not be deleted: cannot lock ref" in caught.value.problems
    assert (repo / RECORD).exists()
    monkeypatch.undo()
    (repo / ".git/hooks/pre-commit").unlink()
    isolate_git(monkeypatch, tmp_path)  # undone with the rest
    assert bump("patch", config=repo / "pyproject.toml").new_version == "1.0.1"
    assert not (repo / RECORD).exists() and leftovers(repo) == []
