#!/usr/bin/env bash
# Our two ports in the overlay benchmark's short mode: each comes up in
# fresh namespaces, answers a ping and moves data (no figures judged). The
# comparison with other overlays is scripts/bench-overlays.sh, run by hand:
# it installs and starts third-party programs, which a test run does not.
# Needs root (skipped otherwise).
set -euo pipefail
BIN=${KV_BIN_DIR:?set KV_BIN_DIR to the build directory}
SRC=${KV_SOURCE_DIR:?set KV_SOURCE_DIR to the source tree}
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null || ! command -v iperf3 >/dev/null || [[ ! -c /dev/net/tun ]]; then
  echo "overlay_bench: skipped: needs root, ip, iperf3 and /dev/net/tun"
  exit 0
fi
KV_BENCH_NO_INSTALL=1 IPERF_T=1 PINGS=5 WARMUP=0 timeout 300 "$SRC/scripts/bench-overlays.sh" "$BIN" kv-tap kv-user
