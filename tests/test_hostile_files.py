"""Projects whose files are broken, odd or hostile, end to end on disk: what the caller receives, and
what is on disk afterwards."""

import logging
import os
import pathlib

import pytest
from trees import snapshot, write_files

import quenlit.version_managment as version_managment
from quenlit.version_managment import VersionManager

PYPROJECT = '[project]\nname = "app"\nversion = "1.2.7"  # kept\n'
LISTS_VERSION = PYPROJECT + '\n[[tool.bumpversion.file]]\nfilename = "VERSION"\n'
BUMPED = LISTS_VERSION.replace('"1.2.7"', '"1.2.8"')


@pytest.fixture
def root(new_project, monkeypatch) -> pathlib.Path:
    """The project's folder, and the working directory, which the listed files' names are relative to."""
    folder = new_project({})
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def project(root: pathlib.Path):
    """Writes the files given into the project; gives its pyproject.toml."""

    def make(files: "dict[str, str | bytes]") -> pathlib.Path:
        write_files(root, files)
        return root / "pyproject.toml"

    return make


def config_apart(entries: "dict[str, object]") -> "tuple[object, dict[str, object]]":
    """pyproject.toml's bytes, and the other entries of a snapshot: what a save changes, and what it keeps."""
    rest = dict(entries)
    config = rest.pop("pyproject.toml")
    assert isinstance(config, tuple)
    return config[0], rest


@pytest.mark.parametrize(
    ("files", "error"),
    [
        pytest.param({"pyproject.toml": "[project\nversion = "}, ValueError, id="invalid-toml"),
        pytest.param({"pyproject.toml": b'[project]\nversion = "1.2.7" # \xff\n'}, UnicodeDecodeError, id="not-utf8"),
        pytest.param({"pyproject.toml/inside": ""}, IsADirectoryError, id="a-folder"),
        pytest.param({}, FileNotFoundError, id="missing"),
    ],
)
def test_unloadable_config_fails_construction_and_stays_as_it_was(project, root, files, error):
    path = project(files)
    before = snapshot(root)

    with pytest.raises(error):
        VersionManager(path)

    assert snapshot(root) == before


@pytest.mark.parametrize(
    ("pyproject", "error", "message"),
    [
        # What reading the version raises is the class's concern (test_construction); here, that the
        # caller of a bump gets it and nothing is written.
        pytest.param("[tool.other]\nkey = 1\n", KeyError, '"project"', id="no-project-table"),
        pytest.param('[project]\nname = "app"\n', KeyError, '"version"', id="no-version"),
        pytest.param(
            'project = "app"\n', TypeError, "string indices must be integers, not 'str'", id="project-is-a-string"
        ),
    ],
)
@pytest.mark.parametrize("dry_run", [False, True], ids=["real", "dry"])
def test_config_without_a_version_refuses_every_bump(project, root, pyproject, error, message, dry_run):
    manager = VersionManager(project({"pyproject.toml": pyproject}))
    before = snapshot(root)

    with pytest.raises(error) as raised:
        manager.bump_version("patch", "2.0.0", dry_run)
    assert message in str(raised.value)

    assert snapshot(root) == before


def test_integer_version_is_read_as_text_and_replaced_by_a_string(project, root):
    path = project({"pyproject.toml": LISTS_VERSION.replace('"1.2.7"', "2"), "VERSION": "2\n"})
    manager = VersionManager(path)
    assert manager.get_current_version() == "2"
    before = snapshot(root)

    with pytest.raises(ValueError, match="Invalid version: '2'"):
        manager.bump_version("patch")
    assert snapshot(root) == before

    assert manager.bump_version("patch", "3.0.0") == "3.0.0"
    assert path.read_text() == LISTS_VERSION.replace('"1.2.7"', '"3.0.0"')
    assert (root / "VERSION").read_text() == "3.0.0\n"


def files_setting(value: str) -> str:
    return PYPROJECT + "\n[tool.bumpversion]\nfile = " + value + "\n"


@pytest.mark.parametrize(
    ("files", "error"),
    [
        pytest.param({"pyproject.toml": LISTS_VERSION, "VERSION/inside": "1.2.7\n"}, IsADirectoryError, id="a-folder"),
        pytest.param(
            {"pyproject.toml": LISTS_VERSION, "VERSION": b"\xff\xfe 1.2.7\n"}, UnicodeDecodeError, id="not-utf8"
        ),
        # Which file settings the walk refuses, and how, is the walk's own concern (test_update_files).
        pytest.param(
            {"pyproject.toml": files_setting('"VERSION"'), "VERSION": "1.2.7\n"}, AttributeError, id="a-string"
        ),
        pytest.param({"pyproject.toml": files_setting("3"), "VERSION": "1.2.7\n"}, TypeError, id="a-number"),
        pytest.param(
            {"pyproject.toml": files_setting('["VERSION"]'), "VERSION": "1.2.7\n"},
            AttributeError,
            id="a-list-of-strings",
        ),
    ],
)
def test_walk_of_the_listed_files_that_fails(project, root, files, error):
    manager = VersionManager(project(files))
    before = snapshot(root)
    bumped = files["pyproject.toml"].replace('"1.2.7"', '"1.2.8"')

    with pytest.raises(error):
        manager.bump_version("patch")

    # The configuration is saved before the listed files are walked, so it holds the new version
    # whatever the walk then meets; the rest is as it was.
    assert (root / "pyproject.toml").read_text() == bumped
    assert config_apart(snapshot(root)) == (bumped.encode(), config_apart(before)[1])


