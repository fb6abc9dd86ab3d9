#!/usr/bin/env bash
# Fresh Debian 12 machine to a full test run: installs what is missing, builds
# the programs and the benchmarks as they ship and checks their install, then
# builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings as errors) and runs every test there. Tests whose checks are
# stricter without the sanitizers run in the plain build as well.
# ZVX_SANITIZE=0 builds everything plainly and runs every test there instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh --tests
jobs=$(nproc)
build=${ZVX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_BUILD_TESTS=ON -DZVX_BUILD_BENCHMARKS=ON

if [ "${ZVX_SANITIZE:-1}" = 0 ]; then
    cmake --build "$build" --parallel "$jobs"
    ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600
    exit 0
fi

# Building the test suite twice would double the time of a run; the plain
# build keeps only what it checks better.
plain_tests=(tst_lumosoftroad tst_floodroad)
cmake --build "$build" --parallel "$jobs" \
    --target ZorvexConnector ZorvexNotifier ZorvexUpdater benchmarks "${plain_tests[@]}"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 \
    -R "^(tst_install|$(IFS='|'; echo "${plain_tests[*]}"))(\.[0-9]+)?\$"

san=${ZVX_SAN_BUILD_DIR:-build-san}
# -O1: the sanitizers' usual level, and quicker to build than -O2.
cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DZVX_BUILD_TESTS=ON -DZVX_BUILD_BENCHMARKS=OFF -DZVX_SANITIZE=ON -DZVX_WERROR=ON
cmake --build "$san" --parallel "$jobs"
# Leaks are not checked: Qt and the logger keep process-wide objects to the
# end on purpose. The install check looks at the plain build's files.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$san" --output-on-failure --parallel "$jobs" --timeout 900 \
    -E "${ZVX_SAN_EXCLUDE:-^tst_install$}"
