# Every target sets up .venv/ itself, so a fresh clone needs nothing but `make demo` or `make test`.

VENV      ?= .venv
VPY    := $(VENV)/bin/python
STAMP  := $(VENV)/.installed
SOURCES := $(shell find src -type f -not -path '*/__pycache__/*') pyproject.toml CMakeLists.txt

BUILD_DIR ?= build/{wheel_tag}

# Warnings are errors for everyone working from this tree; a plain `pip install` elsewhere stays lenient.
PIP_BUILD_FLAGS := -Ccmake.define.QUENLIT_WERROR=ON -Cbuild-dir=$(BUILD_DIR)

.PHONY: venv install test demo bench clean

$(VPY):
	@set -e; py="$${PYTHON:-python3.12}"; \
	if ! "$$py" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then \
	    if command -v pyenv >/dev/null 2>&1; then \
	        PYENV_VERSION="$$(pyenv versions --bare | grep -E '^3\.12(\.[0-9]+)?$$' | sort -V | tail -n 1)"; \
	        export PYENV_VERSION; \
	    fi; \
	fi; \
	"$$py" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' || \
	    { echo "error: $$py is not a working Python 3.12; set PYTHON to one" >&2; exit 1; }; \
	"$$py" -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

venv: $(VPY)

$(STAMP): $(VPY) $(SOURCES)
	$(VPY) -m pip install --quiet $(PIP_BUILD_FLAGS) ".[test]"
	@touch $@

install: $(STAMP)

test: $(STAMP)
	$(VPY) -m pytest

demo: $(STAMP)
	$(VPY) examples/demo.py

bench: $(STAMP)
	$(VPY) benchmarks/run.py

clean:
	rm -rf $(VENV) build dist
