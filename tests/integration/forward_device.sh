#!/usr/bin/env bash
# A local python3 -m http.server on one leaf (user-space port), published on
# the network with "kelvorin-cli forward", fetched by curl on the other leaf
# through its kernel device port: the two kinds of port meet over the
# forward. Runs in the test bed's network namespaces (needs root and
# /dev/net/tun; skipped otherwise, status 77).
set -euo pipefail
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null || [[ ! -c /dev/net/tun ]] || ! command -v curl >/dev/null; then
  echo "forward_device: skipped: needs root, ip, /dev/net/tun and curl"
  exit 77
fi
export KV_TESTBED_MODE=netns KV_TESTBED_STREAM_BYTES=0
export KV_TESTBED_HOOK=${KV_SOURCE_DIR:?}/tests/integration/forward_device_hook.bash
exec "$KV_SOURCE_DIR/scripts/testbed.sh" "${KV_BIN_DIR:?}" 2 1
