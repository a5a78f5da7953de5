"""The `quenlit` command: parses its arguments and hands them to `quenlit.transaction.project_bump.bump`, or
to `quenlit.command.check.check` for `check`; `show` reads the version and writes nothing.

Data (the version) goes to stdout alone; records, diffs and errors go to stderr. A problem with
the user's files gives `quenlit: error: ...` lines and exit status 1, a usage error status 2.
Each path imports only what it needs: start-up is most of what a user waits for.
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import datetime
    from collections.abc import Callable, Sequence
    from typing import NoReturn

    from quenlit.command.check import CheckResult
    from quenlit.project.workspace import Member, Workspace
    from quenlit.transaction.project_bump import BumpOptions, BumpResult
    from quenlit.transaction.workspace_bump import WorkspaceResult
    from quenlit.words import BumpType, SecondType

SHELLS = ("bash", "zsh", "tcsh")
# Whether stderr is coloured, once the arguments have said (quenlit.command.colour does the painting).
_colour = False
_colour_set = False

BUMP_EXAMPLES = """\
examples:
  quenlit minor --dry-run
      the diff of every file a minor bump would change, changing none
  quenlit patch --commit --tag --push
      1.2.3 becomes 1.2.4, committed, tagged v1.2.4 and pushed with the branch
  quenlit 2.0.0rc1
      this version, in pyproject.toml and in every listed file
"""
SHOW_EXAMPLES = """\
examples:
  quenlit show
      the current version, such as 1.2.3
  quenlit show minor rc
      what 'quenlit minor rc' would give: 1.3.0rc1 from 1.2.3
  quenlit show --all
      'core 1.2.3' for each member of the workspace; --json gives each one's versions and source as JSON
"""
CHECK_EXAMPLES = """\
examples:
  quenlit check
      exit status 0, or 1 with one line for each listed file that disagrees with the version
  quenlit check --json
      the version, where it is read, and the problems, as one JSON object for CI
  quenlit check --config packages/core/pyproject.toml
      another project's configuration; its files are relative to its folder
"""


def main(argv: "list[str] | None" = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if sys.platform == "win32":
        # Locking and durable replacement are written for POSIX systems only.
        print("quenlit: error: Windows is not supported yet; use Linux, macOS or WSL", file=sys.stderr)
        return 1
    fill_closed_streams()
    if argv == ["--version"]:
        from quenlit import __version__

        print(f"quenlit {__version__}")
        return 0
    from quenlit.errors import BumpError, Interrupted

    command = {"show": run_show, "check": run_check}.get(argv[0]) if argv else None
    try:
        return run_bump(argv) if command is None else command(argv[1:])
    except Interrupted as error:
        print(f"quenlit: {error}", file=sys.stderr)
        return 128 + error.signal_number
    except KeyboardInterrupt:
        print("quenlit: interrupted" + ("" if command else "; no file was changed"), file=sys.stderr)
        return 130
    except BumpError as error:
        print_problems(error.problems)
        if error.unfinished:
            print(
                "quenlit: the rollback is unfinished; its record is kept, and the next bump tries again",
                file=sys.stderr,
            )
        elif error.left:
            print("quenlit: everything else was put back; what is named above is left for you", file=sys.stderr)
        elif command is None:
            print("quenlit: no file was changed", file=sys.stderr)
        return 1
    except Exception as error:  # noqa: BLE001 - the last resort, told as what it is
        # Nothing a user's files can cause ends here: this is a fault of ours, told in one line.
        print(f"quenlit: internal error: {type(error).__name__}: {error}"[:300], file=sys.stderr)
        if "-v" in argv or "--verbose" in argv:
            import traceback

            traceback.print_exc()
        else:
            print("quenlit: -v shows where it happened", file=sys.stderr)
        return 1


def fill_closed_streams() -> None:
    """Open /dev/null on a closed stdin, stdout or stderr, so that no file of ours takes its number,
    which the hooks and git would be given as theirs. stdout stays None for `print_data` to tell."""
    import os  # loaded by the interpreter at start-up: free

    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free number: this one
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)  # what is written there is lost, as the caller chose


def print_data(text: str, end: str = "\n") -> None:
    """Write `text` on stdout, flushed, so that a stdout that cannot take it is known here, not at exit;
    raises BumpError then."""
    from quenlit.errors import BumpError

    reason = "it is closed"
    if sys.stdout is not None:
        try:
            sys.stdout.write(text + end)
            sys.stdout.flush()
            return
        except OSError as error:
            reason = error.strerror or str(error)
            _discard_stdout()
        except ValueError:
            pass  # closed
    raise BumpError(f"stdout: cannot be written, so nothing was printed on it: {reason}")


def _discard_stdout() -> None:
    """Send what stdout still buffers to /dev/null, where the flush at exit can write it: else the
    interpreter reports that flush's failure too, and ends with status 120."""
    import os

    try:
        null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        try:
            os.dup2(null, sys.stdout.fileno())
        finally:
            os.close(null)
    except (OSError, ValueError):
        pass  # the status and the line already said what matters


