#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need.
# Non-interactive and idempotent: does nothing when all are present.
set -euo pipefail

packages=(
    # build
    cmake ninja-build g++ pkg-config
    # Qt 6 and the libraries the programs link
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite qt6-websockets-dev qt6-scxml-dev
    qt6-svg-dev libqt6svg6
    liblmdb-dev libhttp-parser-dev libsystemd-dev
    # lrelease for the notifier's translation catalogues
    qt6-l10n-tools
    # SQLite itself, configured by the SQL store
    libsqlite3-dev
    # the updater tells OpenSSL to leave its clean-up at exit to the system
    libssl-dev
)
if [ "${1:-}" = "--tests" ]; then
    packages+=(
        # peers and tools the tests talk to
        curl socat sqlite3 iproute2 util-linux procps
        libbenchmark-dev
        # third-party SSDP client (GSSDP through python) and the libFuzzer builds
        # of the datagram and message parsers
        gir1.2-gssdp-1.6 python3-gi clang libclang-rt-dev
        # test CAs and certificates of the loopback HTTPS servers (updater, cloud clients)
        openssl
        # private X server and tray host for the notifier's docking test
        xvfb trayer
        # npm test peers of the cloud clients (graphql-js, oidc-provider)
        nodejs
        # HIBC bar codes printed and scanned back
        zint zbar-tools
        # independent Modbus stacks: pymodbus as a server, libmodbus as a client
        python3-pymodbus python3-serial-asyncio libmodbus-dev
        # systemd-analyze verify of the installed service unit
        systemd
        # a file system with a quota (btrfs quota groups) for the stores' tests
        btrfs-progs
    )
fi

missing=()
# A machine whose Node.js comes with its own npm (a "nodejs" that conflicts with
# Debian's "npm") has npm already; asking for Debian's would fail.
if [ "${1:-}" = "--tests" ] && ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
