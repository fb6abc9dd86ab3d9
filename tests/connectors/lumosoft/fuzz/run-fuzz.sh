#!/usr/bin/env bash
# Builds one LumoSoft parser alone with clang's libFuzzer (plus address and
# undefined-behaviour sanitizers) and fuzzes it for a while.
#
# usage: run-fuzz.sh --build frame|hibc BINARY   builds the fuzzer into BINARY
#                                                (the build step; leaves none
#                                                when a tool is missing)
#        run-fuzz.sh frame|hibc [SECONDS] [BINARY]  fuzzes for at most SECONDS
#                                                (default 20) with BINARY,
#                                                built here first when absent
# Exit 77 when clang, libFuzzer or Qt's pkg-config data are missing.
# The build is the slow step: made at build time, the test under load only
# fuzzes, and for a bounded number of runs as well as a bounded time.
set -u
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$here/../../../../lib/connectors/lumosoft" && pwd)
foundation=$(cd "$here/../../../../lib/foundation" && pwd)

# build TARGET OUT: builds the fuzzer of TARGET into OUT; 77 when a tool is missing.
build() {
    local target=$1 out=$2 clangxx qtflags qtlibs scratch sources
    case "$target" in
        frame) sources=("$here/fuzz_lumosoftframe.cpp" "$lib/lumosoftframeparser.cpp" "$lib/lumosoftdatanode.cpp"
                        "$foundation/loggerquoted.cpp") ;;
        hibc) sources=("$here/fuzz_hibccode.cpp" "$lib/hibccode.cpp") ;;
        *) echo "unknown target $target"; return 2 ;;
    esac
    clangxx=$(command -v clang++ || true)
    [ -n "$clangxx" ] || { echo "clang++ missing"; return 77; }
    qtflags=$(pkg-config --cflags Qt6Core 2>/dev/null) || { echo "Qt6 pkg-config data missing"; return 77; }
    qtlibs=$(pkg-config --libs Qt6Core)
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/lumofuzzbuild.XXXXXX")
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$scratch/probe.cpp"
    "$clangxx" -fsanitize=fuzzer "$scratch/probe.cpp" -o "$scratch/probe" 2>/dev/null \
        || { rm -rf "$scratch"; echo "libFuzzer missing"; return 77; }
    # Built beside OUT and moved in, so that a fuzzer cut short is never taken.
    # shellcheck disable=SC2086
    "$clangxx" -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$lib" -I"$foundation" $qtflags "${sources[@]}" $qtlibs -o "$scratch/fuzz_$target" \
        || { rm -rf "$scratch"; return 1; }
    mv "$scratch/fuzz_$target" "$out.tmp$$" && mv "$out.tmp$$" "$out"
    local rc=$?
    rm -rf "$scratch"
    return $rc
}

if [ "${1:-}" = --build ]; then
    target=${2:?usage: run-fuzz.sh --build frame|hibc BINARY}
    out=${3:?usage: run-fuzz.sh --build frame|hibc BINARY}
    rm -f "$out"
    build "$target" "$out"
    rc=$?
    # A missing tool is no build failure: the test skips itself then.
    [ $rc -eq 77 ] && exit 0
    exit $rc
fi

target=${1:?frame or hibc}
seconds=${2:-20}
fuzzer=${3:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/lumofuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -z "$fuzzer" ] || [ ! -x "$fuzzer" ]; then
    fuzzer=$work/fuzz_$target
    build "$target" "$fuzzer" || exit $?
fi

mkdir -p "$work/corpus"
cp "$here/corpus-$target"/* "$work/corpus/"
# Leaks inside Qt's own static data are not ours to find here. The runs are
# bounded too, so that a loaded machine ends the test by its count.
ASAN_OPTIONS=detect_leaks=0 "$fuzzer" -max_total_time="$seconds" -runs=200000 -max_len=8192 \
    -print_final_stats=1 "$work/corpus"
