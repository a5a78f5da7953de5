"""The escape codes the command colours stderr with, where `--color` and the terminal allow it.

Diffs are coloured as git colours them: the file headers bold, hunk headers cyan, removed lines
red, added lines green. Imported only when colour is on, so that no path pays for it otherwise.
"""

import logging

BOLD = "\033[1m"
RED = "\033[31m"
GREEN = "\033[32m"
YELLOW = "\033[33m"
CYAN = "\033[36m"
RESET = "\033[m"

_LEVELS = {logging.WARNING: YELLOW, logging.ERROR: RED, logging.CRITICAL: RED}


def paint(text: str, code: str) -> str:
    return f"{code}{text}{RESET}"


def error(prefix: str) -> str:
    return paint(prefix, BOLD + RED)


def diff(text: str) -> str:
    """A unified diff with each line coloured; line endings stay outside the codes."""
    painted = []
    for line in text.splitlines(keepends=True):
        body = line.rstrip("\r\n")
        code = _diff_colour(body)
        painted.append(paint(body, code) + line[len(body) :] if code and body else line)
    return "".join(painted)


def _diff_colour(line: str) -> "str | None":
    if line.startswith(("--- ", "+++ ")):
        return BOLD
    if line.startswith("@@"):
        return CYAN
    if line.startswith("-"):
        return RED
    if line.startswith("+"):
        return GREEN
    return None


class LevelFormatter(logging.Formatter):
    """Records as `LEVEL: message`, the level coloured for warnings and errors."""

    def format(self, record: logging.LogRecord) -> str:
        text = super().format(record)
        code = _LEVELS.get(record.levelno)
        if code is None or not text.startswith(record.levelname):
            return text
        return paint(record.levelname, code) + text[len(record.levelname) :]