def print_problems(problems: "tuple[str, ...] | list[str]") -> None:
    prefix = "quenlit: error:"
    if _colour:
        from quenlit.command import colour

        prefix = colour.error(prefix)
    for problem in problems:
        print(f"{prefix} {problem}", file=sys.stderr)


def configure_logging(level: int) -> None:
    """Records to stderr as `LEVEL: message`, the level coloured where stderr is."""
    import logging

    if not _colour:
        logging.basicConfig(format="%(levelname)s: %(message)s", level=level, stream=sys.stderr, force=True)
        return
    from quenlit.command import colour

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(colour.LevelFormatter("%(levelname)s: %(message)s"))
    logging.basicConfig(handlers=[handler], level=level, force=True)


def set_colour(mode: str) -> None:
    """Colour stderr for `--color` MODE: always, never, or auto, which takes FORCE_COLOR, then
    NO_COLOR and TERM=dumb, then whether stderr is a terminal."""
    global _colour, _colour_set
    _colour_set = True
    if mode == "auto":
        import os  # loaded by the interpreter at start-up: free

        if os.environ.get("FORCE_COLOR"):
            _colour = True
        elif os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
            _colour = False
        else:
            _colour = sys.stderr.isatty()
    else:
        _colour = mode == "always"


def new_parser(
    argv: "list[str]", prog: str, description: str, epilog: str, usage: "str | None" = None
) -> "argparse.ArgumentParser":
    """A parser laid out at the terminal's width, whose usage errors are coloured as `--color` in
    `argv` asks, since they come before the arguments are parsed."""
    import argparse
    import functools

    parser = argparse.ArgumentParser(
        prog=prog, usage=usage, description=description, epilog=epilog, formatter_class=help_formatter()
    )
    parser.error = functools.partial(_usage_error, parser, argv)  # type: ignore[method-assign]
    return parser


def _usage_error(parser: "argparse.ArgumentParser", argv: "list[str]", message: str) -> "NoReturn":
    """argparse's own usage error (the usage, then `PROG: error: ...`, exit status 2), its prefix coloured."""
    if not _colour_set:
        set_colour(_colour_asked(argv))
    prefix = f"{parser.prog}: error:"
    if _colour:
        from quenlit.command import colour

        prefix = colour.error(prefix)
    parser.print_usage(sys.stderr)
    parser.exit(2, f"{prefix} {message}\n")


def _colour_asked(argv: "list[str]") -> str:
    """The last `--color` of `argv` (before a `--`), as argparse would take it; auto without one."""
    mode = "auto"
    words = iter(argv)
    for word in words:
        if word == "--":
            break
        if word == "--color":
            word = "--color=" + next(words, "")
        if word.startswith("--color="):
            mode = word.removeprefix("--color=")
    return mode if mode in ("always", "never") else "auto"


