import os
import subprocess
import sys
import textwrap

import pytest
import tomlkit

from quenlit.utils import load_config, parse_prerelease, save_config

PYPROJECT = textwrap.dedent(
    """\
    # Project metadata -- hand edited, keep the layout
    [build-system]
    requires = ['setuptools>=61',   "wheel"]   # mixed quotes on purpose
    build-backend='setuptools.build_meta'

    [project]
    name    =   "demo-pkg"
    version = "1.2.7"  # bumped by the release script
    authors = [ { name = 'Ann Example', email = "ann@example.org" } ]
    dependencies = [
        "requests >=2.31",   # http
        'tomlkit',
    ]

    [tool.bumpversion]
    current_version = "1.2.7"

    [[tool.bumpversion.file]]
    filename = "src/demo/__init__.py"
    search = '__version__ = "{current_version}"'
    replace = '__version__ = "{new_version}"'

    [[tool.bumpversion.file]]
    filename = 'docs\\conf.py'     # Windows-style path in a literal string
    """
)
OLD_LINE = 'version = "1.2.7"  # bumped'
NEW_LINE = 'version = "1.3.0"  # bumped'


def write_pyproject(path, newline="\n"):
    original = PYPROJECT.replace("\n", newline).encode("utf-8")
    path.write_bytes(original)
    return original


def leftovers(directory, *expected):
    return sorted(set(os.listdir(directory)) - set(expected))


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_round_trip_changes_only_the_version(tmp_path, newline):
    path = tmp_path / "pyproject.toml"
    original = write_pyproject(path, newline)

    doc = load_config(path)
    assert doc["project"]["version"] == "1.2.7"
    assert [entry["filename"] for entry in doc["tool"]["bumpversion"]["file"]] == [
        "src/demo/__init__.py",
        "docs\\conf.py",
    ]
    doc["project"]["version"] = "1.3.0"
    save_config(doc, path)

    assert path.read_bytes() == original.replace(OLD_LINE.encode(), NEW_LINE.encode())
    assert load_config(str(path))["project"]["version"] == "1.3.0"
    assert leftovers(tmp_path, "pyproject.toml") == []


def document_with_unencodable_version(path):
    doc = load_config(path)
    doc["project"]["version"] = "\ud800"  # tomlkit renders it; UTF-8 cannot hold a lone surrogate
    return doc


@pytest.mark.parametrize(
    ("make_config", "error"),
    [
        # A tomlkit document refuses such a value on assignment, so it can only reach
        # save_config inside a plain mapping, where tomlkit fails while rendering.
        (lambda path: {"project": {"version": object()}}, tomlkit.exceptions.ConvertError),
        (document_with_unencodable_version, UnicodeEncodeError),
    ],
    ids=["unconvertible-value", "unencodable-text"],
)
def test_unwritable_config_leaves_file_untouched(tmp_path, make_config, error):
    path = tmp_path / "pyproject.toml"
    original = write_pyproject(path)
    config = make_config(path)

    with pytest.raises(error):
        save_config(config, path)

    assert path.read_bytes() == original
    assert leftovers(tmp_path, "pyproject.toml") == []


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_os_error_while_saving_leaves_file_untouched(tmp_path, monkeypatch, failing):
    path = tmp_path / "pyproject.toml"
    original = write_pyproject(path)
    doc = load_config(path)
    doc["project"]["version"] = "1.3.0"
    disk_full = OSError(28, "No space left on device")

    def fail(*args):
        raise disk_full

    monkeypatch.setattr(os, failing, fail)
    with pytest.raises(OSError) as excinfo:
        save_config(doc, path)

    assert excinfo.value is disk_full
    assert path.read_bytes() == original
    assert leftovers(tmp_path, "pyproject.toml") == []


@pytest.mark.parametrize("mode", [0o640, 0o755])
def test_permission_bits_are_kept(tmp_path, mode):
    path = tmp_path / "pyproject.toml"
    write_pyproject(path)
    path.chmod(mode)
    doc = load_config(path)
    doc["project"]["version"] = "1.3.0"

    save_config(doc, str(path))

    assert path.stat().st_mode & 0o7777 == mode
    assert load_config(path)["project"]["version"] == "1.3.0"


