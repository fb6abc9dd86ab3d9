#!/usr/bin/env bash
# Runs a command in a network namespace of its own: loopback plus one veth
# pair (zvx0 192.0.2.1/24 <-> zvx1 192.0.2.2/24, documentation addresses that
# exist only inside the namespace). Whatever the command broadcasts or
# multicasts stays there. Needs root (or user namespaces) and iproute2.
#
# Exit code 77 when no namespace can be made, so CTest can mark the test
# skipped instead of letting it touch real interfaces.
set -u
if [ "${ZVX_NETNS_ACTIVE:-}" = 1 ]; then
    exec "$@"
fi
if ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "netns-run: unshare or ip missing" >&2
    exit 77
fi
setup='
set -e
ip link set lo up
# Fixed ports of the tests and of the programs (50xxx, 59500, 60000, the
# Pavex 45123 and 46xxx, 65xxx) lie in the kernel'\''s default range of
# ephemeral ports: a client socket of an earlier check could hold one just
# as a program is to listen on it. This namespace hands out others only.
echo "20000 40999" > /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
# Fixed hardware addresses with letters in them: a random one may have
# none, and the tests compare them case by case.
ip link add zvx0 address 02:5a:76:78:0a:01 type veth peer name zvx1 address 02:5a:76:78:0a:02
ip addr add 192.0.2.1/24 dev zvx0
ip addr add 192.0.2.2/24 dev zvx1
ip -6 addr add 2001:db8::1/64 dev zvx0 nodad
ip link set zvx0 up
ip link set zvx1 up
export ZVX_NETNS_ACTIVE=1
exec "$@"
'
if [ "$(id -u)" = 0 ]; then
    exec unshare --net -- bash -c "$setup" netns-run "$@"
fi
exec unshare --user --map-root-user --net -- bash -c "$setup" netns-run "$@" || exit 77
