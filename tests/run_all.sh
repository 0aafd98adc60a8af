#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the release build, then
# the suite again with AddressSanitizer and UndefinedBehaviorSanitizer, then
# the concurrency tests with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${WBM_JOBS:-8}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWBM_SANITIZE= -DWBM_PREBUILT_LIB_DIR=
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Release -DWBM_SANITIZE=address -DWBM_PREBUILT_LIB_DIR=
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release -DWBM_SANITIZE=thread -DWBM_PREBUILT_LIB_DIR=
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ./build-tsan/tests/wbm_tests --gtest_filter='*Concurren*'
