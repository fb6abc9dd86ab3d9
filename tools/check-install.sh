#!/usr/bin/env bash
# Installs a configured build tree into a staging directory and checks the
# result: the three programs start from there with their libraries, and the
# service unit passes systemd-analyze verify.
# Usage: tools/check-install.sh <build-dir>
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/zvx-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
unitdir=$(sed -n 's/^ZVX_SYSTEMD_UNIT_DIR:STRING=//p' "$build/CMakeCache.txt")
unit="$stage$prefix/$unitdir/ZorvexConnector.service"

status=0
for program in ZorvexConnector ZorvexNotifier ZorvexUpdater; do
    path="$stage$prefix/bin/$program"
    if [ ! -x "$path" ]; then
        echo "missing: $path"; status=1; continue
    fi
    # Every library resolves from the installed tree, none from the build tree.
    if LD_LIBRARY_PATH= ldd "$path" | grep -E "not found|$build" ; then
        echo "unresolved or build-tree libraries: $program"; status=1
    fi
done
[ -f "$unit" ] || { echo "missing: $unit"; exit 1; }
grep -qx "ExecStart=$prefix/bin/ZorvexConnector" "$unit" || { echo "wrong ExecStart in $unit"; status=1; }
if command -v systemd-analyze >/dev/null; then
    # The unit as installed, its program looked up in the staging directory
    # (a staging root has no system units for --root to start from).
    mkdir -p "$stage/verify"
    sed "s|^ExecStart=$prefix/bin/|ExecStart=$stage$prefix/bin/|" "$unit" >"$stage/verify/ZorvexConnector.service"
    if ! out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$stage/verify/ZorvexConnector.service" 2>&1) \
        || [ -n "$out" ]; then
        echo "systemd-analyze verify:"; echo "$out"; status=1
    fi
else
    echo "systemd-analyze not found"; exit 77
fi
[ $status -eq 0 ] && echo "install layout ok under $prefix"
exit $status
