"""Of the command layer: `quenlit check` as a command. Its words, the check of the project
(`quenlit.command.check`) or of each chosen member and their pins, and the report: a line for each
problem on stderr, or one JSON object on stdout; exit status 0 when all holds, else 1.
"""

from quenlit.command.arguments import CHECK_EXAMPLES, add_check_arguments, chosen_members, new_parser
from quenlit.command.streams import configure_logging, print_data, print_problems, set_colour

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse

    from quenlit.command.check import CheckResult
    from quenlit.project.workspace import Member, Workspace


def run_check(argv: "list[str]") -> int:
    parser = new_parser(
        argv,
        prog="quenlit check",
        epilog=CHECK_EXAMPLES,
        description="Check that the version is readable, that every listed file holds its search text for it, "
        "that the git settings are valid and that uv.lock agrees. Nothing is written and no lock is taken. "
        "Exit status 0 when all holds, 1 with one line for each problem.",
    )
    add_check_arguments(parser)
    args = parser.parse_args(argv)
    set_colour(args.color)
    chosen = chosen_members(parser, args)

    import logging

    from quenlit.command.check import check

    configure_logging(logging.WARNING)
    if chosen is not None:
        return check_members(*chosen, args)
    result = check(args.config, allow_outside=args.allow_outside, strict=not args.skip_missing)
    if args.json:
        import json

        print_data(json.dumps(check_document(result)))
    else:
        if args.source and result.source is not None:
            print_data(result.source["description"])
        print_problems(result.problems)
    return 0 if result.ok else 1


def check_document(result: "CheckResult") -> "dict[str, object]":
    return {"version": result.version, "source": result.source, "ok": result.ok, "problems": result.problems}


def check_members(found: "Workspace", members: "list[Member]", args: "argparse.Namespace") -> int:
    """Each chosen member checked as `check` checks a project, then every member's pins on the chosen
    ones against their versions; with --json, one object: "ok", "members" (each one's `check --json`
    object and its name) and "pins" (the problems of the pins)."""
    from quenlit.command.check import check

    results = [
        check(member.config_path, allow_outside=args.allow_outside, strict=not args.skip_missing) for member in members
    ]
    versions = {member.name: result.version for member, result in zip(members, results, strict=True) if result.version}
    pins = drifted_pins(found, versions) if versions else []
    ok = not pins and all(result.ok for result in results)
    if args.json:
        import json

        listed = [
            {"name": member.name, **check_document(result)} for member, result in zip(members, results, strict=True)
        ]
        print_data(json.dumps({"ok": ok, "members": listed, "pins": pins}))
        return 0 if ok else 1
    for member, result in zip(members, results, strict=True):
        if args.source and result.source is not None:
            print_data(f"{member.name} {result.source['description']}")
        print_problems(result.problems)
    print_problems(pins)
    return 0 if ok else 1


def drifted_pins(found: "Workspace", versions: "dict[str, str]") -> "list[str]":
    """A line for each requirement, in any member's pyproject.toml, that a member's version in `versions` breaks."""
    from quenlit.errors import display_path
    from quenlit.files import read_regular
    from quenlit.project.pins import drifted
    from quenlit.project.pyproject import CONFIG_LIMIT

    problems: list[str] = []
    for member in found.members:
        label = display_path(member.config_path)
        try:
            _, data = read_regular(member.config_path, limit=CONFIG_LIMIT)
            problems.extend(drifted(data.decode("utf-8"), label, versions))
        except OSError as error:
            problems.append(f"{label}: {error.strerror or error}")
        except ValueError as error:  # not UTF-8, or grown too large since the member was read
            problems.append(f"{label}: {error}")
    return problems
