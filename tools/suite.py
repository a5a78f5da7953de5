"""Runs the test suite less the soak, with this Python: first the tests that may run beside others,
spread over WORKERS processes (0 keeps them in this one), then, if they pass, those marked serial,
which time their own work, alone. Every other argument goes to pytest, in both runs.

Usage: python tools/suite.py [--workers WORKERS] [PYTEST ARGUMENTS]
"""

import argparse
import subprocess
import sys

BESIDE_OTHERS = "not soak and not serial"
ALONE = "serial and not soak"
NO_TESTS_COLLECTED = 5


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--workers", default="auto")
    options, pytest_arguments = parser.parse_known_args(argv)
    pytest = [sys.executable, "-m", "pytest"]
    beside_others = subprocess.run([*pytest, "-n", options.workers, "-m", BESIDE_OTHERS, *pytest_arguments])
    if beside_others.returncode not in (0, NO_TESTS_COLLECTED):
        return beside_others.returncode
    alone = subprocess.run([*pytest, "-m", ALONE, *pytest_arguments])
    # A selection that holds tests of only one of the two kinds leaves the other run empty.
    if alone.returncode == NO_TESTS_COLLECTED:
        return beside_others.returncode
    return alone.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
