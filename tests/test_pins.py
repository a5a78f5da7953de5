"""The pins members hold on each other: which move with a release and how, the bytes kept around
them, and the lines for those a release or the members' versions break."""

import json
import time
import tomllib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from packaging.requirements import Requirement

from quenlit.project import pins

LABEL = "packages/plugin/pyproject.toml"
RELEASE = {"core": ("1.2.3", "1.3.0")}
PROBLEM = None  # a case whose requirement stays and is reported


def member(requirement: str, table: str = "[project]\ndependencies = [{}]\n") -> str:
    return table.format(json.dumps(requirement))


@pytest.mark.parametrize("lower_bounds", [False, True], ids=["exact", "lower-bounds"])
@pytest.mark.parametrize(
    ("requirement", "new", "moved", "moved_with_lower_bounds"),
    [
        ("core==1.2.3", "1.3.0", "core==1.3.0", "core==1.3.0"),
        ("core===1.2.3", "1.3.0", "core===1.3.0", "core===1.3.0"),
        ("core==1.2.3", "1.3.0rc1", "core==1.3.0rc1", "core==1.3.0rc1"),
        # ~= keeps its number of parts, and the new version's pre-release so as to admit it.
        ("core~=1.2", "1.3.0", "core~=1.3", "core~=1.3"),
        ("core~=1.2.3", "1.3.0", "core~=1.3.0", "core~=1.3.0"),
        ("core~=1.2.0", "2.0.0", "core~=2.0.0", "core~=2.0.0"),
        ("core~=1.2", "1.3.0rc1", "core~=1.3rc1", "core~=1.3rc1"),
        ("core~=1.2", "1.2.4", "core~=1.2", "core~=1.2"),
        ("core~=1.2", "2.0.0", "core~=2.0", "core~=2.0"),
        ("core>=1.2", "1.3.0", "core>=1.2", "core>=1.3.0"),
        # A pre-release is a version like any other here (older packaging reads it otherwise by default).
        ("core>=1.0,<2", "1.3.0rc1", "core>=1.0,<2", "core>=1.3.0rc1,<2"),
        ("core>=1.2,<2", "1.3.0", "core>=1.2,<2", "core>=1.3.0,<2"),
        ("core ==1.2.3, !=1.2.0", "1.3.0", "core ==1.3.0, !=1.2.0", "core ==1.3.0, !=1.2.0"),
        ("core>=1.2,<1.3", "1.3.0", PROBLEM, PROBLEM),
        ("core<1.3", "1.3.0", PROBLEM, PROBLEM),
        ("core!=1.3.0", "1.3.0", PROBLEM, PROBLEM),
        ("core==1.2.3,<1.3", "1.3.0", PROBLEM, PROBLEM),
        # A wildcard is a range the user drew: kept while the new version is in it.
        ("core==1.2.*", "1.2.4", "core==1.2.*", "core==1.2.*"),
        ("core==1.2.*", "1.3.0", PROBLEM, PROBLEM),
        ("core!=1.2.*", "1.3.0", "core!=1.2.*", "core!=1.2.*"),
        # A clause that did not hold for the old version is stale or meant: not moved.
        ("core==1.0.0", "1.3.0", PROBLEM, PROBLEM),
        ("core>=2.0", "1.3.0", PROBLEM, PROBLEM),
        ("core", "1.3.0", "core", "core"),
        ("core @ file:///src/core", "1.3.0", "core @ file:///src/core", "core @ file:///src/core"),
        # A place is not a version, whatever its address spells.
        (
            "core @ https://example.invalid/get?v==1.2.3",
            "1.3.0",
            "core @ https://example.invalid/get?v==1.2.3",
            "core @ https://example.invalid/get?v==1.2.3",
        ),
        # Every other byte of the requirement is kept, its marker's versions too.
        (
            "core [cli] ==  1.2.3 ; python_version >= '1.2.3'",
            "1.3.0",
            "core [cli] ==  1.3.0 ; python_version >= '1.2.3'",
            "core [cli] ==  1.3.0 ; python_version >= '1.2.3'",
        ),
        ("core (==1.2.3)", "1.3.0", "core (==1.3.0)", "core (==1.3.0)"),
        ("Core_.Lib==1.2.3", "1.3.0", "Core_.Lib==1.3.0", "Core_.Lib==1.3.0"),
        # Other projects, and requirements naming none of the bumped, stay whatever they are.
        ("core-extra==1.2.3", "1.3.0", "core-extra==1.2.3", "core-extra==1.2.3"),
        ("not a requirement ;;", "1.3.0", "not a requirement ;;", "not a requirement ;;"),
    ],
)
def test_a_pin_moves_by_its_operator(requirement: str, new: str, moved, moved_with_lower_bounds, lower_bounds: bool):
    release = {"core": ("1.2.3", new), "core-lib": ("1.2.3", new)}
    expected = moved_with_lower_bounds if lower_bounds else moved
    text = member(requirement)

    result, problems = pins.move(text, LABEL, release, lower_bounds=lower_bounds)

    if expected is PROBLEM:
        assert result is None
        assert problems == [
            f"{LABEL}: [project] dependencies '{requirement}' excludes "
            f"core {new}, which this release makes; change it by hand"
        ]
    elif expected == requirement:
        assert (result, problems) == (None, [])
    else:
        assert problems == []
        assert result == text.replace(json.dumps(requirement), json.dumps(expected))