# --- show -----------------------------------------------------------------------------------------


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
            version, source = read_version(member.config_path)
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

    from quenlit.files import RECORD_NAME

    folder = os.path.dirname(os.path.realpath(config))
    if not os.path.lexists(os.path.join(folder, RECORD_NAME)):
        return
    from quenlit.transaction import record
    from quenlit.transaction.folders import locked_by_a_bump

    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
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


def add_show_arguments(parser: "argparse.ArgumentParser") -> None:
    from quenlit.words import BUMP_TYPES

    parser.add_argument(
        "bump_types",
        nargs="*",
        metavar="TYPE",
        help=f"one of {', '.join(BUMP_TYPES)}; a release type may be followed by a pre-release type or dev, "
        "and a pre-release type or post by dev",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print the current version, where it is read, and what each bump would give, as one JSON object; "
        'a bump that would be refused gives null, and its reason under "refused"',
    )
    parser.add_argument(
        "--all-types",
        action="store_true",
        help="print what each bump type, and each release type followed by another, would give, one a line; "
        "a bump that would be refused gives its reason",
    )
    add_date_option(parser)
    add_source_option(parser)
    add_config_option(parser)
    add_member_options(parser)
    add_colour_option(parser)


def add_source_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--source",
        action="store_true",
        help="print where the version is read (such as 'pyproject.toml [project] version') instead",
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


# --- check ----------------------------------------------------------------------------------------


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


def add_check_arguments(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--json",
        action="store_true",
        help='print {"version": ..., "source": {...}, "ok": ..., "problems": [...]} on stdout',
    )
    add_source_option(parser)
    add_config_option(parser)
    add_skip_missing_option(parser)
    parser.add_argument("--allow-outside", action="store_true", help="allow listed files outside the project folder")
    add_member_options(parser)
    add_colour_option(parser)


# --- bump -----------------------------------------------------------------------------------------


def run_bump(argv: "list[str]") -> int:
    parser = build_bump_parser(argv)
    args = parser.parse_args(argv)
    if args.print_completion:
        from quenlit.command.completion import completion_script

        print_data(completion_script(command_parser(), args.print_completion), end="")
        return 0
    set_colour(args.color)
    version_type, second_type, new_version = bump_target(parser, args)
    options: "BumpOptions" = {
        "new_version": new_version,
        "prerelease_type": second_type,
        "date": args.date,
        "dry_run": args.dry_run,
        "strict": not args.skip_missing,
        "allow_outside": args.allow_outside,
        "allow_downgrade": args.allow_downgrade,
        "commit": args.commit,
        "tag": args.tag,
        "allow_dirty": args.allow_dirty,
        "update_lock": False if args.no_lock else None,
        "push": args.push,
        "sign": args.sign,
    }
    configure_logging(args.log_level)
    chosen = chosen_members(parser, args)
    if chosen is not None:
        return bump_members(*chosen, version_type, options)

    from quenlit.transaction.project_bump import bump
    from quenlit.transaction.signals import process_ends_with_the_bump

    with process_ends_with_the_bump():
        result = bump(version_type, config=args.config, **options)
    print_bumped(result, [result.new_version])
    return 0


def bump_members(
    found: "Workspace", members: "list[Member]", version_type: "BumpType | None", options: "BumpOptions"
) -> int:
    """The chosen members bumped in one transaction; `name version` for each on stdout."""
    if not members:
        print("quenlit: no member has changed since its version's tag; nothing to bump", file=sys.stderr)
        return 0
    from quenlit.transaction.signals import process_ends_with_the_bump
    from quenlit.transaction.workspace_bump import bump

    with process_ends_with_the_bump():
        result = bump(found, members, version_type, **options)
    print_bumped(result, [f"{release.name} {release.new_version}" for release in result.releases])
    return 0


