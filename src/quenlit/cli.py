"""The `quenlit` command: parses its arguments and hands them to `quenlit.transaction.bump`.

Data (the version) goes to stdout alone; records, diffs and errors go to stderr. A problem with
the user's files gives `quenlit: error: ...` lines and exit status 1, a usage error status 2.
Each path imports only what it needs: start-up is most of what a user waits for.
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import functools

    from quenlit.transaction import BumpResult
    from quenlit.words import BumpType, PrereleaseType


def main(argv: "list[str] | None" = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if sys.platform == "win32":
        # Locking and durable replacement are written for POSIX systems only.
        print("quenlit: error: Windows is not supported yet; use Linux, macOS or WSL", file=sys.stderr)
        return 1
    if argv == ["--version"]:
        from quenlit import __version__

        print(f"quenlit {__version__}")
        return 0
    from quenlit.errors import BumpError, Interrupted

    showing = argv[:1] == ["show"]
    try:
        return show(argv[1:]) if showing else run_bump(argv)
    except Interrupted as error:
        print(f"quenlit: {error}", file=sys.stderr)
        return 128 + error.signal_number
    except KeyboardInterrupt:
        print("quenlit: interrupted" + ("" if showing else "; no file was changed"), file=sys.stderr)
        return 130
    except BumpError as error:
        for problem in error.problems:
            print(f"quenlit: error: {problem}", file=sys.stderr)
        if error.unfinished:
            print("quenlit: the rollback is unfinished; the next bump finishes it", file=sys.stderr)
        elif not showing:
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


# --- show -----------------------------------------------------------------------------------------


def show(argv: "list[str]") -> int:
    import argparse

    from quenlit.words import BUMP_TYPES

    parser = argparse.ArgumentParser(
        prog="quenlit show",
        formatter_class=help_formatter(),
        description="Print the current version, or the one a bump would give. Nothing is written.",
    )
    parser.add_argument(
        "bump_types",
        nargs="*",
        metavar="TYPE",
        help=f"one of {', '.join(BUMP_TYPES)}; a release type may be followed by a pre-release type",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print the current version and what each bump would give, as one JSON object",
    )
    add_config_option(parser)
    args = parser.parse_args(argv)
    version_type, prerelease_type = bump_types(parser, args.bump_types)
    if args.json and version_type:
        parser.error("--json shows every bump type; give no TYPE with it")

    from quenlit.project import display_path, find_config, read_version
    from quenlit.versions import resolve

    config = args.config or find_config(".")
    current_version = read_version(config)
    shown = display_path(config)
    note_interrupted_bump(config, shown)
    if args.json:
        print(show_json(current_version, shown))
    elif version_type is None:
        print(current_version)
    else:
        print(resolve(shown, current_version, version_type, prerelease_type))
    return 0


def note_interrupted_bump(config: str, shown: str) -> None:
    """Say so on stderr when a bump of this project was interrupted, and what the next bump will do."""
    import os

    from quenlit.record import NAME

    folder = os.path.dirname(os.path.realpath(config))
    if not os.path.lexists(os.path.join(folder, NAME)):
        return
    from quenlit import record

    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        pending = record.read(descriptor)
    except (OSError, ValueError):
        pending = None
    finally:
        os.close(descriptor)
    if pending is not None:
        print(
            f"quenlit: {shown}: a bump was interrupted here; before anything else, the next bump will {pending.outcome()}",
            file=sys.stderr,
        )


def show_json(current_version: str, shown: str) -> str:
    import json

    from quenlit.errors import BumpError
    from quenlit.versions import resolve
    from quenlit.words import BUMP_TYPES

    document: dict[str, "str | None"] = {"current": current_version}
    for version_type in BUMP_TYPES:
        try:
            document[version_type] = resolve(shown, current_version, version_type)
        except BumpError:
            # The other types have read the version by now: what is left is a final one, with nothing to release.
            if version_type != "release":
                raise
            document[version_type] = None
    return json.dumps(document)


# --- bump -----------------------------------------------------------------------------------------


def run_bump(argv: "list[str]") -> int:
    parser = build_bump_parser()
    args = parser.parse_args(argv)
    version_type, prerelease_type, new_version = bump_target(parser, args)

    import logging

    from quenlit.transaction import bump, process_ends_with_the_bump

    logging.basicConfig(format="%(levelname)s: %(message)s", level=args.log_level, stream=sys.stderr, force=True)
    with process_ends_with_the_bump():
        result = bump(
            version_type,
            new_version=new_version,
            prerelease_type=prerelease_type,
            config=args.config,
            dry_run=args.dry_run,
            strict=not args.skip_missing,
            allow_outside=args.allow_outside,
            allow_downgrade=args.allow_downgrade,
            commit=args.commit,
            tag=args.tag,
            allow_dirty=args.allow_dirty,
        )
    if result.dry_run:
        show_dry_run(result)
    print(result.new_version)
    return 0


def show_dry_run(result: "BumpResult") -> None:
    import shlex

    for change in result.changes:
        sys.stderr.write(change.diff)
    for command in result.git_commands:
        print(f"would run: {shlex.join(command)}", file=sys.stderr)
    print("quenlit: dry run, no file was changed", file=sys.stderr)


def build_bump_parser() -> "argparse.ArgumentParser":
    import argparse
    import logging

    from quenlit.words import BUMP_TYPES

    parser = argparse.ArgumentParser(
        prog="quenlit",
        formatter_class=help_formatter(),
        usage="quenlit [-h] [--version] TYPE_OR_VERSION [TYPE] [options]\n       quenlit show [TYPE] [--json]",
        description="Bump the project's version in pyproject.toml and in the files listed under "
        "[tool.bumpversion], all or nothing. The new version is printed on stdout. "
        "'quenlit show' prints versions without writing anything.",
    )
    from quenlit import __version__

    parser.add_argument("--version", action="version", version=f"quenlit {__version__}")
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
        help="after a release type, a pre-release type: 'minor rc' gives the first rc of the next minor",
    )
    parser.add_argument("--new-version", metavar="V", help="use V as the new version (no bump type needed)")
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
        "--allow-dirty",
        action="store_true",
        help="commit even if the work tree has other changes (they stay out of the commit)",
    )
    verbosity = parser.add_mutually_exclusive_group()
    verbosity.add_argument(
        "-v", "--verbose", dest="log_level", action="store_const", const=logging.DEBUG, help="also show debug messages"
    )
    verbosity.add_argument(
        "-q", "--quiet", dest="log_level", action="store_const", const=logging.WARNING, help="show only warnings"
    )
    parser.set_defaults(log_level=logging.INFO)
    return parser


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


def add_config_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--config",
        metavar="PATH",
        help="the pyproject.toml to use; the files it lists are relative to its folder "
        "(default: the first pyproject.toml in the working folder or above)",
    )


def bump_types(
    parser: "argparse.ArgumentParser", words: "list[str]"
) -> "tuple[BumpType | None, PrereleaseType | None]":
    """(type, pre-release type) of 'minor', 'minor rc' and the like; a usage error for anything else."""
    from quenlit.words import BUMP_TYPES, PRERELEASE_TYPES, RELEASE_TYPES, is_bump_type, is_prerelease_type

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
    if first not in RELEASE_TYPES or not is_prerelease_type(second):
        parser.error(
            f"only a release type ({', '.join(RELEASE_TYPES)}) can be followed by a pre-release type ({', '.join(PRERELEASE_TYPES)})"
        )
    return first, second


def bump_target(
    parser: "argparse.ArgumentParser", args: "argparse.Namespace"
) -> "tuple[BumpType | None, PrereleaseType | None, str | None]":
    """(version type, pre-release type, explicit new version) from the positional arguments."""
    from quenlit.words import BUMP_TYPES

    words = [word for word in (args.target, args.prerelease) if word is not None]
    if words and words[0] not in BUMP_TYPES:
        if not looks_like_version(words[0]):
            parser.error(f"{words[0]!r} is neither a bump type ({', '.join(BUMP_TYPES)}) nor a version such as 2.0.0")
        if len(words) > 1 or args.new_version is not None:
            parser.error("give the new version once, with nothing after it")
        return None, None, words[0]
    version_type, prerelease_type = bump_types(parser, words)
    if version_type is None and args.new_version is None:
        parser.error("give a bump type or the new version")
    return version_type, prerelease_type, args.new_version


def looks_like_version(word: str) -> bool:
    """What a user meant as a version: a digit first, after an optional 'v'. Whether we can carry it is checked later."""
    return word[1:2].isdigit() if word[:1] in ("v", "V") else word[:1].isdigit()