@pytest.mark.parametrize(
    ("written", "old", "new", "moved"),
    [
        ("core~=1!1.2", "1!1.2.3", "1!1.3.0", "core~=1!1.3"),
        ("core~=1.2", "1.2.3", "1.3.0.post1", "core~=1.3.post1"),
        ("core~=1.2", "1.2.3", "1.3.0rc1.post2.dev3", "core~=1.3rc1.post2.dev3"),
    ],
)
def test_a_compatible_pin_keeps_the_new_versions_epoch_and_suffixes(written: str, old: str, new: str, moved: str):
    result, problems = pins.move(member(written), LABEL, {"core": (old, new)}, lower_bounds=False)

    assert (result, problems) == (member(moved), [])


@pytest.mark.parametrize(
    ("table", "where"),
    [
        ("[project]\ndependencies = [{}]\n", "[project] dependencies"),
        ('[project.optional-dependencies]\ncli = ["rich", {}]\n', "[project.optional-dependencies] cli"),
        ('[project]\noptional-dependencies = {{ "a b" = [{}] }}\n', "[project.optional-dependencies] 'a b'"),
        ('[dependency-groups]\ntest = ["pytest"]\ndev = [{{include-group = "test"}}, {}]\n', "[dependency-groups] dev"),
    ],
)
def test_every_list_of_requirements_is_moved_and_named_in_problems(table: str, where: str):
    moved, _ = pins.move(member("core==1.2.3", table), LABEL, RELEASE, lower_bounds=False)
    _, problems = pins.move(member("core<1.3", table), LABEL, RELEASE, lower_bounds=False)
    _, unread = pins.move(member("core==1.2.3 ;;", table), LABEL, RELEASE, lower_bounds=False)

    assert moved == member("core==1.3.0", table)
    assert problems == [f"{LABEL}: {where} 'core<1.3' excludes core 1.3.0, which this release makes; change it by hand"]
    assert unread == [
        f"{LABEL}: {where} 'core==1.2.3 ;;' names core, which this release bumps, but is not a requirement "
        "quenlit can read; correct it by hand"
    ]


def test_requirements_outside_those_lists_are_not_pins():
    text = member("core==1.2.3", "[build-system]\nrequires = [{0}]\n[tool.uv]\nconstraint-dependencies = [{0}]\n")

    assert pins.move(text, LABEL, RELEASE, lower_bounds=True) == (None, [])