def print_bumped(result: "BumpResult | WorkspaceResult", lines: "list[str]") -> None:
    """The new versions, a line each, after a dry run's diffs; once released, a stdout that cannot
    take them is told, and the release stands: a failure here would have a retry release again."""
    if result.dry_run:
        show_dry_run(result)
        print_data("\n".join(lines))
        return
    from quenlit.errors import BumpError

    try:
        print_data("\n".join(lines))
    except BumpError as error:
        print(f"quenlit: released {', '.join(lines)}; {error.problems[0]}", file=sys.stderr)


def show_dry_run(result: "BumpResult | WorkspaceResult") -> None:
    paint = None
    if _colour:
        from quenlit.command import colour

        paint = colour.diff
    for change in result.changes:
        sys.stderr.write(change.diff if paint is None else paint(change.diff))
    from quenlit.progress import command_line

    for command in result.git_commands:
        print(f"would run: {command_line(command)}", file=sys.stderr)
    print("quenlit: dry run, no file was changed", file=sys.stderr)


def build_bump_parser(argv: "list[str]") -> "argparse.ArgumentParser":
    from quenlit.words import BUMP_TYPES

    parser = new_parser(
        argv,
        prog="quenlit",
        epilog=BUMP_EXAMPLES,
        usage="quenlit [-h] [--version] TYPE_OR_VERSION [TYPE] [options]\n       quenlit show [TYPE] [--json | --all-types]\n"
        "       quenlit check [--json] [--skip-missing]\n       quenlit --print-completion {bash,zsh,tcsh}",
        description="Bump the project's version in pyproject.toml and in the files listed under "
        "[tool.bumpversion], all or nothing. The new version is printed on stdout. "
        "'quenlit show' prints versions without writing anything; 'quenlit check' checks that the listed "
        "files agree with the version.",
    )
    add_top_options(parser)
    parser.add_argument(
        "target",
        nargs="?",
        metavar="TYPE_OR_VERSION",
        help=f"a bump type ({', '.join(BUMP_TYPES)}) or the new version itself, such as 2.0.0",
    )
    parser.add_argument(
        "prerelease",
        nargs="?",
        metavar="TYPE",
        help="after a release type, a pre-release type or dev: 'minor rc' gives the first rc of the next minor, "
        "'minor dev' its first development release; after alpha, beta, rc or post, dev",
    )
    add_bump_options(parser)
    return parser


def add_top_options(parser: "argparse.ArgumentParser") -> None:
    from quenlit import __version__

    parser.add_argument("--version", action="version", version=f"quenlit {__version__}")
    parser.add_argument(
        "--print-completion",
        choices=SHELLS,
        metavar="SHELL",
        help=f"print a completion script for SHELL ({', '.join(SHELLS)}) and exit",
    )


def add_bump_options(parser: "argparse.ArgumentParser") -> None:
    import argparse
    import logging

    parser.add_argument("--new-version", metavar="V", help="use V as the new version (no bump type needed)")
    add_date_option(parser)
    parser.add_argument("--dry-run", action="store_true", help="check everything and show the diffs, changing nothing")
    add_config_option(parser)
    add_skip_missing_option(parser)
    parser.add_argument(
        "--allow-outside", action="store_true", help="allow listed files outside the configuration's folder"
    )
    parser.add_argument(
        "--allow-downgrade", action="store_true", help="allow a new version that is not greater than the current one"
    )
    parser.add_argument(
        "--commit",
        action=argparse.BooleanOptionalAction,
        help="commit the changed files (default: [tool.bumpversion] commit)",
    )
    parser.add_argument(
        "--tag", action=argparse.BooleanOptionalAction, help="tag the bump's commit (default: [tool.bumpversion] tag)"
    )
    parser.add_argument(
        "--push",
        action=argparse.BooleanOptionalAction,
        help="push the branch and the tag, atomically, once tagged (default: [tool.bumpversion] push)",
    )
    parser.add_argument(
        "--sign",
        action=argparse.BooleanOptionalAction,
        help="sign the tag with git's signing key (default: [tool.bumpversion] sign_tags)",
    )
    parser.add_argument(
        "--allow-dirty",
        action="store_true",
        help="commit even if the work tree has other changes (the commit holds only the bump)",
    )
    parser.add_argument(
        "--no-lock", action="store_true", help="leave uv.lock alone (default: [tool.bumpversion] update_lock)"
    )
    add_member_options(parser)
    add_colour_option(parser)
    verbosity = parser.add_mutually_exclusive_group()
    verbosity.add_argument(
        "-v", "--verbose", dest="log_level", action="store_const", const=logging.DEBUG, help="also show debug messages"
    )
    verbosity.add_argument(
        "-q", "--quiet", dest="log_level", action="store_const", const=logging.WARNING, help="show only warnings"
    )
    parser.set_defaults(log_level=logging.INFO)


