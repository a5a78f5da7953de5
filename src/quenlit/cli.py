"""The `quenlit` command: parses its arguments and hands them to `quenlit.transaction.bump`, or
to `quenlit.consistency.check` for `check`; `show` reads the version and writes nothing.

Data (the version) goes to stdout alone; records, diffs and errors go to stderr. A problem with
the user's files gives `quenlit: error: ...` lines and exit status 1, a usage error status 2.
Each path imports only what it needs: start-up is most of what a user waits for.
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import datetime
    import functools

    from quenlit.transaction import BumpResult
    from quenlit.words import BumpType, SecondType

SHELLS = ("bash", "zsh", "tcsh")
# Whether stderr is coloured, once the arguments have said (quenlit.colour does the painting).
_colour = False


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
        from quenlit import colour

        prefix = colour.error(prefix)
    for problem in problems:
        print(f"{prefix} {problem}", file=sys.stderr)


def configure_logging(level: int) -> None:
    """Records to stderr as `LEVEL: message`, the level coloured where stderr is."""
    import logging

    if not _colour:
        logging.basicConfig(format="%(levelname)s: %(message)s", level=level, stream=sys.stderr, force=True)
        return
    from quenlit import colour

    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(colour.LevelFormatter("%(levelname)s: %(message)s"))
    logging.basicConfig(handlers=[handler], level=level, force=True)


def set_colour(mode: str) -> None:
    """Colour stderr for `--color` MODE: always, never, or auto, which takes FORCE_COLOR, then
    NO_COLOR and TERM=dumb, then whether stderr is a terminal."""
    global _colour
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


# --- show -----------------------------------------------------------------------------------------


def run_show(argv: "list[str]") -> int:
    import argparse

    parser = argparse.ArgumentParser(
        prog="quenlit show",
        formatter_class=help_formatter(),
        description="Print the current version, or the one a bump would give. Nothing is written.",
    )
    add_show_arguments(parser)
    args = parser.parse_args(argv)
    set_colour(args.color)
    version_type, second_type = bump_types(parser, args.bump_types)
    if args.json and version_type:
        parser.error("--json shows every bump type; give no TYPE with it")
    if not args.json:
        refuse_stray_date(parser, args.date, version_type)
    if args.source and (args.json or version_type):
        parser.error("--source prints where the version is read; give no TYPE or --json with it")

    import os

    from quenlit.project import display_path, find_config, read_version, source_fields
    from quenlit.versions import resolve

    config = os.path.abspath(args.config) if args.config else find_config(".")
    current_version, source = read_version(config)
    config_label = display_path(config)
    version_label = config_label if source is None else source.label
    note_interrupted_bump(config, config_label)
    if args.source:
        print_data(source_fields(source, config)["description"])
    elif args.json:
        print_data(show_json(current_version, version_label, source_fields(source, config), args.date))
    elif version_type is None:
        print_data(current_version)
    else:
        print_data(resolve(version_label, current_version, version_type, second_type, today=args.date))
    return 0


def note_interrupted_bump(config: str, config_label: str) -> None:
    """Say so on stderr when a bump of this project was interrupted, and what the next bump will do."""
    import os

    from quenlit import record

    folder = os.path.dirname(os.path.realpath(config))
    if not os.path.lexists(os.path.join(folder, record.NAME)):
        return
    from quenlit.folders import locked_by_a_bump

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
        help="print the current version, where it is read, and what each bump would give, as one JSON object",
    )
    add_date_option(parser)
    add_source_option(parser)
    add_config_option(parser)
    add_colour_option(parser)


def add_source_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--source",
        action="store_true",
        help="print where the version is read (such as 'pyproject.toml [project] version') instead",
    )


def show_json(current_version: str, config_label: str, source: "dict[str, str]", today: "datetime.date | None") -> str:
    import json

    from quenlit.versions import Inapplicable, resolve
    from quenlit.words import BUMP_TYPES

    document: dict[str, "str | dict[str, str] | None"] = {"current": current_version, "source": source}
    for version_type in BUMP_TYPES:
        try:
            document[version_type] = resolve(config_label, current_version, version_type, today=today)
        except Inapplicable:
            # Such as release of a final version; a version that cannot be read fails every type.
            document[version_type] = None
    return json.dumps(document)


# --- check ----------------------------------------------------------------------------------------


def run_check(argv: "list[str]") -> int:
    import argparse

    parser = argparse.ArgumentParser(
        prog="quenlit check",
        formatter_class=help_formatter(),
        description="Check that the version is readable, that every listed file holds its search text for it, "
        "that the git settings are valid and that uv.lock agrees. Nothing is written and no lock is taken. "
        "Exit status 0 when all holds, 1 with one line for each problem.",
    )
    add_check_arguments(parser)
    args = parser.parse_args(argv)
    set_colour(args.color)

    import logging

    from quenlit.consistency import check

    configure_logging(logging.WARNING)
    result = check(args.config, allow_outside=args.allow_outside)
    if args.json:
        import json

        print_data(
            json.dumps(
                {"version": result.version, "source": result.source, "ok": result.ok, "problems": result.problems}
            )
        )
    else:
        if args.source and result.source is not None:
            print_data(result.source["description"])
        print_problems(result.problems)
    return 0 if result.ok else 1


def add_check_arguments(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--json",
        action="store_true",
        help='print {"version": ..., "source": {...}, "ok": ..., "problems": [...]} on stdout',
    )
    add_source_option(parser)
    add_config_option(parser)
    parser.add_argument("--allow-outside", action="store_true", help="allow listed files outside the project folder")
    add_colour_option(parser)


# --- bump -----------------------------------------------------------------------------------------


def run_bump(argv: "list[str]") -> int:
    parser = build_bump_parser()
    args = parser.parse_args(argv)
    if args.print_completion:
        print_data(completion_script(args.print_completion), end="")
        return 0
    set_colour(args.color)
    version_type, second_type, new_version = bump_target(parser, args)

    from quenlit.transaction import bump, process_ends_with_the_bump

    configure_logging(args.log_level)
    with process_ends_with_the_bump():
        result = bump(
            version_type,
            new_version=new_version,
            prerelease_type=second_type,
            date=args.date,
            config=args.config,
            dry_run=args.dry_run,
            strict=not args.skip_missing,
            allow_outside=args.allow_outside,
            allow_downgrade=args.allow_downgrade,
            commit=args.commit,
            tag=args.tag,
            allow_dirty=args.allow_dirty,
            update_lock=False if args.no_lock else None,
            push=args.push,
            sign=args.sign,
        )
    if result.dry_run:
        show_dry_run(result)
        print_data(result.new_version)
        return 0
    from quenlit.errors import BumpError

    try:
        print_data(result.new_version)
    except BumpError as error:
        # The release stands: a failure here would have a retry release again.
        print(f"quenlit: released {result.new_version}; {error.problems[0]}", file=sys.stderr)
    return 0


def show_dry_run(result: "BumpResult") -> None:
    paint = None
    if _colour:
        from quenlit import colour

        paint = colour.diff
    for change in result.changes:
        sys.stderr.write(change.diff if paint is None else paint(change.diff))
    from quenlit.progress import command_line

    for command in result.git_commands:
        print(f"would run: {command_line(command)}", file=sys.stderr)
    print("quenlit: dry run, no file was changed", file=sys.stderr)


def build_bump_parser() -> "argparse.ArgumentParser":
    import argparse

    from quenlit.words import BUMP_TYPES

    parser = argparse.ArgumentParser(
        prog="quenlit",
        formatter_class=help_formatter(),
        usage="quenlit [-h] [--version] TYPE_OR_VERSION [TYPE] [options]\n       quenlit show [TYPE] [--json]\n"
        "       quenlit check [--json]\n       quenlit --print-completion {bash,zsh,tcsh}",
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
    parser.add_argument(
        "--skip-missing",
        action="store_true",
        help="warn and skip a listed file that is missing or lacks its search text, instead of failing",
    )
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
    add_colour_option(parser)
    verbosity = parser.add_mutually_exclusive_group()
    verbosity.add_argument(
        "-v", "--verbose", dest="log_level", action="store_const", const=logging.DEBUG, help="also show debug messages"
    )
    verbosity.add_argument(
        "-q", "--quiet", dest="log_level", action="store_const", const=logging.WARNING, help="show only warnings"
    )
    parser.set_defaults(log_level=logging.INFO)


def completion_script(shell: str) -> str:
    """A static completion script for `shell`, generated by shtab from the command's own options."""
    import shtab

    parser, commands = _command_parsers()
    for command in (parser, *commands):
        for action in command._actions:
            if action.dest == "config":
                action.complete = shtab.FILE  # type: ignore[attr-defined]
    return shtab.complete(parser, shell=shell)


