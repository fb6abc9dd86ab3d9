#!/usr/bin/env bash
# Runs one test program with its own TMPDIR, ZVXSOCKETDIR (the folder of the
# shared local sockets) and PROGRAMDATA (configuration directory, stores,
# logs), removed afterwards, so tests running in parallel never share a socket
# or a store.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zvxtest.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp" "$scratch/programdata"
mkdir -m 755 "$scratch/sockets"
export TMPDIR="$scratch/tmp"
export ZVXSOCKETDIR="$scratch/sockets"
export PROGRAMDATA="$scratch/programdata"
# Per-user sockets (the notifier's own) live in the runtime directory.
mkdir -m 700 "$scratch/run"
export XDG_RUNTIME_DIR="$scratch/run"
unset TP_PD JOURNAL_STREAM NOTIFY_SOCKET
# The test ends with this script (its own children end with the test), so
# that a runner killing the script leaves nothing of the test running.
setpriv --pdeathsig KILL -- "$@"
