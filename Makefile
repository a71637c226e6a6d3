# Every target works on a fresh Debian bookworm machine with nothing done by
# hand, and is cheap to repeat.
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.DEFAULT_GOAL := test

BUILD_DIR := build
BENCH_DIR := build-bench
VENV      := $(BUILD_DIR)/venv
# Path of the provisioned CPython 3.14, written by `make python`; read only
# when a recipe that needs it runs, i.e. after `python` has written it.
PYFILE    := $(BUILD_DIR)/python314.path
PY314      = $(shell cat $(PYFILE) 2>/dev/null)

# scripts/python314.sh needs patchelf, dpkg-dev (dpkg-architecture) and
# debian-archive-keyring besides apt itself. The module does not use oneTBB;
# libtbb-dev is for the test that runs the pool beside another oneTBB user.
APT_PACKAGES := cmake g++ ninja-build make patchelf libtbb-dev libabsl-dev \
                libgtest-dev libgmock-dev googletest libbenchmark-dev dpkg-dev \
                debian-archive-keyring

# pip must never reach for an index: none is reachable, and a version check
# would only stall.
export PIP_DISABLE_PIP_VERSION_CHECK := 1
export PIP_NO_INPUT := 1

.PHONY: all deps python build venv test demo bench compare compare-deps clean

all: test

deps:
	@missing=(); \
	for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${db:Status-Abbrev}' "$$p" 2>/dev/null | grep -q '^ii' || missing+=("$$p"); \
	done; \
	if (( $${#missing[@]} == 0 )); then exit 0; fi; \
	if [[ $$(id -u) != 0 ]]; then \
	  echo "deps: not root, not installing: $${missing[*]}" >&2; exit 0; \
	fi; \
	echo "deps: installing $${missing[*]}" >&2; \
	export DEBIAN_FRONTEND=noninteractive; \
	apt-get update; \
	apt-get install -y --no-install-recommends "$${missing[@]}"

python: deps
	@mkdir -p $(BUILD_DIR)
	@py=$$(bash scripts/python314.sh); \
	[[ -x $$py ]] || { echo "python: scripts/python314.sh printed no interpreter" >&2; exit 1; }; \
	printf '%s\n' "$$py" > $(PYFILE).tmp; \
	mv $(PYFILE).tmp $(PYFILE); \
	echo "python: $$py"

build: deps python
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTROVA_WERROR=ON -DPython_EXECUTABLE="$(PY314)"
	cmake --build $(BUILD_DIR) -j

# The venv is rebuilt only when it is missing or was made from another
# interpreter; the module itself is reinstalled every time (the scikit-build
# directory keeps that incremental).
define venv-install
	@py="$(PY314)"; \
	if [[ ! -x $(VENV)/bin/python || $$(readlink -f $(VENV)/bin/python) != $$(readlink -f "$$py") ]] || \
	   ! grep -qx 'include-system-site-packages = true' $(VENV)/pyvenv.cfg; then \
	  rm -rf $(VENV); \
	  echo "$$py -m venv --system-site-packages $(VENV)"; \
	  "$$py" -m venv --system-site-packages $(VENV); \
	fi
	$(VENV)/bin/pip install --no-build-isolation --no-index --no-deps .
endef

venv: deps python
	$(venv-install)

test: deps python build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j$$(nproc)
	$(venv-install)
	$(VENV)/bin/python -m pytest -q tests/python

# make demo [TREES=file.trees] [ROOTED=1] [V=1]: the module's build and pip chatter is shown
# only with V=1 (or when the set-up fails).
TREES ?= examples/posterior.nex
demo:
	@mkdir -p $(BUILD_DIR)
	@if [[ "$(V)" == 1 ]]; then \
	  $(MAKE) --no-print-directory venv; \
	else \
	  echo "demo: building the module into $(VENV) (V=1 shows how)"; \
	  $(MAKE) --no-print-directory venv PIP_QUIET=1 >$(BUILD_DIR)/demo-setup.log 2>&1 || \
	    { cat $(BUILD_DIR)/demo-setup.log >&2; exit 1; }; \
	fi
	@$(VENV)/bin/python examples/demo.py "$(TREES)" $(if $(filter 1,$(ROOTED)),--rooted)

# The benchmark measures the C++ core alone, so it needs neither the Python
# module nor the unit tests.
bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKESTROVA_BUILD_BENCH=ON -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_PYTHON=OFF
	cmake --build $(BENCH_DIR) -j
	$(BENCH_DIR)/bench/kestrova_bench

# The tools kestrova is compared with; installed only for this target, never for `make test`.
COMPARE_PACKAGES := raxml r-cran-phangorn python3-dendropy time

compare-deps:
	@$(MAKE) --no-print-directory deps APT_PACKAGES="$(COMPARE_PACKAGES)"

# Side by side with RAxML, phangorn and DendroPy on the same generated files; several minutes.
# COMPARE_ARGS passes options on, e.g. COMPARE_ARGS=--quick or COMPARE_ARGS='--repeat 3'.
compare: deps python compare-deps
	$(venv-install)
	$(VENV)/bin/python bench/compare_peers.py $(COMPARE_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(BENCH_DIR)
