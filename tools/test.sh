#!/usr/bin/env bash
# Fresh Debian 12 machine to a full test run: installs what is missing,
# builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh --tests
build=${ZVX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_BUILD_TESTS=ON -DZVX_BUILD_BENCHMARKS=ON
cmake --build "$build" --parallel "$(nproc)"
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
