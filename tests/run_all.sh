#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the release build, then
# the suite again with AddressSanitizer and UndefinedBehaviorSanitizer, then
# the concurrency tests with ThreadSanitizer.
#
# WBM_JOBS: parallel build jobs and tests (default 8).
# WBM_BUILD_PREFIX: build folders <prefix>, <prefix>-asan and <prefix>-tsan
# (default build). A new folder is configured with the compilers named by
# CC and CXX, e.g. CC=clang CXX=clang++ WBM_BUILD_PREFIX=build-clang.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${WBM_JOBS:-8}
prefix=${WBM_BUILD_PREFIX:-build}

cmake -S . -B "$prefix" -DCMAKE_BUILD_TYPE=Release -DWBM_SANITIZE= -DWBM_PREBUILT_LIB_DIR=
cmake --build "$prefix" -j "$jobs"
ctest --test-dir "$prefix" --output-on-failure -j "$jobs"

cmake -S . -B "$prefix-asan" -DCMAKE_BUILD_TYPE=Release -DWBM_SANITIZE=address -DWBM_PREBUILT_LIB_DIR=
cmake --build "$prefix-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$prefix-asan" --output-on-failure -j "$jobs"

cmake -S . -B "$prefix-tsan" -DCMAKE_BUILD_TYPE=Release -DWBM_SANITIZE=thread -DWBM_PREBUILT_LIB_DIR=
cmake --build "$prefix-tsan" -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 "./$prefix-tsan/tests/wbm_tests" --gtest_filter='*Concurren*'
