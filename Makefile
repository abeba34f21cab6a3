# make test: set up, build (module + C++ tests in one tree; the module again for
# Python 3.11), run ctest and pytest under both interpreters.
# make demo: set up, build, run the main job.
SHELL := /bin/bash
ROOT := $(abspath .)
PY = $(shell $(ROOT)/scripts/python)
JOBS ?= $(shell nproc)
BUILD := $(ROOT)/build/test
# The module for the second interpreter (scripts/python311), without the C++ tests.
BUILD311 := $(ROOT)/build/test-py311
PY311 = $(shell $(ROOT)/scripts/python311)
SANITIZE ?=

.PHONY: all setup build build-py311 test test-cpp test-python test-python311 test-sanitize demo bench soak fuzz clean format

all: build

setup:
	@bash scripts/setup

# One CMake tree builds the module and the tests; the module is installed
# from the same tree by pip (scikit-build-core), so nothing compiles twice.
build: setup
	@bash scripts/build "$(BUILD)"

build-py311: setup
	@bash scripts/build-py311 "$(BUILD311)"

# The C++ tests once; the Python suites under 3.8 and 3.11.
test: build build-py311
	@bash scripts/run-tests "$(BUILD)" "$(BUILD311)"

test-cpp: build
	@cd "$(BUILD)" && ctest --output-on-failure -j$(JOBS)

test-python: build
	@cd "$(ROOT)" && PYTHONPATH="$(BUILD)" "$(PY)" -m pytest -q tests/python

test-python311: build-py311
	@cd "$(ROOT)" && VXS_REQUIRE_TORCH=1 PYTHONPATH="$(BUILD311)" "$(PY311)" -m pytest -q tests/python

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

# Reads, prefetch, listings and checkpoint writes under random injected
# faults, then every byte and every leak checked: make soak SOAK_SECONDS=600 SEED=7
SOAK_SECONDS ?= 120
SEED ?= 1
soak: build
	@cd "$(ROOT)" && PYTHONPATH="$(BUILD)" "$(PY)" bench/store/soak_bench.py \
		--seconds $(SOAK_SECONDS) --seed $(SEED)

# libFuzzer targets under ASan, each for FUZZ_SECONDS (default 60); not part
# of make test.
fuzz: setup
	@bash scripts/fuzz $(FUZZ_SECONDS)

format: setup
	@bash scripts/check-format --fix

clean:
	rm -rf build
