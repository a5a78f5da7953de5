"""The error a user's project or arguments can cause: reported as lines, never as a traceback."""


class BumpError(Exception):
    """Stops a bump before it changes anything, or after undoing what it changed.

    `problems` holds one line for each problem found, each naming the file or the
    configuration entry at fault, so that every problem is reported in one run.
    """

    def __init__(self, *problems: str) -> None:
        super().__init__("\n".join(problems))
        self.problems = problems


class Interrupted(BumpError):
    """SIGINT or SIGTERM arrived while a bump was being committed, and the project was rolled back."""

    def __init__(self, signal_number: int) -> None:
        super().__init__("interrupted by a signal; every file was restored")
        self.signal_number = signal_number