def command_parser() -> "argparse.ArgumentParser":
    """The whole command as one parser, for its manual page (`make dist`) and its completion scripts.

    The bump's options stand at the top level as well, since they may come before the first word;
    each bump type, `show` and `check` is a sub-command with its options and what may follow it.
    """
    import argparse

    from quenlit.words import BUMP_TYPES, FOLLOWERS

    parser = argparse.ArgumentParser(
        prog="quenlit",
        description="Bump the version of a Python project kept in pyproject.toml, and of the files that repeat it.",
    )
    add_top_options(parser)
    add_bump_options(parser)
    commands = parser.add_subparsers(dest="command")
    for name in BUMP_TYPES:
        command = commands.add_parser(name, help=f"the {name} bump")
        if name in FOLLOWERS:
            command.add_argument("second", nargs="?", choices=FOLLOWERS[name], help="a bump type on its result")
        add_bump_options(command)
    add_show_arguments(commands.add_parser("show", help="print versions, writing nothing"))
    add_check_arguments(commands.add_parser("check", help="check the listed files against the version"))
    return parser


def help_formatter() -> "Callable[..., argparse.HelpFormatter]":
    """argparse's help layout at the terminal's width, found without importing shutil as argparse would;
    a text of several lines (the examples) keeps its lines.

    shutil costs a third of argparse's own import, for the one number it is asked for here.
    """
    import argparse
    import functools
    import os

    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        stdout = sys.__stdout__
        try:
            columns = os.get_terminal_size(stdout.fileno()).columns if stdout is not None else 80
        except (ValueError, OSError):
            columns = 80

    class Formatter(argparse.HelpFormatter):
        def _fill_text(self, text: str, width: int, indent: str) -> str:
            if "\n" not in text:
                return super()._fill_text(text, width, indent)
            return "".join(indent + line for line in text.splitlines(keepends=True))

    return functools.partial(Formatter, width=columns - 2)


def add_skip_missing_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--skip-missing",
        action="store_true",
        help="warn and skip a listed file that is missing or lacks its search text, instead of failing",
    )


def add_colour_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--color",
        choices=("auto", "always", "never"),
        default="auto",
        help="colour diffs, errors and warnings on stderr: auto (the default) when stderr is a terminal, "
        "TERM is not dumb and NO_COLOR is unset, or FORCE_COLOR is set",
    )


def add_date_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--date",
        metavar="YYYY-MM-DD",
        type=iso_date,
        help="the date a calendar bump writes (default: today's, in UTC)",
    )


def iso_date(text: str) -> "datetime.date":
    import argparse
    import datetime
    import re

    if re.fullmatch(r"\d{4}-\d{2}-\d{2}", text, re.ASCII):
        try:
            return datetime.date.fromisoformat(text)
        except ValueError:
            pass
    raise argparse.ArgumentTypeError(f"{text!r} is not a date written YYYY-MM-DD, such as 2025-07-01")


def refuse_stray_date(
    parser: "argparse.ArgumentParser", date: "datetime.date | None", version_type: "str | None"
) -> None:
    if date is not None and version_type != "calendar":
        parser.error("--date is the date of a calendar bump; give it with calendar")


