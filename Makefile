# make test: set up, build (module + C++ tests in one tree; the module again for
# Python 3.11; the C++ tests under ASan+UBSan with the fuzz targets, and under
# TSan), run ctest and pytest under both interpreters, ctest under both
# sanitizer trees and every fuzz target for a few seconds.
# make demo: set up, build, run the main job.
SHELL := /bin/bash
ROOT := $(abspath .)
PY = $(shell $(ROOT)/scripts/python)
JOBS ?= $(shell nproc)
BUILD := $(ROOT)/build/test
# The module for the second interpreter (scripts/python311), without the C++ tests.
BUILD311 := $(ROOT)/build/test-py311
PY311 = $(shell $(ROOT)/scripts/python311)
# The sanitizer trees (clang, no module): ASan+UBSan with the fuzz targets, TSan.
ASAN_BUILD := $(ROOT)/build/asan
TSAN_BUILD := $(ROOT)/build/tsan
SANITIZE ?=

.PHONY: all setup build build-py311 build-asan build-tsan test test-cpp test-python test-python311 test-sanitize demo bench soak fuzz clean format

all: build

setup:
	@bash scripts/setup

# One CMake tree builds the module and the tests; the module is installed
# from the same tree by pip (scikit-build-core), so nothing compiles twice.
build: setup
	@bash scripts/build "$(BUILD)"

build-py311: setup
	@bash scripts/build-py311 "$(BUILD311)"

build-asan: setup
	@bash scripts/build-sanitize asan "$(ASAN_BUILD)"

build-tsan: setup
	@bash scripts/build-sanitize tsan "$(TSAN_BUILD)"

# The C++ tests plain and under both sanitizer trees, the fuzz targets
# briefly (FUZZ_TEST_SECONDS each); the Python suites under 3.8 and 3.11.
test: build build-py311 build-asan build-tsan
	@bash scripts/run-tests "$(BUILD)" "$(BUILD311)" "$(ASAN_BUILD)" "$(TSAN_BUILD)"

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

# libFuzzer targets in the ASan+UBSan tree, each for FUZZ_SECONDS (default
# 60); make test runs them for a few seconds each.
fuzz: setup
	@bash scripts/fuzz "$(FUZZ_SECONDS)" "$(ASAN_BUILD)"

format: setup
	@bash scripts/check-format --fix

clean:
	rm -rf build
