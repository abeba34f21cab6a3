# make test: set up, build (module + C++ tests in one tree), run ctest and pytest.
# make demo: set up, build, run the main job.
SHELL := /bin/bash
ROOT := $(abspath .)
PY = $(shell $(ROOT)/scripts/python)
JOBS ?= $(shell nproc)
BUILD := $(ROOT)/build/test
SANITIZE ?=

.PHONY: all setup build test test-cpp test-python test-sanitize demo bench fuzz clean format

all: build

setup:
	@bash scripts/setup

# One CMake tree builds the module and the tests; the module is installed
# from the same tree by pip (scikit-build-core), so nothing compiles twice.
build: setup
	@bash scripts/build "$(BUILD)"

test: build
	@bash scripts/run-tests "$(BUILD)"

test-cpp: build
	@cd "$(BUILD)" && ctest --output-on-failure -j$(JOBS)

test-python: build
	@cd "$(ROOT)" && PYTHONPATH="$(BUILD)" "$(PY)" -m pytest -q tests/python

# C++ tests under a sanitizer, in their own tree:
#   make test-sanitize SANITIZE=address   (or undefined, thread)
test-sanitize: setup
	@test -n "$(SANITIZE)" || { echo "set SANITIZE=address|undefined|thread"; exit 2; }
	cmake -S . -B build/$(SANITIZE) -DVXS_SANITIZE=$(SANITIZE) -DVXS_BUILD_MODULE=OFF \
		-DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/$(SANITIZE) -j$(JOBS)
	cd build/$(SANITIZE) && ctest --output-on-failure -j$(JOBS)

demo: build
	@"$(PY)" scripts/demo.py

bench: setup
	@bash scripts/bench

# libFuzzer targets under ASan, each for FUZZ_SECONDS (default 60); not part
# of make test.
fuzz: setup
	@bash scripts/fuzz $(FUZZ_SECONDS)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
