"""Who owns a bumped file: its owner, group and permission bits kept, the group where only it can be,
a file system that keeps no owners, and an ordinary user in a group-writable project."""

import errno
import logging
import os
import shutil
import tempfile
from pathlib import Path

import pytest
from commands import run_quenlit, run_quenlit_through
from projects import make_project, project_at, pyproject
from skips import as_user, needs_root, needs_to_run_as
from trees import contents

from quenlit.errors import BumpError
from quenlit.transaction.project_bump import bump


def refuse_owner(refused: "set[str]"):
    """An fchown that the process may not make: giving the owner ("owner"), or any group ("group")."""
    real = os.fchown

    def fchown(descriptor: int, uid: int, gid: int) -> None:
        if ("owner" in refused and uid != -1) or ("group" in refused and gid != -1):
            raise PermissionError(errno.EPERM, "Operation not permitted")
        real(descriptor, uid, gid)

    return fchown


@needs_root
@pytest.mark.parametrize(("refused", "group_kept"), [({"owner"}, True), ({"owner", "group"}, False)])
def test_the_group_is_kept_where_the_owner_cannot_be_and_losing_both_is_told(
    new_project, monkeypatch, caplog, refused: "set[str]", group_kept: bool
) -> None:
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    os.chown(root / "VERSION", 4243, 4242)
    monkeypatch.setattr(os, "fchown", refuse_owner(refused))

    with caplog.at_level(logging.WARNING, logger="quenlit"):
        bump("patch", config=root / "pyproject.toml")

    status = (root / "VERSION").stat()
    assert (status.st_gid == 4242) is group_kept
    warnings = [record.getMessage() for record in caplog.records if "keeps neither" in record.getMessage()]
    assert warnings == (
        []
        if group_kept
        else ["VERSION: the new file keeps neither the owner (4243) nor the group (4242) of the old one; it has 0:0"]
    )


def fchown_failing_with(number: int):
    def fchown(descriptor: int, uid: int, gid: int) -> None:
        raise OSError(number, os.strerror(number))

    return fchown


@pytest.mark.parametrize(
    ("number", "kept"), [(errno.ENOSYS, True), (errno.EOPNOTSUPP, True), (errno.EINVAL, True), (errno.EIO, False)]
)
def test_a_file_system_that_keeps_no_owners_is_bumped_and_a_real_failure_is_not(
    new_project, monkeypatch, number: int, kept: bool
) -> None:
    root = new_project(project_at("1.0.0", {"VERSION": b""}))
    # A FUSE file system answers every fchown so.
    monkeypatch.setattr(os, "fchown", fchown_failing_with(number))

    if kept:
        bump("patch", config=root / "pyproject.toml")
        assert contents(root) == project_at("1.0.1", {"VERSION": b""})
        return
    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")
    assert caught.value.problems == (f"pyproject.toml: {os.strerror(number)}; every file was restored",)
    assert contents(root) == project_at("1.0.0", {"VERSION": b""})


USER, STAFF = 4243, 4242


@needs_to_run_as(USER, USER)
def test_an_ordinary_user_in_a_group_writable_project_keeps_the_group() -> None:
    root = Path(tempfile.mkdtemp(prefix="quenlit-group-"))
    try:
        os.chmod(root, 0o755)
        project = root / "project"
        make_project(project, project_at("1.0.0", {"VERSION": b"", "mine.txt": b"", "own.txt": b""}))
        for path in (project, project / "pyproject.toml", project / "VERSION"):
            os.chown(path, 0, STAFF)
            os.chmod(path, 0o775 if path.is_dir() else 0o664)
        # A file of a group the user is not in: neither its owner nor its group can be kept.
        os.chown(project / "mine.txt", 0, 0)
        os.chmod(project / "mine.txt", 0o644)
        # The user's own file in such a group keeps its owner, which is no loss to warn of.
        os.chown(project / "own.txt", USER, 0)
        os.chmod(project / "own.txt", 0o664)
        result = run_quenlit_through(as_user(USER, USER, f"--groups={STAFF}"), "patch", cwd=project)
        assert result.returncode == 0, result.stderr
        for name in ("pyproject.toml", "VERSION"):
            assert (project / name).stat().st_gid == STAFF
        warnings = [line for line in result.stderr.splitlines() if "keeps neither" in line]
        assert warnings == [
            f"WARNING: mine.txt: the new file keeps neither the owner (0) nor the group (0) of the old one; it has {USER}:{USER}"
        ]
    finally:
        shutil.rmtree(root)


@pytest.mark.parametrize("mode", [0o640, 0o2775, 0o4750, 0o1644])
def test_a_rewritten_file_keeps_its_permission_bits_and_owner(new_project, mode: int):
    root = new_project({"pyproject.toml": pyproject("1.2.7", files=["VERSION"]), "VERSION": "1.2.7\n"})
    listed = root / "VERSION"
    owner = (1234, 5678) if os.geteuid() == 0 else (os.getuid(), os.getgid())
    os.chown(listed, *owner)
    listed.chmod(mode)

    result = run_quenlit("patch", cwd=root)

    assert result.returncode == 0, result.stderr
    status = listed.stat()
    assert (status.st_mode & 0o7777, status.st_uid, status.st_gid) == (mode, *owner)
