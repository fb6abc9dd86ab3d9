#!/usr/bin/env bash
# Installs a configured build tree into a staging directory and checks the
# result: the three programs start from there with their libraries, the
# installed notifier finds its translations, and the service unit passes
# systemd-analyze verify.
# Usage: tools/check-install.sh <build-dir>
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/zvx-stage.XXXXXX")
notifier_pid=
cleanup() {
    if [ -n "$notifier_pid" ]; then
        kill "$notifier_pid" 2>/dev/null || true
        wait "$notifier_pid" 2>/dev/null || true
    fi
    rm -rf "$stage"
}
trap cleanup EXIT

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

# The installed notifier in a German session (no connector, no tray host):
# its tray shows the German texts, which the tray's debug lines repeat.
notifier="$stage$prefix/bin/ZorvexNotifier"
if [ -x "$notifier" ]; then
    run="$stage/notifier-run"
    mkdir -p "$run/programdata" "$run/tmp"
    mkdir -m 700 "$run/runtime"
    env -u LC_ALL -u LC_MESSAGES -u LC_NUMERIC -u LANGUAGE -u TP_PD -u JOURNAL_STREAM -u NOTIFY_SOCKET \
        LANG=de_DE.UTF-8 QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="zvx.tray.debug=true" \
        PROGRAMDATA="$run/programdata" TMPDIR="$run/tmp" XDG_RUNTIME_DIR="$run/runtime" \
        "$notifier" -s >"$run/output.txt" 2>&1 &
    notifier_pid=$!
    logs="$run/programdata"
    expected=('Tooltip: "Dienst läuft nicht"' 'Menu: "Beenden" "Abmelden" "Anmelden" "Lizenzen"')
    for _ in $(seq 150); do
        missing=0
        for text in "${expected[@]}"; do
            grep -rqF --include='log_ZorvexNotifier_*.txt' "$text" "$logs" || missing=1
        done
        [ "$missing" -eq 0 ] && break
        kill -0 "$notifier_pid" 2>/dev/null || break
        sleep 0.2
    done
    if [ "$missing" -ne 0 ]; then
        echo "the installed notifier does not show its German texts; its log:"
        find "$logs" -name 'log_ZorvexNotifier_*.txt' -exec cat {} +
        cat "$run/output.txt"
        status=1
    fi
    kill "$notifier_pid" 2>/dev/null || true
    wait "$notifier_pid" 2>/dev/null || true
    notifier_pid=
fi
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
