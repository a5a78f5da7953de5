"""A bump is all or nothing: every problem is found before anything is written, and reported together."""

import logging
import os
from pathlib import Path

import pytest
from commands import run_quenlit
from projects import listed_file, listed_pyproject, make_project, pyproject
from trees import snapshot

from quenlit import version_managment
from quenlit.errors import BumpError
from quenlit.transaction.project_bump import bump

HEAD = pyproject("1.2.7")
GOOD_ENTRY = '\n[[tool.bumpversion.file]]\nfilename = "VERSION"\n'


def listing(*entries: str) -> str:
    """A pyproject.toml whose first listed file is fine, so that a failure after it would show."""
    return HEAD + GOOD_ENTRY + "".join(f"\n[[tool.bumpversion.file]]\n{entry}\n" for entry in entries)


def null_in_path_message() -> str:
    """How the running interpreter words a path with a NUL in it (its wording differs by version)."""
    try:
        os.lstat("a\0b")
    except ValueError as error:
        return str(error)
    raise AssertionError("lstat took a path with a NUL in it")


FAILURES = [
    pytest.param(
        listing('filename = "docs"'), {"docs/index.md": "1.2.7"}, ["entry 2 (docs): not a regular file"], id="folder"
    ),
    pytest.param(
        listing('filename = "data.bin"'),
        {"data.bin": b"\xff\xfe 1.2.7\n"},
        ["entry 2 (data.bin): not valid UTF-8"],
        id="not-utf8",
    ),
    pytest.param(
        listing('filename = "a.txt"\nsearch = "v{curent_version}"'),
        {"a.txt": "v1.2.7"},
        ["entry 2 (a.txt): search template 'v{curent_version}' is invalid (unknown field {curent_version})"],
        id="misspelled-field",
    ),
    pytest.param(
        listing('filename = "a.txt"\nreplace = "{current_version}"'),
        {"a.txt": "1.2.7"},
        ["entry 2 (a.txt): replace template '{current_version}' is invalid"],
        id="foreign-field",
    ),
    pytest.param(
        listing('filename = "a.txt"\nsearch = "{"'),
        {"a.txt": "1.2.7"},
        ["entry 2 (a.txt): search template '{' is invalid"],
        id="stray-brace",
    ),
    pytest.param(listing("filename = 5"), {}, ["entry 2: filename must be a non-empty string"], id="filename-number"),
    pytest.param(listing('filename = ""'), {}, ["entry 2: filename must be a non-empty string"], id="filename-empty"),
    pytest.param(
        listing('filename = "a.txt"\nsearch = 7'),
        {"a.txt": "1.2.7"},
        ["entry 2 (a.txt): search must be a string"],
        id="search-number",
    ),
    pytest.param(
        listing('filename = "a.txt"\nserach = "x"'),
        {"a.txt": "1.2.7"},
        ["entry 2 (a.txt): unknown key 'serach'"],
        id="unknown-key",
    ),
    pytest.param(
        HEAD + '[tool.bumpversion]\nfile = "a.txt"\n',
        {},
        ["[tool.bumpversion] file must be a table or an array of tables"],
        id="file-string",
    ),
    pytest.param(HEAD + "[tool.bumpversion]\nfile = [1]\n", {}, ["entry 1 must be a table"], id="entry-number"),
    pytest.param(
        HEAD + "[tool.bumpversion]\ncommit = 1\n",
        {},
        ["[tool.bumpversion] commit must be true or false"],
        id="commit-number",
    ),
    pytest.param(listing('filename = "missing.txt"'), {}, ["entry 2 (missing.txt): file not found"], id="missing"),
    pytest.param(
        listing('filename = "a.txt"\nsearch = "app=={current_version}"'),
        {"a.txt": "app==1.2.6"},
        ["entry 2 (a.txt): search text 'app==1.2.7' not found"],
        id="search-absent",
    ),
    pytest.param(
        listing('filename = "a.txt"\nsearch = ""'),
        {"a.txt": "1.2.7"},
        ["entry 2 (a.txt): the search text is empty"],
        id="search-empty",
    ),
    pytest.param(listing('filename = "../outside.txt"'), {}, ["entry 2 (../outside.txt): resolves to /"], id="parent"),
    pytest.param(
        listing('filename = "/etc/hostname"'),
        {},
        ["entry 2 (/etc/hostname): resolves to /etc/hostname, outside"],
        id="absolute",
    ),
    pytest.param(listing('filename = "link.txt"'), {}, ["entry 2 (link.txt): resolves to /"], id="symlink-out"),
    pytest.param(listing('filename = "fifo"'), {}, ["entry 2 (fifo): not a regular file"], id="fifo"),
    pytest.param(
        listing('filename = "a\\u0000\\u001b[2Kb"'),
        {},
        [f"entry 2 ('a\\x00\\x1b[2Kb'): {null_in_path_message()}"],
        id="control-characters",
    ),
    pytest.param(
        listing('filename = "missing.txt"', 'filename = "docs"', "filename = 5", 'filename = "../x"'),
        {"docs/index.md": ""},
        # A fault of shape keeps the class from walking the entries, but every file is still checked.
        [
            "entry 4: filename must be a non-empty string",
            "entry 2 (missing.txt): file not found",
            "entry 3 (docs): not a regular file",
            "entry 5 (../x): resolves to",
        ],
        id="shape-with-the-rest",
    ),
    pytest.param(
        listing(
            'filename = "missing.txt"', 'filename = "docs"', 'filename = "../x"', 'filename = "b.txt"\nsearch = "zz"'
        ),
        {"docs/index.md": "", "b.txt": "1.2.7"},
        [
            "entry 2 (missing.txt): file not found",
            "entry 3 (docs): not a regular file",
            "entry 4 (../x): resolves to",
            "entry 5 (b.txt): search text 'zz' not found",
        ],
        id="all-together",
    ),
]


