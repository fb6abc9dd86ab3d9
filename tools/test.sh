#!/usr/bin/env bash
# Fresh Debian 12 machine to a full test run: installs what is missing,
# builds everything and runs every test, then builds the tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer (warnings as errors) and
# runs them there too.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh --tests
jobs=$(nproc)
build=${ZVX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_BUILD_TESTS=ON -DZVX_BUILD_BENCHMARKS=ON
cmake --build "$build" --parallel "$jobs"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600

[ "${ZVX_SANITIZE:-1}" = 0 ] && exit 0
san=${ZVX_SAN_BUILD_DIR:-build-san}
# -O1: the sanitizers' usual level, and quicker to build than -O2.
cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DZVX_BUILD_TESTS=ON -DZVX_BUILD_BENCHMARKS=OFF -DZVX_SANITIZE=ON -DZVX_WERROR=ON
cmake --build "$san" --parallel "$jobs"
# Leaks are not checked: Qt and the logger keep process-wide objects to the
# end on purpose. The fuzzers have sanitizers of their own; the install
# check looks at files only.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$san" --output-on-failure --parallel "$jobs" --timeout 900 \
    -E "${ZVX_SAN_EXCLUDE:-^(fuzz_|tst_install$)}"
