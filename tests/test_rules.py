"""One set of rules for every path: what the bump refuses before it writes, `check` refuses too,
with the same line; what `show` prints is what the bump would give; the arguments conflict alike."""

import json

import pytest
from commands import run_quenlit
from git_repos import git, release_state
from projects import app_files
from trees import snapshot

RELEASE = "commit = true\ntag = true\n"

# The templates use {current_version}, which is the same in a check and in the bump from it, so that
# both give the very same line.
REFUSED_BEFORE_WRITING = [
    pytest.param(
        RELEASE + "tag_name = 'bad tag {current_version}'",
        (),
        ["tag_name: git refuses 'bad tag 1.2.7' as a tag name"],
        id="space",
    ),
    pytest.param(
        RELEASE + "tag_name = 'v{current_version}..lock'",
        (),
        ["tag_name: git refuses 'v1.2.7..lock' as a tag name"],
        id="dots-and-lock",
    ),
    pytest.param(
        "tag = true",
        (),
        ["tag without commit: the tag must point at the bump's commit, so tagging needs committing too"],
        id="tag-without-commit",
    ),
    pytest.param(
        RELEASE + "tag_name = 'HEAD'",
        (),
        ["tag_name: git reads 'HEAD' as HEAD, not as a tag; choose another tag_name"],
        id="reads-as-head",
    ),
    pytest.param(
        RELEASE + "message = 'Release {version}'",
        (),
        ["message 'Release {version}': unknown field {version}; the fields are {current_version} and {new_version}"],
        id="message-field",
    ),
    pytest.param(
        RELEASE + "before_commit = [['echo', '{verison}']]",
        (),
        [
            "before_commit hook 1 '{verison}': unknown field {verison}; "
            "the fields are {current_version} and {new_version}"
        ],
        id="hook-field",
    ),
    pytest.param(
        RELEASE + "push = true\nremote = 'upstream'",
        (),
        ["push: this repository has no remote 'upstream'; the remotes are origin; set remote under [tool.bumpversion]"],
        id="no-such-remote",
    ),
    pytest.param(
        RELEASE + "sign_tags = true",
        (("gpg.format", "ssh"), ("user.signingkey", "/nonexistent/key")),
        ["sign_tags: the signing key /nonexistent/key does not exist; set user.signingkey to your SSH key"],
        id="no-signing-key",
    ),
    pytest.param(
        RELEASE + "sign_tags = true",
        (("gpg.program", "/nonexistent/gpg"),),
        ["sign_tags: cannot run /nonexistent/gpg, which signs the tag: No such file or directory"],
        id="no-signing-program",
    ),
    # The name git itself reads first for the openpgp format.
    pytest.param(
        RELEASE + "sign_tags = true",
        (("gpg.openpgp.program", "/nonexistent/gpg"),),
        ["sign_tags: cannot run /nonexistent/gpg, which signs the tag: No such file or directory"],
        id="no-openpgp-signing-program",
    ),
]


@pytest.mark.parametrize(("settings", "git_config", "expected"), REFUSED_BEFORE_WRITING)
def test_check_refuses_what_the_bump_refuses_before_writing(
    new_project, settings: str, git_config: "tuple[tuple[str, str], ...]", expected: "list[str]"
):
    repo = new_project(app_files("1.2.7", extra=f"\n[tool.bumpversion]\n{settings}\n"), remote=True)
    for name, value in git_config:
        git(repo, "config", name, value)
    before = release_state(repo)

    checked = run_quenlit("check", cwd=repo)
    bumped = run_quenlit("patch", cwd=repo)

    lines = [f"quenlit: error: {problem}" for problem in expected]
    assert (checked.returncode, checked.stdout, checked.stderr.splitlines()) == (1, "", lines)
    assert (bumped.returncode, bumped.stdout) == (1, "")
    assert bumped.stderr.splitlines() == [*lines, "quenlit: no file was changed"]
    assert release_state(repo) == before


def test_check_ignores_the_work_tree_state_the_bump_refuses(new_project):
    """Edits, a detached HEAD and the current version's tag are the state of a tree between releases, as CI checks it out."""
    repo = new_project(app_files("1.2.7", table={"commit": True, "tag": True, "push": True}), remote=True)
    git(repo, "tag", "v1.2.7")
    git(repo, "checkout", "--quiet", "--detach")
    (repo / "notes.txt").write_text("draft\n")
    git(repo, "add", "notes.txt")

    checked = run_quenlit("check", cwd=repo)
    bumped = run_quenlit("patch", "--dry-run", cwd=repo)

    assert (checked.returncode, checked.stderr) == (0, "")
    assert bumped.returncode == 1
    assert "uncommitted changes in notes.txt" in bumped.stderr
    assert "HEAD is detached" in bumped.stderr


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--new-version", "5.0.0", "patch"], "give a bump type (patch) or --new-version, not both"),
        (["minor", "rc", "--new-version", "5.0.0"], "give a bump type (minor rc) or --new-version, not both"),
        (["minor", "4.0.0"], "expected a bump type"),
        (["show", "--json", "--all-types"], "--json and --all-types both show every bump type; give one of them"),
        (["show", "rc", "--all-types"], "--all-types shows every bump type; give no TYPE with it"),
        (["show", "--all-types", "--source"], "--source prints where the version is read"),
        (["check", "--skip-missing", "patch"], "unrecognized arguments: patch"),
    ],
)
def test_conflicting_arguments_are_a_usage_error(new_project, args: "list[str]", message: str):
    project = new_project(app_files("1.2.7"))
    before = snapshot(project)

    result = run_quenlit(*args, cwd=project)

    assert (result.returncode, result.stdout) == (2, "")
    assert message in result.stderr.splitlines()[-1]
    assert snapshot(project) == before


