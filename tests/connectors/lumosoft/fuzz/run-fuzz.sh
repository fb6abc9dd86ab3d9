#!/usr/bin/env bash
# Builds one LumoSoft parser alone with clang's libFuzzer (plus address and
# undefined-behaviour sanitizers) and fuzzes it for a while.
#
# usage: run-fuzz.sh frame|hibc [SECONDS]   (default 20)
# Exit 77 when clang, libFuzzer or Qt's pkg-config data are missing.
set -u
target=${1:?frame or hibc}
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$here/../../../../lib/connectors/lumosoft" && pwd)
foundation=$(cd "$here/../../../../lib/foundation" && pwd)

case "$target" in
    frame) sources=("$here/fuzz_lumosoftframe.cpp" "$lib/lumosoftframeparser.cpp" "$lib/lumosoftdatanode.cpp"
                    "$foundation/loggerquoted.cpp") ;;
    hibc) sources=("$here/fuzz_hibccode.cpp" "$lib/hibccode.cpp") ;;
    *) echo "unknown target $target"; exit 2 ;;
esac

clangxx=$(command -v clang++ || true)
[ -n "$clangxx" ] || { echo "clang++ missing"; exit 77; }
qtflags=$(pkg-config --cflags Qt6Core 2>/dev/null) || { echo "Qt6 pkg-config data missing"; exit 77; }
qtlibs=$(pkg-config --libs Qt6Core)

work=$(mktemp -d "${TMPDIR:-/tmp}/lumofuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$work/probe.cpp"
"$clangxx" -fsanitize=fuzzer "$work/probe.cpp" -o "$work/probe" 2>/dev/null || { echo "libFuzzer missing"; exit 77; }

# shellcheck disable=SC2086
"$clangxx" -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$lib" -I"$foundation" $qtflags "${sources[@]}" $qtlibs -o "$work/fuzz_$target" || exit 1

mkdir -p "$work/corpus"
cp "$here/corpus-$target"/* "$work/corpus/"
# Leaks inside Qt's own static data are not ours to find here.
ASAN_OPTIONS=detect_leaks=0 "$work/fuzz_$target" -max_total_time="$seconds" -max_len=8192 \
    -print_final_stats=1 "$work/corpus"
