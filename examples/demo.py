"""Bump the minor version of a copy of examples/sample-project and show what changed."""

import difflib
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SAMPLE_PROJECT = Path(__file__).resolve().parent / "sample-project"


def read_tree(root: Path) -> dict[str, str]:
    return {
        path.relative_to(root).as_posix(): path.read_text(encoding="utf-8")
        for path in sorted(root.rglob("*"))
        if path.is_file()
    }


def show_stream(name: str, text: str) -> None:
    print(f"{name}:")
    for line in text.splitlines() or ["(empty)"]:
        print(f"    {line}")


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="quenlit-demo-") as temporary:
        project = Path(temporary) / "sample-project"
        shutil.copytree(SAMPLE_PROJECT, project)
        before = read_tree(project)

        command = [sys.executable, "-m", "quenlit", "minor", "--config", str(project / "pyproject.toml")]
        print("$", shlex.join(command))
        result = subprocess.run(command, capture_output=True, text=True, encoding="utf-8")
        show_stream("stdout", result.stdout)
        show_stream("stderr", result.stderr)
        print(f"exit status: {result.returncode}")
        if result.returncode != 0:
            return result.returncode

        after = read_tree(project)
        unchanged = []
        for name, old_text in before.items():
            new_text = after.get(name, "")
            if new_text == old_text:
                unchanged.append(name)
                continue
            print()
            sys.stdout.writelines(
                difflib.unified_diff(
                    old_text.splitlines(keepends=True),
                    new_text.splitlines(keepends=True),
                    fromfile=f"a/{name}",
                    tofile=f"b/{name}",
                )
            )
        print()
        print("unchanged:", ", ".join(unchanged) if unchanged else "(none)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
