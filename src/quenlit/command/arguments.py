"""Of the command layer: the command's words. The parsers of the bump, `show` and `check`, the whole
command as one parser for the manual page and the completion scripts (`command_parser`), and the
checks of the words that argparse cannot make: the bump types, the target, the members chosen.

A usage error is `PROG: error: ...` on stderr after the usage, exit status 2.
"""

import sys

from quenlit.command import streams

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    import datetime
    from collections.abc import Callable
    from typing import NoReturn

    from quenlit.project.workspace import Member, Workspace
    from quenlit.words import BumpType, SecondType

SHELLS = ("bash", "zsh", "tcsh")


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
    if not streams.colour_chosen():
        streams.set_colour(_colour_asked(argv))
    prefix = streams.error_prefix(f"{parser.prog}: error:")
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


def add_config_option(parser: "argparse.ArgumentParser") -> None:
    parser.add_argument(
        "--config",
        metavar="PATH",
        help="the pyproject.toml to use; the files it lists are relative to its folder "
        "(default: the first pyproject.toml in the working folder or above)",
    )


def refuse_stray_date(
    parser: "argparse.ArgumentParser", date: "datetime.date | None", version_type: "str | None"
) -> None:
    if date is not None and version_type != "calendar":
        parser.error("--date is the date of a calendar bump; give it with calendar")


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