def command_parser() -> "argparse.ArgumentParser":
    """The whole command as one parser, from which its manual page is made (`make dist`)."""
    return _command_parsers()[0]


def _command_parsers() -> "tuple[argparse.ArgumentParser, list[argparse.ArgumentParser]]":
    """The whole command as one parser, and the parser of each sub-command.

    Each bump type, `show` and `check` stand as a sub-command with its options, which is how
    shtab offers the first word and then what may follow it.
    """
    import argparse

    from quenlit.words import BUMP_TYPES, FOLLOWERS

    parser = argparse.ArgumentParser(
        prog="quenlit",
        description="Bump the version of a Python project kept in pyproject.toml, and of the files that repeat it.",
    )
    add_top_options(parser)
    commands = parser.add_subparsers(dest="command")
    for name in BUMP_TYPES:
        command = commands.add_parser(name, help=f"the {name} bump")
        if name in FOLLOWERS:
            command.add_argument("second", nargs="?", choices=FOLLOWERS[name], help="a bump type on its result")
        add_bump_options(command)
    add_show_arguments(commands.add_parser("show", help="print versions, writing nothing"))
    add_check_arguments(commands.add_parser("check", help="check the listed files against the version"))
    return parser, list(commands.choices.values())


def help_formatter() -> "functools.partial[argparse.HelpFormatter]":
    """argparse's help layout at the terminal's width, found without importing shutil as argparse would.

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
    return functools.partial(argparse.HelpFormatter, width=columns - 2)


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
    # A given new version is taken as it is, whatever the type.
    refuse_stray_date(parser, args.date, None if args.new_version is not None else version_type)
    return version_type, second_type, args.new_version


def looks_like_version(word: str) -> bool:
    """What a user meant as a version: a digit first, after an optional 'v'. Whether we can carry it is checked later."""
    return word[1:2].isdigit() if word[:1] in ("v", "V") else word[:1].isdigit()
