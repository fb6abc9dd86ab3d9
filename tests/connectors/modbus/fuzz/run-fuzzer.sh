#!/usr/bin/env bash
# Builds the Modbus answer framing and checks with clang and libFuzzer in a build of its
# own and runs it for the given number of seconds (default 20).
# Exit 77 (skipped) when clang or its fuzzer runtime is missing.
#   run-fuzzer.sh [seconds] [build directory]
set -u
seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
build=${2:-${ZVX_BUILD_DIR:-$here}/modbus-fuzz}

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
    echo "run-fuzzer: clang++ not found, skipped" >&2
    exit 77
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    echo "run-fuzzer: $cxx cannot link -fsanitize=fuzzer (libclang-rt-dev missing), skipped" >&2
    exit 77
fi

set -e
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" modbusanswer_fuzzer >/dev/null
corpus="$build/corpus"
mkdir -p "$corpus"
cp -n "$here"/corpus/* "$corpus"/ 2>/dev/null || true
cd "$build"
exec ./modbusanswer_fuzzer -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 "$corpus"
