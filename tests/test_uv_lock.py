"""uv.lock on its own: finding the lock, the project's block in it, and the one value a bump edits."""

from pathlib import Path

import pytest
from trees import write_files
from uv_locks import HEADER, MEMBER_VERSIONS, members_lock, package

from quenlit.project import uv_lock

SINGLE = (
    HEADER
    + package("idna", "1.2.7", 'registry = "https://pypi.org/simple"')
    + package("sample-app", "1.2.7", 'editable = "."', 'dependencies = [\n    { name = "idna" },\n]\n')
    + '\n[package.metadata]\nrequires-dist = [{ name = "idna", specifier = ">=1.2.7" }]\n'
)
WORKSPACE = (
    HEADER
    + '\n[manifest]\nmembers = [\n    "root",\n    "sample-app",\n]\n'
    + package("root", "0.1.0", 'virtual = "."')
    # A package of the same name from an index must stay as it is.
    + package("sample-app", "1.2.7", 'registry = "https://pypi.org/simple"')
    + package("sample-app", "1.2.7", 'editable = "packages/app"')
)


@pytest.mark.parametrize(
    ("text", "name", "member", "found"),
    [
        pytest.param(SINGLE, "sample-app", ".", True, id="single-project"),
        pytest.param(SINGLE, "Sample_App", ".", True, id="name-normalised"),
        pytest.param(SINGLE, "sample.app", ".", True, id="dots-normalised"),
        pytest.param(SINGLE, "sample--app", ".", True, id="dashes-normalised"),
        pytest.param(
            SINGLE.replace('name = "sample-app"', 'name = "Sample_App"'),
            "sample-app",
            ".",
            True,
            id="written-unnormalised",
        ),
        pytest.param(
            SINGLE.replace('editable = "."', 'editable = "./"'), "sample-app", ".", True, id="path-normalised"
        ),
        pytest.param(SINGLE.replace("[[package]]", "# [[package]]"), "sample-app", ".", False, id="commented-out"),
        pytest.param(SINGLE, "idna", ".", False, id="registry-package"),
        pytest.param(SINGLE, "sample-app", "packages/app", False, id="other-path"),
        pytest.param(WORKSPACE, "sample-app", "packages/app", True, id="workspace-member"),
        pytest.param(WORKSPACE, "root", ".", True, id="virtual-root"),
        pytest.param(WORKSPACE, "sample-app", ".", False, id="member-not-at-root"),
        pytest.param(HEADER, "sample-app", ".", False, id="no-packages"),
    ],
)
def test_the_version_changes_in_the_project_block_alone(text: str, name: str, member: str, found: bool):
    located = uv_lock.locate(text, name, member)

    if not found:
        assert located is None
        return
    assert located is not None
    edited = uv_lock.with_version(text, located, "1.3.0")
    # Exactly the one value changed: every other byte, the other 1.2.7s included, is kept.
    assert edited[: located.start] == text[: located.start]
    assert edited[located.start + len("1.3.0") :] == text[located.end :]
    assert text[located.start : located.end] == located.version
    assert edited.count("1.3.0") == 1


def test_a_large_lock_keeps_every_byte_but_the_version():
    others = [
        package(
            f"dependency-{number}",
            "1.2.7",
            'registry = "https://pypi.org/simple"',
            f'sdist = {{ hash = "sha256:{"0" * 64}" }}\n',
        )
        for number in range(8000)
    ]
    text = HEADER + "".join(others[:4000]) + package("app", "1.2.7", 'editable = "."') + "".join(others[4000:])
    assert len(text) > 1_000_000

    located = uv_lock.locate(text, "app", ".")

    assert located is not None
    assert uv_lock.with_version(text, located, "1.3.0") == text.replace(
        '"app"\nversion = "1.2.7"', '"app"\nversion = "1.3.0"'
    )


@pytest.mark.parametrize("order", [1, -1], ids=["in-order", "reversed"])
def test_several_members_versions_change_in_one_pass_and_nothing_else(order: int):
    text = members_lock(MEMBER_VERSIONS)
    bumped = {"core": "1.3.0", "plugin-b": "0.5.0"}
    located = [uv_lock.locate(text, name, f"packages/{name}") for name in bumped]
    assert None not in located

    edited = uv_lock.with_versions(text, list(zip(located, bumped.values(), strict=True))[::order])

    # The member between them and the dependencies on the bumped (by name and folder) stay.
    assert edited == members_lock(MEMBER_VERSIONS | bumped)


@pytest.mark.parametrize(
    ("files", "project", "expected"),
    [
        pytest.param({"uv.lock": "", "pyproject.toml": ""}, ".", "uv.lock", id="beside"),
        pytest.param(
            {"uv.lock": "", "pyproject.toml": "", ".git/HEAD": ""}, "packages/app", "uv.lock", id="workspace-root"
        ),
        pytest.param(
            {"uv.lock": "", "packages/uv.lock": "", "packages/pyproject.toml": ""},
            "packages/app",
            "packages/uv.lock",
            id="nearest",
        ),
        # A lock without its pyproject.toml is not a project's lock.
        pytest.param({"packages/uv.lock": ""}, "packages/app", None, id="no-pyproject-beside"),
        # The repository's top is as far as it looks.
        pytest.param(
            {"uv.lock": "", "pyproject.toml": "", "packages/.git/HEAD": ""}, "packages/app", None, id="stops-at-git"
        ),
        pytest.param(
            {"packages/app/.git": "gitdir: elsewhere", "uv.lock": "", "pyproject.toml": ""},
            "packages/app",
            None,
            id="git-file",
        ),
    ],
)
def test_the_nearest_lock_is_found_up_to_the_repository_top(tmp_path: Path, files: dict, project: str, expected):
    root = tmp_path / "repo"
    write_files(root, files)
    (root / project).mkdir(parents=True, exist_ok=True)

    found = uv_lock.find(str(root / project))

    assert found == (None if expected is None else str(root / expected))
