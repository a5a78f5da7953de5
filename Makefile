# Every target sets up .venv/ itself, so a fresh clone needs nothing but `make demo` or `make test`.

VENV      ?= .venv
VPY    := $(VENV)/bin/python
STAMP  := $(VENV)/.installed
SOURCES := $(shell find src -type f -not -path '*/__pycache__/*') pyproject.toml CMakeLists.txt

BUILD_DIR ?= build/{wheel_tag}

# Warnings are errors for everyone working from this tree; a plain `pip install` elsewhere stays lenient.
PIP_BUILD_FLAGS := -Ccmake.define.QUENLIT_WERROR=ON -Cbuild-dir=$(BUILD_DIR)

.PHONY: venv install test demo bench soak memcheck sanitize lint typecheck format clean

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

soak: $(STAMP)
	$(VPY) -m pytest -m soak

# The suite under valgrind, less the soak and the huge files. PYTHONMALLOC=malloc shows valgrind
# every allocation. Leaks are judged by tools/memcheck_verdict.py rather than by valgrind's exit
# code, since the interpreter leaves its immortal objects behind at exit by design.
MEMCHECK_LOG ?= $(VENV)/memcheck.log
MEMCHECK := valgrind --tool=memcheck --error-exitcode=99 --errors-for-leak-kinds=none --leak-check=full \
    --show-leak-kinds=definite --num-callers=40 --suppressions=tools/valgrind-python.supp --log-file=$(MEMCHECK_LOG)

memcheck: $(STAMP)
	PYTHONMALLOC=malloc $(MEMCHECK) $(VPY) -m pytest -m "not soak and not huge" || \
	    { $(VPY) tools/memcheck_verdict.py $(MEMCHECK_LOG); exit 1; }
	$(VPY) tools/memcheck_verdict.py $(MEMCHECK_LOG)

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer, in a venv of its
# own. The interpreter is not instrumented, so the ASan runtime is preloaded; PYTHONMALLOC=malloc
# gives every object a block of its own, whose bounds and lifetime ASan can then watch. Its leak
# check is off: the interpreter does not free everything at exit. --capture=sys leaves file
# descriptor 2 alone, so that a report written just before the process aborts is seen.
SANITIZE_VENV ?= $(VENV)/sanitize
SANITIZE_STAMP := $(SANITIZE_VENV)/.installed
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer

$(SANITIZE_STAMP): $(STAMP)
	$(VPY) -m venv $(SANITIZE_VENV)
	$(SANITIZE_VENV)/bin/python -m pip install --quiet -Ccmake.define.QUENLIT_WERROR=ON \
	    "-Ccmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" -Cbuild-dir=$(BUILD_DIR)-sanitize ".[test]"
	@touch $@

sanitize: $(SANITIZE_STAMP)
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so)" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
	    UBSAN_OPTIONS=print_stacktrace=1 $(SANITIZE_VENV)/bin/python -m pytest --capture=sys

# Python by ruff (its settings in pyproject.toml), C++ by clang-format (.clang-format); both pinned,
# so that every machine reads the tree alike. `make format` applies what `make lint` checks.
LINT_STAMP := $(VENV)/.lint-tools
CXX_SOURCES := $(wildcard src/version_managment/*.cpp src/version_managment/*.hpp)

$(LINT_STAMP): $(VPY)
	$(VPY) -m pip install --quiet ruff==0.17.8 clang-format==23.1.5 mypy==2.5.0 "tomlkit>=0.12" "packaging>=22"
	@touch $@

# mypy over src/quenlit, its settings in pyproject.toml; it reads the types of our dependencies.
typecheck: $(LINT_STAMP)
	$(VENV)/bin/mypy

lint: $(LINT_STAMP) typecheck
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

format: $(LINT_STAMP)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)

clean:
	rm -rf $(VENV) build dist