# Every place a TOML file can hold the text of a pin without it being one, and every spelling of
# the strings that are: what moves is <v> (1.2.3), <c> (1.2) and <p> (1.2.3rc1), nothing else.
TRICKY = """\
# core==1.2.3 in a comment, "core==1.2.3" quoted in one
[project]
name = 'plugin'   # 'core==1.2.3'
version = "1.2.3"
description = "needs core==1.2.3 # not a comment"
dependencies = [
  # "core==1.2.3", and a ''' or \"\"\" in a comment opens no string
  "core==<v>",   # "core==1.2.3"
  'core[cli]~=<c> ; python_version >= "3.12"',
  "Core == <v> ; platform_machine == \\"x86_64\\" and python_version < \\"1.2.3\\"",
  "\\u0063ore==<v>",
  \"\"\"core===<v>; os_name == "posix\\
      " \"\"\",
  '''
core==<v> ; sys_platform != "win32"''',
  "core==<v>",
  "core-extra==1.2.3",
  "other==1.2.3",
]
optional-dependencies.test = [ "core>=<v>,<2", "core==1.2.3rc1" ]

[dependency-groups]
dev = [
    { include-group = "test" },
    "core ~= <v>",
]
test = ["core==<v>"]
"core==1.2.3" = ["core==1.2.3.*"]

[tool.elsewhere]
same = ["core==1.2.3", 'core[cli]~=1.2 ; python_version >= "3.12"']
"core==1.2.3" = "core==1.2.3"
"""


@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["LF", "CRLF"])
def test_only_the_versions_of_pins_change_in_a_tricky_file(newline: str):
    def spelled(*versions: str) -> str:
        text = TRICKY.replace("\n", newline)
        for placeholder, version in zip(("<v>", "<c>"), versions, strict=True):
            text = text.replace(placeholder, version)
        return text

    text = spelled("1.2.3", "1.2")

    result, problems = pins.move(text, LABEL, RELEASE, lower_bounds=True)

    assert problems == [
        f"{LABEL}: [project.optional-dependencies] test 'core==1.2.3rc1' excludes core 1.3.0, which this release "
        "makes; change it by hand",
        f"{LABEL}: [dependency-groups] 'core==1.2.3' 'core==1.2.3.*' excludes core 1.3.0, which this release makes; "
        "change it by hand",
    ]
    assert result == spelled("1.3.0", "1.3")


def test_a_file_where_nothing_moves_is_left_to_the_caller():
    text = member("core>=1.0")

    assert pins.move(text, LABEL, RELEASE, lower_bounds=False) == (None, [])
    assert pins.move("[project\n", LABEL, RELEASE, lower_bounds=False)[1][0].startswith(f"{LABEL}: not valid TOML")


@pytest.mark.parametrize(
    ("requirement", "drift"),
    [
        ("core==1.3.0", None),
        ("core~=1.2", None),
        ("core>=1.0 ; python_version < '3'", None),
        ("core==1.3.0rc1", "excludes core 1.3.0, the version the workspace holds; change it by hand"),
        ("core-lib>=0.9,<2", None),
        ("core==1.2.3", "excludes core 1.3.0, the version the workspace holds; change it by hand"),
        ("core<1.3", "excludes core 1.3.0, the version the workspace holds; change it by hand"),
        ("CORE.lib ==0.9", "excludes core-lib 1.0.0rc1, the version the workspace holds; change it by hand"),
        ("core==1.3.0 ;;", "names the member core, but is not a requirement quenlit can read; correct it by hand"),
        ("other==0.1", None),
        ("not a requirement ;;", None),
    ],
)
def test_drifted_names_each_pin_the_members_versions_break(requirement: str, drift):
    versions = {"core": "1.3.0", "core-lib": "1.0.0rc1"}
    table = "[project]\ndependencies = []\n[dependency-groups]\ndev = [{}]\n"

    problems = pins.drifted(member(requirement, table), LABEL, versions)

    assert problems == ([] if drift is None else [f"{LABEL}: [dependency-groups] dev '{requirement}' {drift}"])


def test_drifted_reads_every_list():
    text = member("core==1.0", "[project]\ndependencies = [{0}]\noptional-dependencies.x = [{0}]\n")
    text += '[dependency-groups]\ndev = ["core==1.0"]\n'

    assert [line.split(" 'core")[0] for line in pins.drifted(text, LABEL, {"core": "1.3.0"})] == [
        f"{LABEL}: [project] dependencies",
        f"{LABEL}: [project.optional-dependencies] x",
        f"{LABEL}: [dependency-groups] dev",
    ]


