#!/usr/bin/env bash
# Builds the SSDP message parser alone with clang's libFuzzer (plus address
# and undefined-behaviour sanitizers) and fuzzes it for a while.
#
# usage: run-fuzz.sh [SECONDS]   (default 20)
# Exit 77 when clang, libFuzzer, moc or Qt's pkg-config data are missing.
set -u
seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$here/../../../../lib/connectors/upnp" && pwd)

clangxx=$(command -v clang++ || true)
[ -n "$clangxx" ] || { echo "clang++ missing"; exit 77; }
moc=
for m in /usr/lib/qt6/libexec/moc /usr/lib/qt6/bin/moc "$(command -v moc-qt6 || true)"; do
    [ -n "$m" ] && [ -x "$m" ] && { moc=$m; break; }
done
[ -n "$moc" ] || { echo "moc missing"; exit 77; }
qtflags=$(pkg-config --cflags Qt6Core Qt6Network 2>/dev/null) || { echo "Qt6 pkg-config data missing"; exit 77; }
qtlibs=$(pkg-config --libs Qt6Core Qt6Network)

work=$(mktemp -d "${TMPDIR:-/tmp}/ssdpfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# libFuzzer present?
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}' > "$work/probe.cpp"
"$clangxx" -fsanitize=fuzzer "$work/probe.cpp" -o "$work/probe" 2>/dev/null || { echo "libFuzzer missing"; exit 77; }

"$moc" "$lib/ssdpmessage.h" -o "$work/moc_ssdpmessage.cpp" || exit 1
"$moc" "$lib/ssdpmessage_p.h" -o "$work/moc_ssdpmessage_p.cpp" || exit 1
# shellcheck disable=SC2086
"$clangxx" -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$lib" $qtflags \
    "$here/fuzz_ssdpmessage.cpp" "$lib/ssdpmessage.cpp" "$work/moc_ssdpmessage.cpp" "$work/moc_ssdpmessage_p.cpp" \
    $qtlibs -o "$work/fuzz_ssdpmessage" || exit 1

mkdir -p "$work/corpus"
cp "$here"/corpus/* "$work/corpus/"
# Leaks inside Qt's own static data are not ours to find here.
ASAN_OPTIONS=detect_leaks=0 "$work/fuzz_ssdpmessage" -max_total_time="$seconds" -max_len=4096 \
    -print_final_stats=1 "$work/corpus"