@pytest.fixture
def project(new_project):
    """Makes a project of the files given and a listed VERSION, with a link out of it, a fifo, and
    a file beside it, outside it."""

    def make(files: "dict[str, str | bytes]") -> Path:
        root = new_project({"VERSION": "1.2.7\n", **files}, name="project")
        (root.parent / "outside.txt").write_text("1.2.7\n")
        (root / "link.txt").symlink_to(root.parent / "outside.txt")
        os.mkfifo(root / "fifo")
        return root

    return make


@pytest.mark.parametrize("dry_run", [False, True], ids=["real", "dry-run"])
@pytest.mark.parametrize(("config", "files", "expected"), FAILURES)
def test_a_failing_bump_reports_every_problem_and_changes_nothing(project, config, files, expected, dry_run):
    project = project({"pyproject.toml": config, **files})
    before = snapshot(project.parent)

    result = run_quenlit("patch", *(["--dry-run"] if dry_run else []), cwd=project, timeout=30)

    assert result.returncode == 1, result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    *problems, last = lines
    assert len(problems) == len(expected), lines
    for problem, text in zip(problems, expected, strict=True):
        assert problem.startswith("quenlit: error: pyproject.toml: ") and text in problem, (text, lines)
        if "resolves to" in problem:
            assert problem.endswith("outside the project folder " + str(project) + "; --allow-outside permits it")
    assert last == "quenlit: no file was changed"
    # Nothing was reported as done, and nothing happened.
    assert not [line for line in lines if "Updated" in line or "bumped" in line]
    assert snapshot(project.parent) == before


def test_skip_missing_warns_as_the_class_does_and_bumps_the_rest(project):
    project = project(
        {"pyproject.toml": listing('filename = "missing.txt"', 'filename = "a.txt"\nsearch = "zz"'), "a.txt": "1.2.7"}
    )

    result = run_quenlit("patch", "--skip-missing", cwd=project)

    assert result.returncode == 0, result.stderr
    assert "WARNING: File missing.txt not found, skipping." in result.stderr.splitlines()
    assert "WARNING: Search pattern 'zz' not found in a.txt, skipping." in result.stderr.splitlines()
    assert (project / "VERSION").read_text() == "1.2.8\n"
    assert (project / "a.txt").read_text() == "1.2.7"


