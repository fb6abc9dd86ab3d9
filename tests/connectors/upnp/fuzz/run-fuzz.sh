#!/usr/bin/env bash
# Builds the SSDP message parser alone with clang's libFuzzer (plus address
# and undefined-behaviour sanitizers) and fuzzes it for a while.
#
# usage: run-fuzz.sh --build BINARY   builds the fuzzer into BINARY (the build
#                                     step; leaves none when a tool is missing)
#        run-fuzz.sh [SECONDS] [BINARY]  fuzzes for at most SECONDS (default 20)
#                                     with BINARY, built here first when absent
# Exit 77 when clang, libFuzzer, moc or Qt's pkg-config data are missing.
# The build is the slow step: made at build time, the test under load only
# fuzzes, and for a bounded number of runs as well as a bounded time.
set -u
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$here/../../../../lib/connectors/upnp" && pwd)

# build OUT: builds the fuzzer into OUT; 77 when a tool is missing.
build() {
    local out=$1 clangxx moc= m qtflags qtlibs scratch
    clangxx=$(command -v clang++ || true)
    [ -n "$clangxx" ] || { echo "clang++ missing"; return 77; }
    for m in /usr/lib/qt6/libexec/moc /usr/lib/qt6/bin/moc "$(command -v moc-qt6 || true)"; do
        [ -n "$m" ] && [ -x "$m" ] && { moc=$m; break; }
    done
    [ -n "$moc" ] || { echo "moc missing"; return 77; }
    qtflags=$(pkg-config --cflags Qt6Core Qt6Network 2>/dev/null) || { echo "Qt6 pkg-config data missing"; return 77; }
    qtlibs=$(pkg-config --libs Qt6Core Qt6Network)
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/ssdpfuzzbuild.XXXXXX")
    # libFuzzer present?
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$scratch/probe.cpp"
    "$clangxx" -fsanitize=fuzzer "$scratch/probe.cpp" -o "$scratch/probe" 2>/dev/null \
        || { rm -rf "$scratch"; echo "libFuzzer missing"; return 77; }
    "$moc" "$lib/ssdpmessage.h" -o "$scratch/moc_ssdpmessage.cpp" || { rm -rf "$scratch"; return 1; }
    "$moc" "$lib/ssdpmessage_p.h" -o "$scratch/moc_ssdpmessage_p.cpp" || { rm -rf "$scratch"; return 1; }
    # Built beside OUT and moved in, so that a fuzzer cut short is never taken.
    # shellcheck disable=SC2086
    "$clangxx" -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I"$lib" $qtflags \
        "$here/fuzz_ssdpmessage.cpp" "$lib/ssdpmessage.cpp" "$scratch/moc_ssdpmessage.cpp" "$scratch/moc_ssdpmessage_p.cpp" \
        $qtlibs -o "$scratch/fuzz_ssdpmessage" || { rm -rf "$scratch"; return 1; }
    mv "$scratch/fuzz_ssdpmessage" "$out.tmp$$" && mv "$out.tmp$$" "$out"
    local rc=$?
    rm -rf "$scratch"
    return $rc
}

if [ "${1:-}" = --build ]; then
    out=${2:?usage: run-fuzz.sh --build BINARY}
    rm -f "$out"
    build "$out"
    rc=$?
    # A missing tool is no build failure: the test skips itself then.
    [ $rc -eq 77 ] && exit 0
    exit $rc
fi

seconds=${1:-20}
fuzzer=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/ssdpfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -z "$fuzzer" ] || [ ! -x "$fuzzer" ]; then
    fuzzer=$work/fuzz_ssdpmessage
    build "$fuzzer" || exit $?
fi

mkdir -p "$work/corpus"
cp "$here"/corpus/* "$work/corpus/"
# Leaks inside Qt's own static data are not ours to find here. The runs are
# bounded too, so that a loaded machine ends the test by its count.
ASAN_OPTIONS=detect_leaks=0 "$fuzzer" -max_total_time="$seconds" -runs=200000 -max_len=4096 \
    -print_final_stats=1 "$work/corpus"
