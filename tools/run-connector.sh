#!/usr/bin/env bash
# Fresh Debian 12 machine to a running connector: installs what is missing,
# builds the programs and runs ZorvexConnector in the foreground.
# Extra arguments go to the connector. With ZVX_NETNS=1 it runs inside a
# network namespace of its own (loopback and one veth pair), so that its
# discovery broadcasts and multicasts never leave this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh
build=${ZVX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)" --target ZorvexConnector
if [ "${ZVX_NETNS:-0}" = 1 ]; then
    # A user other than root gets a user namespace there, in which the
    # folders above the temporary directory belong to users it cannot tell
    # apart: the sockets get a folder of their own instead.
    if [ "$(id -u)" != 0 ] && [ -z "${ZVXSOCKETDIR:-}" ]; then
        ZVXSOCKETDIR=$(mktemp -d "${TMPDIR:-/tmp}/zorvex-sockets.XXXXXX")
        chmod 755 "$ZVXSOCKETDIR"
        export ZVXSOCKETDIR
        echo "The connector's sockets are in $ZVXSOCKETDIR"
    fi
    exec ./tests/support/netns-run.sh "$build/bin/ZorvexConnector" -noservice "$@"
fi
exec "$build/bin/ZorvexConnector" -noservice "$@"