def test_new_file_gets_the_default_permission_bits(tmp_path):
    path = tmp_path / "new.toml"
    previous_umask = os.umask(0o022)
    try:
        save_config({"project": {"version": "0.1.0"}}, path)
    finally:
        os.umask(previous_umask)

    assert path.stat().st_mode & 0o7777 == 0o644
    assert path.read_text(encoding="utf-8") == '[project]\nversion = "0.1.0"\n'


def test_symlink_stays_a_link_and_its_target_is_replaced_in_place(tmp_path, monkeypatch):
    real_dir, link_dir = tmp_path / "real", tmp_path / "checkout"
    real_dir.mkdir()
    link_dir.mkdir()
    target = real_dir / "pyproject.toml"
    original = write_pyproject(target)
    link = link_dir / "pyproject.toml"
    link.symlink_to(os.path.join("..", "real", "pyproject.toml"))

    replaced = []
    real_replace = os.replace

    def recording_replace(source, destination):
        replaced.append((os.path.dirname(source), destination))
        real_replace(source, destination)

    monkeypatch.setattr(os, "replace", recording_replace)
    doc = load_config(link)
    doc["project"]["version"] = "1.3.0"
    save_config(doc, link)

    assert link.is_symlink()
    assert os.readlink(link) == os.path.join("..", "real", "pyproject.toml")
    assert target.read_bytes() == original.replace(OLD_LINE.encode(), NEW_LINE.encode())
    # The temporary file must sit beside the target so that the rename stays on one file system.
    assert replaced == [(str(real_dir), str(target))]
    assert leftovers(real_dir, "pyproject.toml") == []
    assert leftovers(link_dir, "pyproject.toml") == []


def release(major, minor, patch):
    return {"major": major, "minor": minor, "patch": patch,
            "prerelease_type": None, "prerelease_version": None, "has_prerelease": False}


def prerelease(major, minor, patch, tag, number):
    return {"major": major, "minor": minor, "patch": patch,
            "prerelease_type": tag, "prerelease_version": number, "has_prerelease": True}


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("1.2.3", release(1, 2, 3)),
        ("0.0.0", release(0, 0, 0)),
        ("10.200.3000", release(10, 200, 3000)),
        ("007.01.0", release(7, 1, 0)),
        ("1.2.3a1", prerelease(1, 2, 3, "a", 1)),
        ("1.2.3b0", prerelease(1, 2, 3, "b", 0)),
        ("0.10.0rc12", prerelease(0, 10, 0, "rc", 12)),
    ],
)
def test_parse_prerelease_accepts(text, expected):
    result = parse_prerelease(text)
    # Key order and exact types are part of the result, not only the values.
    assert [(key, value, type(value)) for key, value in result.items()] == [
        (key, value, type(value)) for key, value in expected.items()
    ]


@pytest.mark.parametrize(
    "value",
    [
        "", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3\n", "1..3",
        "1.2.3-rc1", "1.2.3.rc1", "1.2.3rc", "1.2.3RC1", "1.2.3c1", "1.2.3dev1", "1.2.3a1b2",
        "١.٢.٣", "1.2.3a١", "１.2.3",
        123, None, b"1.2.3", ["1.2.3"],
    ],
)
def test_parse_prerelease_refuses(value):
    with pytest.raises(ValueError) as excinfo:
        parse_prerelease(value)
    assert str(excinfo.value) == f"Invalid version: {value!r}"


def test_import_does_not_load_tomlkit(tmp_path):
    path = tmp_path / "pyproject.toml"
    write_pyproject(path)
    script = textwrap.dedent(
        """\
        import sys
        import quenlit.utils
        print("tomlkit" in sys.modules)
        quenlit.utils.parse_prerelease("1.2.3")
        print("tomlkit" in sys.modules)
        quenlit.utils.load_config(sys.argv[1])
        print("tomlkit" in sys.modules)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True
    )
    assert result.stdout.split() == ["False", "False", "True"]