def test_listed_symbolic_link_is_followed_and_stays_a_link(project, root):
    manager = VersionManager(project({"pyproject.toml": LISTS_VERSION, "real/VERSION": "1.2.7\n"}))
    (root / "VERSION").symlink_to(os.path.join("real", "VERSION"))

    assert manager.bump_version("patch") == "1.2.8"

    assert os.readlink(root / "VERSION") == os.path.join("real", "VERSION")
    assert (root / "real" / "VERSION").read_text() == "1.2.8\n"


def test_listed_dangling_link_is_passed_over_with_a_warning(project, root, caplog):
    manager = VersionManager(project({"pyproject.toml": LISTS_VERSION, "real/VERSION": "1.2.7\n"}))
    (root / "VERSION").symlink_to("nowhere")
    before = snapshot(root)

    with caplog.at_level(logging.WARNING, logger="quenlit.version_managment"):
        assert manager.bump_version("patch") == "1.2.8"

    assert [record.levelname for record in caplog.records] == ["WARNING"]
    assert "File VERSION not found, skipping." in caplog.records[0].getMessage()
    assert config_apart(snapshot(root)) == (BUMPED.encode(), config_apart(before)[1])


def test_config_behind_a_symbolic_link_is_replaced_at_its_target(project, root):
    project({"real/pyproject.toml": LISTS_VERSION, "VERSION": "1.2.7\n"})
    target = root / "real" / "pyproject.toml"
    target.chmod(0o640)
    link = root / "pyproject.toml"
    link.symlink_to(os.path.join("real", "pyproject.toml"))
    inode = target.stat().st_ino

    assert VersionManager(link).bump_version("patch") == "1.2.8"

    assert os.readlink(link) == os.path.join("real", "pyproject.toml")
    assert target.read_text() == BUMPED
    # A new file renamed over the old one: a reader never sees half a file.
    assert target.stat().st_ino != inode
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(root / "real")) == ["pyproject.toml"]
    assert (root / "VERSION").read_text() == "1.2.8\n"


def fail_with_a_full_disk(*args):
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize(
    ("new_version", "failing", "error"),
    [
        pytest.param("\ud800", None, UnicodeEncodeError, id="unencodable-version"),
        pytest.param("1.2.8", "fsync", OSError, id="fsync-fails"),
        pytest.param("1.2.8", "replace", OSError, id="rename-fails"),
    ],
)
def test_failed_save_leaves_the_config_byte_for_byte(project, root, monkeypatch, new_version, failing, error):
    manager = VersionManager(project({"pyproject.toml": LISTS_VERSION, "VERSION": "1.2.7\n"}))
    before = snapshot(root)

    with monkeypatch.context() as patch, pytest.raises(error):
        if failing is not None:
            patch.setattr(os, failing, fail_with_a_full_disk)
        manager.bump_version("patch", new_version)

    # No temporary file is left, and the listed files are not reached.
    assert snapshot(root) == before
    # The document in memory keeps the new version.
    assert manager.get_current_version() == new_version


@pytest.mark.huge
def test_huge_listed_file_is_updated_by_one_replace_over_its_whole_text(project, root, monkeypatch):
    # What the update does, not how long it takes: one read, one str.replace of the whole text
    # (linear in its length), one write. A search of its own, or a replace per occurrence, shows.
    events = []

    class Text(str):
        def replace(self, *args):
            events.append(("replace", args))
            return str.replace(self, *args)

    class WatchedPath(pathlib.Path):
        def read_text(self, *args, **kwargs):
            events.append(("read_text", self.name))
            return Text(super().read_text(*args, **kwargs))

        def write_text(self, data, *args, **kwargs):
            events.append(("write_text", self.name, type(data), len(data)))
            return super().write_text(data, *args, **kwargs)

    monkeypatch.setattr(version_managment, "Path", WatchedPath)
    line = "x" * 99 + "\n"
    body = line * 500_000
    path = project({"pyproject.toml": LISTS_VERSION, "VERSION": "1.2.7\n" + body + "1.2.7\n" + body + "1.2.7"})

    assert VersionManager(path).bump_version("patch") == "1.2.8"

    content = (root / "VERSION").read_bytes()
    assert content.count(b"1.2.8") == 3 and b"1.2.7" not in content
    assert len(content) == 3 * 5 + 2 + 2 * len(body)
    assert events == [
        ("read_text", "VERSION"),
        ("replace", ("1.2.7", "1.2.8")),
        ("write_text", "VERSION", str, len(content)),
    ]
