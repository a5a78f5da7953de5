"""Command line: ``python -m quenlit {major,minor,patch,alpha,beta,rc}``."""

import argparse
import logging
import os
import sys
from pathlib import Path

from quenlit.utils import parse_prerelease
from quenlit.version_managment import VersionManager

VERSION_TYPES = ("major", "minor", "patch", "alpha", "beta", "rc")

log = logging.getLogger("quenlit")


class UserError(Exception):
    """A problem with the user's files, reported as one line without a traceback."""


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quenlit",
        description="Bump the project version in pyproject.toml and in the files "
        "listed under [tool.bumpversion]. The new version is printed on stdout.",
    )
    parser.add_argument("version_type", choices=VERSION_TYPES, help="which part of the version to bump")
    parser.add_argument("--new-version", metavar="V", help="use V as the new version instead of computing it")
    parser.add_argument("--dry-run", action="store_true", help="show the new version without changing any file")
    parser.add_argument(
        "--config",
        metavar="PATH",
        default="pyproject.toml",
        help="the pyproject.toml to bump; the files it lists are relative to its folder "
        "(default: ./pyproject.toml)",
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


def describe_os_error(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def describe_decode_error(error: UnicodeDecodeError) -> str:
    return f"not valid UTF-8 text ({error.reason} at byte {error.start})"


def load_manager(config_path: Path) -> VersionManager:
    try:
        return VersionManager(config_path)
    except OSError as error:
        raise UserError(describe_os_error(error)) from error
    except UnicodeDecodeError as error:
        raise UserError(f"{config_path}: {describe_decode_error(error)}") from error
    except ValueError as error:
        # tomlkit is loaded by now, so importing its error class here costs nothing.
        from tomlkit.exceptions import ParseError

        if not isinstance(error, ParseError):
            raise
        raise UserError(f"{config_path}: invalid TOML: {error}") from error


def bump(manager: VersionManager, config_path: Path, args: argparse.Namespace) -> str:
    try:
        current_version = manager.get_current_version()
    except KeyError as error:
        raise UserError(f"{config_path}: no version in the [project] table") from error

    new_version = args.new_version
    if new_version is None:
        # Resolved here rather than inside bump_version, so that a bad version in the
        # file is told apart from a failure while writing.
        try:
            new_version = manager.resolve_new_version(current_version, args.version_type)
        except ValueError as error:
            raise UserError(f"{config_path}: {error}") from error
    else:
        # A version that the next bump could not read would leave the project stuck.
        try:
            parse_prerelease(new_version)
        except ValueError as error:
            raise UserError(f"--new-version: {error}") from error

    try:
        return manager.bump_version(args.version_type, new_version, args.dry_run)
    except OSError as error:
        raise UserError(describe_os_error(error)) from error
    except UnicodeDecodeError as error:
        raise UserError(f"a file listed under [tool.bumpversion] is {describe_decode_error(error)}") from error
    except (KeyError, IndexError, ValueError) as error:
        # What str.format raises for a field other than the template's own, or a stray brace.
        raise UserError(f"a search or replace template under [tool.bumpversion] is invalid: {error!r}") from error


def run(args: argparse.Namespace) -> str:
    config_path = Path(args.config).absolute()
    # The manager resolves listed files against the working directory; users expect
    # them to be relative to the config file instead.
    previous_folder = os.getcwd()
    try:
        os.chdir(config_path.parent)
    except OSError as error:
        raise UserError(describe_os_error(error)) from error
    try:
        return bump(load_manager(config_path), config_path, args)
    finally:
        os.chdir(previous_folder)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    logging.basicConfig(format="%(levelname)s: %(message)s", level=args.log_level, stream=sys.stderr, force=True)
    try:
        new_version = run(args)
    except UserError as error:
        print(f"quenlit: error: {error}", file=sys.stderr)
        return 1
    if args.dry_run:
        log.info("Dry run: no file was changed")
    print(new_version)
    return 0

if __name__ == "__main__":
    sys.exit(main())
