#!/usr/bin/env bash
# Makes the virtual environment VENV with the Python PYTHON names. A version manager's shim that
# needs a version selected before it runs (pyenv's, with none set for this folder) gets the newest
# installed one of the minor version in its name, 3.12 where the name has none.
#
# Usage: tools/make_venv.sh PYTHON VENV
set -euo pipefail
if (($# != 2)); then
    echo "usage: $0 PYTHON VENV" >&2
    exit 2
fi
python=$1
venv=$2

if ! "$python" -c '' 2>/dev/null && command -v pyenv >/dev/null 2>&1; then
    want=$(printf '%s\n' "$python" | sed -nE 's/^.*python([0-9]+\.[0-9]+)$/\1/p')
    PYENV_VERSION=$(pyenv versions --bare | grep -E "^${want:-3.12}(\.[0-9]+)?$" | sort -V | tail -n 1 || true)
    export PYENV_VERSION
fi
if ! "$python" -c 'import sys; sys.exit(sys.version_info < (3, 12))'; then
    echo "error: $python is not a working Python 3.12 or newer; set PYTHON to one" >&2
    exit 1
fi
"$python" -m venv "$venv"
