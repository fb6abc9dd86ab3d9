#!/usr/bin/env bash
# Runs a command in a mount namespace of its own, where it may mount file
# systems that nobody else sees (a small tmpfs that it fills, say); they go
# with the namespace.
#
# Exit code 77 when no such namespace can be made, so CTest can mark the test
# skipped.
set -u
if [ "${ZVX_MOUNTNS_ACTIVE:-}" = 1 ]; then
    exec "$@"
fi
if [ "$(id -u)" = 0 ]; then
    how=(--mount --propagation private)
else
    how=(--user --map-root-user --mount)
fi
if ! command -v unshare >/dev/null || ! unshare "${how[@]}" -- true 2>/dev/null; then
    echo "mountns-run: no mount namespace can be made" >&2
    exit 77
fi
export ZVX_MOUNTNS_ACTIVE=1
exec unshare "${how[@]}" -- "$@"
