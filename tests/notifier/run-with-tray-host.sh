#!/usr/bin/env bash
# Runs a test program on a private X server (Xvfb) with a system tray host
# (trayer) docked at its top left corner: 128x32 pixels, dark background.
# Exit code 77 (skipped) only when Xvfb or trayer is missing; a server that is
# installed yet does not start is a failure.
set -u
for tool in Xvfb trayer; do
    if ! command -v "$tool" >/dev/null; then
        echo "run-with-tray-host: $tool missing" >&2
        exit 77
    fi
done
fifo=$(mktemp -u "${TMPDIR:-/tmp}/xvfb-display.XXXXXX")
mkfifo "$fifo"
# The server picks a free display number and writes it to the pipe. Server
# and tray host end with this script, however it ends.
setpriv --pdeathsig KILL -- Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
display=""
read -r -t 10 display <"$fifo" || true
rm -f "$fifo"
if [ -z "$display" ]; then
    echo "run-with-tray-host: Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null
    exit 1
fi
export DISPLAY=":$display"
setpriv --pdeathsig KILL -- trayer --edge top --align left --widthtype pixel --width 128 --heighttype pixel --height 32 \
    --transparent false --tint 0x202020 --SetDockType false --SetPartialStrut false >/dev/null 2>&1 &
tray=$!
cleanup() {
    kill "$tray" "$xvfb" 2>/dev/null
    wait "$tray" "$xvfb" 2>/dev/null
}
trap cleanup EXIT
export QT_QPA_PLATFORM=xcb
"$@"