def test_allow_outside_rewrites_a_shared_file(project):
    project = project({"pyproject.toml": listing('filename = "../outside.txt"')})

    result = run_quenlit("patch", "--allow-outside", cwd=project)

    assert result.returncode == 0, result.stderr
    assert (project.parent / "outside.txt").read_text() == "1.2.8\n"


def test_line_endings_and_byte_order_mark_survive(new_project):
    config = (
        HEAD.replace("\n", "\r\n")
        + '\r\n[[tool.bumpversion.file]]\r\nfilename = "a.txt"\r\nsearch = "old\\r\\nv{current_version}"\r\nreplace = "old\\r\\nv{new_version}"\r\n'
    )
    listed = b"\xef\xbb\xbfold\r\nv1.2.7\rlone\r\nend\n"
    root = new_project({"pyproject.toml": config.encode(), "a.txt": listed})

    result = run_quenlit("minor", cwd=root)

    assert result.returncode == 0, result.stderr
    assert (root / "a.txt").read_bytes() == listed.replace(b"v1.2.7", b"v1.3.0")
    assert (root / "pyproject.toml").read_bytes() == config.encode().replace(b'"1.2.7"', b'"1.3.0"')


def test_symlinked_file_inside_the_project_is_replaced_through_the_link(new_project):
    root = new_project({"pyproject.toml": HEAD + GOOD_ENTRY.replace("VERSION", "link"), "real/VERSION": "1.2.7\n"})
    (root / "link").symlink_to("real/VERSION")
    (root / "real/VERSION").chmod(0o640)

    result = run_quenlit("patch", cwd=root)

    assert result.returncode == 0, result.stderr
    assert (root / "link").is_symlink()
    assert (root / "real/VERSION").read_text() == "1.2.8\n"
    assert (root / "real/VERSION").stat().st_mode & 0o7777 == 0o640


def test_dry_run_shows_the_diff_and_the_real_run_does_it(new_project):
    root = new_project({"pyproject.toml": HEAD + GOOD_ENTRY, "VERSION": "1.2.7\n"})
    before = snapshot(root)

    dry = run_quenlit("minor", "--dry-run", cwd=root)

    assert dry.returncode == 0, dry.stderr
    assert dry.stdout == "1.3.0\n"
    assert "--- a/VERSION\n+++ b/VERSION\n@@ -1 +1 @@\n-1.2.7\n+1.3.0\n" in dry.stderr
    assert '-version = "1.2.7"\n+version = "1.3.0"\n' in dry.stderr
    assert "INFO: (dry run) Updated VERSION: '1.2.7' → '1.3.0'" in dry.stderr.splitlines()
    assert snapshot(root) == before

    real = run_quenlit("minor", cwd=root)

    assert real.returncode == 0, real.stderr
    assert "INFO: Updated VERSION: '1.2.7' → '1.3.0'" in real.stderr.splitlines()
    assert (root / "VERSION").read_text() == "1.3.0\n"


def test_the_python_function_returns_what_changed(new_project, caplog):
    root = new_project(
        {
            "pyproject.toml": HEAD
            + GOOD_ENTRY
            + '\n[[tool.bumpversion.file]]\nfilename = "same.txt"\nsearch = "x"\nreplace = "x"\n',
            "VERSION": "1.2.7\n",
            "same.txt": "x",
        },
    )
    caplog.set_level(logging.DEBUG)

    result = bump("minor", config=root / "pyproject.toml")

    assert (result.current_version, result.new_version, result.dry_run, result.git_commands) == (
        "1.2.7",
        "1.3.0",
        False,
        (),
    )
    assert [(change.name, change.before, change.after) for change in result.changes] == [
        (
            "pyproject.toml",
            HEAD.encode()
            + GOOD_ENTRY.encode()
            + b'\n[[tool.bumpversion.file]]\nfilename = "same.txt"\nsearch = "x"\nreplace = "x"\n',
            (root / "pyproject.toml").read_bytes(),
        ),
        ("VERSION", b"1.2.7\n", b"1.3.0\n"),
    ]
    assert result.changes[1].diff == "--- a/VERSION\n+++ b/VERSION\n@@ -1 +1 @@\n-1.2.7\n+1.3.0\n"
    assert [record.getMessage() for record in caplog.records if record.name == "quenlit.version_managment"] == [
        "Updated VERSION: '1.2.7' → '1.3.0'",
        "No changes needed in same.txt",
        "Version bumped from 1.2.7 to 1.3.0",
    ]