# Strings spelled every way TOML allows: each character plain or escaped, in each kind of string.
# (packaging reads a backslash in a marker's string as an escape of its own, so there is none.)
MARKER_TEXT = st.text(st.sampled_from(list("abc 0.1'\t#,;é")), max_size=12)


@st.composite
def toml_strings(draw, value: str) -> str:
    kinds = ["basic", "multiline-basic"]
    if "'" not in value:
        kinds += ["literal", "multiline-literal"]
    kind = draw(st.sampled_from(kinds))
    if kind == "literal":
        return f"'{value}'"
    if kind == "multiline-literal":
        return f"'''{draw(st.sampled_from(['', chr(10)]))}{value}'''"
    spelled = []
    for character in value:
        if kind == "multiline-basic" and not character.isspace() and draw(st.integers(0, 5)) == 0:
            spelled.append("\\\n   ")  # a line-ending backslash, before a character that is not blank
        if character in '"\\' or draw(st.booleans()):
            spelled.append(draw(st.sampled_from([f"\\u{ord(character):04x}", f"\\U{ord(character):08x}"])))
        else:
            spelled.append(character)
    quote = '"""' if kind == "multiline-basic" else '"'
    return quote + "".join(spelled) + quote


@settings(max_examples=300, deadline=None)
@given(
    data=st.data(),
    operator=st.sampled_from(["==", "===", "~=", ">=", "<=", "!=", ">"]),
    version=st.sampled_from(["1.2", "1.2.3", "1.0", "1.2.3rc1", "2.0"]),
    new=st.sampled_from(["1.2.4", "1.3.0", "2.0.0rc1"]),
    spaces=st.sampled_from(["", " ", "  "]),
    extras=st.sampled_from(["", "[cli]", " [a,b] "]),
    marker=MARKER_TEXT,
    lower_bounds=st.booleans(),
)
def test_a_moved_pin_in_any_spelling_reads_as_the_same_project_at_the_new_version(
    data, operator, version, new, spaces, extras, marker, lower_bounds
):
    head = f"core{extras}{operator}{spaces}"
    tail = f' ; python_version >= "{marker}"'
    requirement = head + version + tail
    before = '[project]\nname = "plugin"\ndependencies = [\n  "other==1.2.3",\n  '
    after = ",  # core==1.2.3\n]\n"
    text = before + data.draw(toml_strings(requirement)) + after
    assert tomllib.loads(text)["project"]["dependencies"][1] == requirement
    written = Requirement(requirement)
    moves = (operator in ("==", "===", "~=") or operator == ">=" and lower_bounds) and written.specifier.contains(
        "1.2.3", prereleases=True
    )

    result, problems = pins.move(text, LABEL, {"core": ("1.2.3", new)}, lower_bounds=lower_bounds)

    if not moves:
        assert result is None
        assert bool(problems) != written.specifier.contains(new, prereleases=True)
        return
    assert problems == []
    if result is None:  # a ~= clause whose parts the new version keeps
        assert operator == "~=" and written.specifier.contains(new, prereleases=True)
        return
    assert result.startswith(before) and result.endswith(after)
    moved = tomllib.loads(result)["project"]["dependencies"][1]
    assert moved.startswith(head) and moved.endswith(tail)
    parsed = Requirement(moved)
    assert (parsed.name, parsed.extras, parsed.marker) == (written.name, written.extras, written.marker)
    assert parsed.specifier.contains(new, prereleases=True)


@pytest.mark.serial
def test_moving_pins_costs_the_size_of_the_file():
    def seconds_to_move(entries: int) -> float:
        requirements = "".join(f'  "dependency-{number}>=1.{number}",  # note\n' for number in range(entries))
        text = f'[project]\nname = "plugin"\ndependencies = [\n  "core==1.2.3",\n{requirements}]\n'
        started = time.perf_counter()
        pins.move(text, LABEL, RELEASE, lower_bounds=False)
        return time.perf_counter() - started

    small = min(seconds_to_move(2_000) for _ in range(3))
    large = min(seconds_to_move(8_000) for _ in range(3))

    assert large < 6 * small + 0.01
