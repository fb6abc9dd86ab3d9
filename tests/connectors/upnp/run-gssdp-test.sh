#!/usr/bin/env bash
# A third-party SSDP client (GSSDP) finds the connector's service by type and
# checks its USN and location. Runs inside a namespace of its own (the caller
# wraps it in netns-run.sh).
set -u
announcer=$1
script=$(dirname "$0")/gssdp-browse.py
if [ "${ZVX_NETNS_ACTIVE:-}" != 1 ]; then
    echo "not inside an own network namespace"; exit 77
fi
/usr/bin/python3 -c 'import gi; gi.require_version("GSSDP", "1.6")' 2>/dev/null || {
    echo "GSSDP for python missing (gir1.2-gssdp-1.6, python3-gi)"; exit 77; }

out=$(mktemp)
# The announcer ends with this script, however it ends.
setpriv --pdeathsig KILL -- "$announcer" 20 >"$out" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 50); do grep -q '^USN ' "$out" && break; sleep 0.1; done
usn=$(sed -n 's/^USN //p' "$out")
[ -n "$usn" ] || { echo "announcer did not start"; exit 1; }
echo "announced USN: $usn"
# Our service's location names the interface's own address.
/usr/bin/python3 "$script" zvx1 urn:kalvo-com:service:zvxcon:1 "$usn" 'http://192\.0\.2\.[12]:50321/description\.xml'