def test_a_bump_to_the_current_version_changes_nothing(new_project):
    root = new_project({"pyproject.toml": HEAD + GOOD_ENTRY, "VERSION": "1.2.7\n"})
    before = snapshot(root)

    result = bump(new_version="1.2.7", allow_downgrade=True, config=root / "pyproject.toml")

    assert (result.current_version, result.new_version, result.changes) == ("1.2.7", "1.2.7", ())
    assert snapshot(root) == before


def test_the_class_keeps_its_own_behaviour_beside_the_transaction(new_project, caplog, monkeypatch):
    root = new_project({"pyproject.toml": HEAD + GOOD_ENTRY, "VERSION": "1.2.7\n"})
    bump("patch", config=root / "pyproject.toml")  # the collaborators stand in from here on
    caplog.set_level(logging.INFO)
    monkeypatch.chdir(root)

    # Outside a transaction the class still writes at once and logs at once.
    manager = version_managment.VersionManager(Path("pyproject.toml"))
    assert manager.bump_version("patch") == "1.2.9"

    assert (root / "VERSION").read_text() == "1.2.9\n"
    assert "Version bumped from 1.2.8 to 1.2.9" in caplog.messages


def test_the_python_function_raises_every_problem(new_project):
    root = new_project({"pyproject.toml": listing('filename = "a"', 'filename = "b"'), "VERSION": "1.2.7\n"})

    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    config = root / "pyproject.toml"
    assert caught.value.problems == (
        f"{config}: [[tool.bumpversion.file]] entry 2 (a): file not found",
        f"{config}: [[tool.bumpversion.file]] entry 3 (b): file not found",
    )


def test_an_entry_for_pyproject_toml_itself_is_checked_as_any_other(new_project):
    # The class passes it over without reading its templates; the plan applies it, so it checks them.
    config = HEAD + GOOD_ENTRY + '\n[[tool.bumpversion.file]]\nfilename = "pyproject.toml"\nsearch = "{nope}"\n'
    root = new_project({"pyproject.toml": config, "VERSION": "1.2.7\n"})

    with pytest.raises(BumpError) as caught:
        bump("patch", config=root / "pyproject.toml")

    [problem] = caught.value.problems
    assert problem.endswith(
        "entry 2 (pyproject.toml): search template '{nope}' is invalid (unknown field {nope}); "
        "it may use {current_version}, and {{ for a brace"
    )
    assert (root / "VERSION").read_text() == "1.2.7\n"


def test_pyproject_toml_listed_by_another_name_is_rewritten_once_with_both_changes(new_project):
    config = (
        HEAD
        + "# tag = 1.2.7\n"
        + '\n[[tool.bumpversion.file]]\nfilename = "./pyproject.toml"\nsearch = "# tag = {current_version}"\nreplace = "# tag = {new_version}"\n'
    )
    root = new_project({"pyproject.toml": config})

    result = bump("patch", config=root / "pyproject.toml")

    assert [change.name for change in result.changes] == ["pyproject.toml"]
    assert (root / "pyproject.toml").read_text() == config.replace("1.2.7", "1.2.8")


@pytest.mark.parametrize("name", ["../project2/VERSION", "../proj/../project2/VERSION"])
def test_a_sibling_folder_whose_name_starts_like_the_project_is_outside_it(tmp_path: Path, name: str) -> None:
    make_project(tmp_path / "proj", {"pyproject.toml": listed_pyproject("1.0.0", (name,))})
    make_project(tmp_path / "project2", {"VERSION": listed_file("1.0.0")})

    with pytest.raises(BumpError) as caught:
        bump("patch", config=tmp_path / "proj/pyproject.toml")

    assert "outside the project folder" in caught.value.problems[0]
    assert (tmp_path / "project2/VERSION").read_bytes() == listed_file("1.0.0")