def add_member_options(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--project",
        dest="projects",
        action="append",
        default=[],
        metavar="NAME",
        help="the member of the workspace named NAME (its [project] name), from any folder of the repository; "
        "may be given again for more",
    )
    parser.add_argument("--all", dest="every", action="store_true", help="every member of the workspace")
    parser.add_argument(
        "--changed",
        action="store_true",
        help="the members with commits touching their folder or a file they list since the tag of their "
        "version (with --project, those of them)",
    )


def members_asked(args: "argparse.Namespace") -> bool:
    return bool(args.projects or args.every or args.changed)


def chosen_members(
    parser: "argparse.ArgumentParser", args: "argparse.Namespace"
) -> "tuple[Workspace, list[Member]] | None":
    """The workspace of the working folder and the members --project, --all and --changed choose;
    None where none of them is given, for the one project of today."""
    if not members_asked(args):
        return None
    if args.every and (args.projects or args.changed):
        parser.error(f"--all chooses every member; give no {'--project' if args.projects else '--changed'} with it")
    if args.config is not None:
        parser.error("--config names one project; give no --project, --all or --changed with it")
    import os

    from quenlit.project import workspace

    found = workspace.require(os.curdir)
    return found, workspace.choose(found, args.projects, every=args.every, changed=args.changed)


def add_config_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--config",
        metavar="PATH",
        help="the pyproject.toml to use; the files it lists are relative to its folder "
        "(default: the first pyproject.toml in the working folder or above)",
    )


def bump_types(parser: "argparse.ArgumentParser", words: "list[str]") -> "tuple[BumpType | None, SecondType | None]":
    """(type, second type) of 'minor', 'minor rc', 'minor dev' and the like; a usage error for anything else."""
    from quenlit.words import BUMP_TYPES, PRERELEASE_TYPES, RELEASE_TYPES, is_bump_type, is_second_type

    if not words:
        return None, None
    first, *rest = words
    if len(rest) > 1 or not is_bump_type(first) or any(word not in BUMP_TYPES for word in rest):
        parser.error(
            f"expected a bump type ({', '.join(BUMP_TYPES)}), optionally a release type then a pre-release type"
        )
    if not rest:
        return first, None
    [second] = rest
    if not is_second_type(second, first):
        parser.error(
            f"only a release type ({', '.join(RELEASE_TYPES)}) can be followed by a pre-release type "
            f"({', '.join(PRERELEASE_TYPES)}) or dev, and a pre-release type or post by dev"
        )
    return first, second


def bump_target(
    parser: "argparse.ArgumentParser", args: "argparse.Namespace"
) -> "tuple[BumpType | None, SecondType | None, str | None]":
    """(version type, second type, explicit new version) from the positional arguments."""
    from quenlit.words import BUMP_TYPES

    words = [word for word in (args.target, args.prerelease) if word is not None]
    if words and words[0] not in BUMP_TYPES:
        if not looks_like_version(words[0]):
            parser.error(f"{words[0]!r} is neither a bump type ({', '.join(BUMP_TYPES)}) nor a version such as 2.0.0")
        if len(words) > 1 or args.new_version is not None:
            parser.error("give the new version once, with nothing after it")
        refuse_stray_date(parser, args.date, None)
        return None, None, words[0]
    version_type, second_type = bump_types(parser, words)
    if version_type is None and args.new_version is None:
        parser.error("give a bump type or the new version")
    if version_type is not None and args.new_version is not None:
        parser.error(f"give a bump type ({' '.join(words)}) or --new-version, not both")
    refuse_stray_date(parser, args.date, version_type)
    return version_type, second_type, args.new_version


def looks_like_version(word: str) -> bool:
    """What a user meant as a version: a digit first, after an optional 'v'. Whether we can carry it is checked later."""
    return word[1:2].isdigit() if word[:1] in ("v", "V") else word[:1].isdigit()
