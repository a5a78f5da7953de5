"""The `quenlit` command's entry point, of the command layer: `main` reads the first word and hands the
arguments to the bump (`quenlit.transaction.project_bump.bump`, or the workspace's for chosen
members), to `show` (`quenlit.command.show`) or to `check` (`quenlit.command.check_report`).

Data (the version) goes to stdout alone; records, diffs and errors go to stderr. A problem with
the user's files gives `quenlit: error: ...` lines and exit status 1, a usage error status 2.
Each path imports only what it needs: start-up is most of what a user waits for.
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.project.workspace import Member, Workspace
    from quenlit.transaction.project_bump import BumpOptions
    from quenlit.words import BumpType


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

    command = argv[0] if argv and argv[0] in ("show", "check") else None
    try:
        return run_bump(argv) if command is None else run_command(command, argv[1:])
    except Interrupted as error:
        print(f"quenlit: {error}", file=sys.stderr)
        return 128 + error.signal_number
    except KeyboardInterrupt:
        print("quenlit: interrupted" + ("" if command else "; no file was changed"), file=sys.stderr)
        return 130
    except BumpError as error:
        from quenlit.command.streams import print_problems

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


def run_command(name: str, argv: "list[str]") -> int:
    """`show` or `check`, given the words after it; each module is loaded for its own command alone."""
    if name == "show":
        from quenlit.command.show import run_show

        return run_show(argv)
    from quenlit.command.check_report import run_check

    return run_check(argv)


def fill_closed_streams() -> None:
    """Open /dev/null on a closed stdin, stdout or stderr, so that no file of ours takes its number,
    which the hooks and git would be given as theirs. stdout stays None for `streams.print_data` to tell."""
    import os  # loaded by the interpreter at start-up: free

    for number in (0, 1, 2):
        try:
            os.fstat(number)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free number: this one
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)  # what is written there is lost, as the caller chose


def run_bump(argv: "list[str]") -> int:
    from quenlit.command.arguments import build_bump_parser, bump_target, chosen_members, command_parser
    from quenlit.command.bump_output import print_bumped
    from quenlit.command.streams import configure_logging, print_data, set_colour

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
    from quenlit.command.bump_output import print_bumped
    from quenlit.transaction.signals import process_ends_with_the_bump
    from quenlit.transaction.workspace_bump import bump

    with process_ends_with_the_bump():
        result = bump(found, members, version_type, **options)
    print_bumped(result, [f"{release.name} {release.new_version}" for release in result.releases])
    return 0
