#!/usr/bin/env bash
# Makes a test CA and a server certificate for 127.0.0.1 and localhost with
# openssl, then runs the command in a private mount namespace whose
# /etc/ssl/certs holds only that CA: the programs verify the test server the
# way they verify any server, through the system's CA store, with verification
# on. A second, self-signed certificate ("untrusted") is for tests that a
# server outside the store is refused.
#
# The command gets ZVX_TEST_TLS_DIR with ca.pem, server.pem, server.key,
# untrusted.pem and untrusted.key. Exit code 77 (skip) when openssl is missing
# or no mount namespace can be made.
set -eu
if ! command -v openssl >/dev/null || ! command -v unshare >/dev/null; then
    echo "with-test-ca: openssl or unshare missing" >&2
    exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/testca.XXXXXX")
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Zorvex Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile server.ext 2>/dev/null
openssl req -x509 "${ec[@]}" -keyout untrusted.key -out untrusted.pem -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null
mkdir certs
cp ca.pem certs/
openssl rehash certs
cd - >/dev/null

export ZVX_TEST_TLS_DIR="$dir"
inner='mount --bind "$ZVX_TEST_TLS_DIR/certs" /etc/ssl/certs || exit 77; exec "$@"'
if [ "$(id -u)" = 0 ]; then
    exec unshare --mount -- bash -c "$inner" with-test-ca "$@"
fi
exec unshare --user --map-root-user --mount -- bash -c "$inner" with-test-ca "$@" || exit 77
