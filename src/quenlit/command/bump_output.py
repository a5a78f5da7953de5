"""Of the command layer: what a bump prints. The new versions on stdout, a line each; before them, for
a dry run, the diffs and the git commands it would run, on stderr.
"""

import sys

from quenlit.command.streams import coloured, print_data

TYPE_CHECKING = False
if TYPE_CHECKING:
    from quenlit.transaction.project_bump import BumpResult
    from quenlit.transaction.workspace_bump import WorkspaceResult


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
    if coloured():
        from quenlit.command import colour

        paint = colour.diff
    for change in result.changes:
        sys.stderr.write(change.diff if paint is None else paint(change.diff))
    from quenlit.progress import command_line

    for command in result.git_commands:
        print(f"would run: {command_line(command)}", file=sys.stderr)
    print("quenlit: dry run, no file was changed", file=sys.stderr)
