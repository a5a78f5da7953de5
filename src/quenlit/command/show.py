"""Of the command layer: `quenlit show`, which reads versions and writes nothing. The current version,
what a bump would give, every bump type's result (as lines, or as JSON), where the version is read,
for the project or for chosen members of a workspace; and a note on stderr where a bump of the
project was interrupted.
"""

import sys

from quenlit.command.arguments import (
    SHOW_EXAMPLES,
    add_show_arguments,
    bump_types,
    chosen_members,
    members_asked,
    new_parser,
    refuse_stray_date,
)
from quenlit.command.streams import print_data, set_colour

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import datetime
    from collections.abc import Sequence

    from quenlit.project.workspace import Member, Workspace
    from quenlit.words import BumpType, SecondType


def run_show(argv: "list[str]") -> int:
    parser = new_parser(
        argv,
        prog="quenlit show",
        description="Print the current version, or the one a bump would give. Nothing is written.",
        epilog=SHOW_EXAMPLES,
    )
    add_show_arguments(parser)
    args = parser.parse_args(argv)
    set_colour(args.color)
    version_type, second_type = bump_types(parser, args.bump_types)
    if args.json and args.all_types:
        parser.error("--json and --all-types both show every bump type; give one of them")
    every_type = args.json or args.all_types
    if every_type and version_type:
        parser.error(f"{'--json' if args.json else '--all-types'} shows every bump type; give no TYPE with it")
    if not every_type:
        refuse_stray_date(parser, args.date, version_type)
    if args.source and (every_type or version_type):
        parser.error("--source prints where the version is read; give no TYPE, --json or --all-types with it")
    if members_asked(args) and (args.all_types or args.source):
        parser.error(
            f"{'--all-types' if args.all_types else '--source'} shows one project; give no --project, --all or --changed with it"
        )
    chosen = chosen_members(parser, args)
    if chosen is not None:
        return show_members(*chosen, args, version_type, second_type)

    import os

    from quenlit.errors import display_path
    from quenlit.project.pyproject import find_config, read_version, source_fields
    from quenlit.versions import bump_result

    config = os.path.abspath(args.config) if args.config else find_config(".")
    current_version, source = read_version(config)
    config_label = display_path(config)
    version_label = config_label if source is None else source.label
    note_interrupted_bump(config, config_label)
    if args.source:
        print_data(source_fields(source, config)["description"])
    elif args.json:
        import json

        print_data(json.dumps(show_document(current_version, version_label, source_fields(source, config), args.date)))
    elif args.all_types:
        print_data(show_all_types(current_version, version_label, args.date))
    elif version_type is None:
        print_data(current_version)
    else:
        print_data(bump_result(version_label, current_version, version_type, second_type, today=args.date))
    return 0


def show_members(
    found: "Workspace",
    members: "list[Member]",
    args: "argparse.Namespace",
    version_type: "BumpType | None",
    second_type: "SecondType | None",
) -> int:
    """`name version` for each chosen member, or with --json each one's `show --json` object and its
    name, as a list; every member that cannot be read is told, and then nothing is printed."""
    from quenlit.errors import BumpError, display_path
    from quenlit.project.pyproject import read_version, source_fields
    from quenlit.versions import bump_result

    lines: list[str] = []
    documents: list[dict[str, object]] = []
    problems: list[str] = []
    for config in dict.fromkeys([found.top, *(member.config_path for member in members)]):
        note_interrupted_bump(config, display_path(config))
    for member in members:
        try:
            version, source = read_version(member.config_path, (member.data, member.document))  # as `find` read it
            version_label = display_path(member.config_path) if source is None else source.label
            if args.json:
                fields = source_fields(source, member.config_path)
                documents.append({"name": member.name, **show_document(version, version_label, fields, args.date)})
            elif version_type is None:
                lines.append(f"{member.name} {version}")
            else:
                given = bump_result(version_label, version, version_type, second_type, today=args.date)
                lines.append(f"{member.name} {given}")
        except BumpError as error:
            problems.extend(error.problems)
    if problems:
        raise BumpError(*problems)
    if args.json:
        import json

        print_data(json.dumps(documents))
    elif lines:
        print_data("\n".join(lines))
    return 0


def note_interrupted_bump(config: str, config_label: str) -> None:
    """Say so on stderr when a bump of this project was interrupted, and what the next bump will do."""
    import os

    from quenlit.files import RECORD_NAME, open_folder

    folder = os.path.dirname(os.path.realpath(config))
    if not os.path.lexists(os.path.join(folder, RECORD_NAME)):
        return
    from quenlit.transaction import record
    from quenlit.transaction.folders import locked_by_a_bump

    descriptor = open_folder(folder)
    try:
        # A bump still running (whose hook this may be) is no interrupted one.
        pending = None if locked_by_a_bump(descriptor) else record.read(descriptor)
    except (OSError, ValueError):
        pending = None
    finally:
        os.close(descriptor)
    if pending is not None:
        print(
            f"quenlit: {config_label}: {pending.notice()}",
            file=sys.stderr,
        )


def show_document(
    current_version: str, config_label: str, source: "dict[str, str]", today: "datetime.date | None"
) -> "dict[str, object]":
    """What `show --json` gives: the current version, where it is read, and what each bump type gives."""
    from quenlit.words import BUMP_TYPES

    results, refused = bump_results(current_version, config_label, [(word, None) for word in BUMP_TYPES], today)
    document: dict[str, object] = {"current": current_version, "source": source}
    document.update((first, results[first, second]) for first, second in results)
    document["refused"] = {first: reason for (first, _), reason in refused.items()}
    return document


def show_all_types(current_version: str, config_label: str, today: "datetime.date | None") -> str:
    """One `type → version` line for each bump type and each pair of types that may follow each
    other, the refused ones with the bump's reason."""
    from quenlit.words import BUMP_TYPES, FOLLOWERS

    pairs: "list[tuple[BumpType, SecondType | None]]" = [(word, None) for word in BUMP_TYPES]
    pairs += [(first, second) for first, followers in FOLLOWERS.items() for second in followers]
    results, refused = bump_results(current_version, config_label, pairs, today)
    width = max(len(" ".join(filter(None, pair))) for pair in pairs)
    lines = []
    for pair in pairs:
        name = " ".join(filter(None, pair)).ljust(width)
        version = results[pair]
        lines.append(f"{name} → {version}" if version is not None else f"{name} → refused: {refused[pair]}")
    return "\n".join(lines)


def bump_results(
    current_version: str,
    config_label: str,
    pairs: "Sequence[tuple[BumpType, SecondType | None]]",
    today: "datetime.date | None",
) -> "tuple[dict[tuple[BumpType, SecondType | None], str | None], dict[tuple[BumpType, SecondType | None], str]]":
    """What each (type, second type) gives (None where the bump would be refused), and each refusal's
    line. A current version that cannot be read fails them all, as one BumpError."""
    from quenlit.versions import Inapplicable, bump_result

    results: "dict[tuple[BumpType, SecondType | None], str | None]" = {}
    refused: "dict[tuple[BumpType, SecondType | None], str]" = {}
    for first, second in pairs:
        try:
            results[first, second] = bump_result(config_label, current_version, first, second, today=today)
        except Inapplicable as error:
            # Such as release of a final version, or rc of one, which sorts before it.
            results[first, second] = None
            refused[first, second] = error.problems[0]
    return results, refused