# What the downgrade guard says of `rc` after a final release.
RC_REFUSED = (
    "1.2.7rc1 is not greater than the current version 1.2.7; for a pre-release of the next release, combine the "
    "bumps: 'quenlit major rc' gives 2.0.0rc1, 'quenlit minor rc' gives 1.3.0rc1, 'quenlit patch rc' gives 1.2.8rc1; "
    "--allow-downgrade takes it as it is"
)


@pytest.mark.parametrize(
    ("version", "args", "refusal"),
    [
        ("1.2.7", ["rc"], RC_REFUSED),
        (
            "1.2.7",
            ["release"],
            "pyproject.toml: 1.2.7 is a final release already; 'release' finishes a pre-release or a development "
            "release, such as 1.2.3rc1 or 1.2.3.dev1",
        ),
        ("1.2.7.post1", ["dev"], "1.2.7.post1.dev1 is not greater than the current version 1.2.7.post1"),
    ],
)
def test_show_of_a_refused_bump_fails_with_the_bumps_line(new_project, version: str, args: "list[str]", refusal: str):
    project = new_project(app_files(version))

    shown = run_quenlit("show", *args, cwd=project)
    bumped = run_quenlit(*args, "--dry-run", cwd=project)

    assert (shown.returncode, shown.stdout) == (1, "")
    [line] = shown.stderr.splitlines()
    assert line.startswith(f"quenlit: error: {refusal}")
    assert bumped.returncode == 1
    assert bumped.stderr.splitlines()[0] == line


def test_show_all_types_and_json_mark_the_refused_bumps_with_the_bumps_line(new_project):
    project = new_project(app_files("1.2.7"))

    as_json = run_quenlit("show", "--json", cwd=project)
    every = run_quenlit("show", "--all-types", cwd=project)
    bumped = run_quenlit("rc", "--dry-run", cwd=project)

    assert as_json.returncode == 0 and every.returncode == 0, as_json.stderr + every.stderr
    document = json.loads(as_json.stdout)
    refused = document.pop("refused")
    assert refused["rc"] == RC_REFUSED
    assert f"quenlit: error: {RC_REFUSED}" in bumped.stderr.splitlines()
    singles = {name: version for name, version in document.items() if name not in ("current", "source")}
    assert {name for name, version in singles.items() if version is None} == set(refused)
    shown = {name.rstrip(): result for name, result in (line.split(" → ", 1) for line in every.stdout.splitlines())}
    assert shown == {
        **{name: version or f"refused: {refused[name]}" for name, version in singles.items()},
        **{
            f"{first} {second}": f"{base}{tag}"
            for first, base in (("major", "2.0.0"), ("minor", "1.3.0"), ("patch", "1.2.8"))
            for second, tag in (("alpha", "a1"), ("beta", "b1"), ("rc", "rc1"), ("dev", ".dev1"))
        },
        # A development release of this version's own pre-release sorts before it, as that pre-release does.
        **{
            f"{name} dev": "refused: " + refused[name].replace(f"1.2.7{tag}1 ", f"1.2.7{tag}1.dev1 ", 1)
            for name, tag in (("alpha", "a"), ("beta", "b"), ("rc", "rc"))
        },
        "post dev": "1.2.7.post1.dev1",
    }


# tomllib's words and place, which the bump's parser (tomlkit) would give otherwise: its columns
# counted from 0, and the end of the file named as a NUL byte.
BAD_TOML = [
    pytest.param('version = "1.2.7"\nx = ', "Invalid value (at end of document)", id="value-at-the-end"),
    pytest.param(
        'version = "1.2.7"\n[tool.bumpversion\n',
        "Expected ']' at the end of a table declaration (at line 4, column 18)",
        id="table-header",
    ),
    pytest.param('version = "1.2.7"\nx = 1\nx = 2\n', "Cannot overwrite a value (at line 5, column 6)", id="key-twice"),
]


@pytest.mark.parametrize(("tail", "message"), BAD_TOML)
def test_invalid_toml_gives_one_message_whatever_the_command(new_project, tail: str, message: str):
    project = new_project({"pyproject.toml": f'[project]\nname = "app"\n{tail}'})
    before = snapshot(project)

    results = {args: run_quenlit(*args, cwd=project) for args in (("show",), ("check",), ("patch",))}

    line = f"quenlit: error: pyproject.toml: not valid TOML: {message}"
    assert {args: (result.returncode, result.stderr.splitlines()[0]) for args, result in results.items()} == {
        args: (1, line) for args in results
    }
    assert snapshot(project) == before


def test_check_skip_missing_warns_and_skips_as_the_bump_does(new_project):
    project = new_project(app_files("1.2.7"))
    (project / "src/app/__init__.py").unlink()
    before = snapshot(project)

    strict = run_quenlit("check", cwd=project)
    skipping = run_quenlit("check", "--skip-missing", cwd=project)
    unchanged = snapshot(project)
    bumped = run_quenlit("patch", "--skip-missing", cwd=project)

    missing = "pyproject.toml: [[tool.bumpversion.file]] entry 1 (src/app/__init__.py): file not found"
    assert (strict.returncode, strict.stderr.splitlines()) == (1, [f"quenlit: error: {missing}"])
    assert (skipping.returncode, skipping.stderr) == (0, "WARNING: File src/app/__init__.py not found, skipping.\n")
    assert bumped.returncode == 0, bumped.stderr
    assert skipping.stderr.splitlines()[0] in bumped.stderr.splitlines()
    assert unchanged == before
