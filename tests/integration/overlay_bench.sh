#!/usr/bin/env bash
# The overlay benchmark in its short mode: every overlay comes up in fresh
# namespaces and moves data (no figures judged). Needs root (skipped
# otherwise); peers missing from the machine are installed by the script.
set -euo pipefail
BIN=${KV_BIN_DIR:?set KV_BIN_DIR to the build directory}
SRC=${KV_SOURCE_DIR:?set KV_SOURCE_DIR to the source tree}
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null || [[ ! -c /dev/net/tun ]]; then
  echo "overlay_bench: skipped: needs root, ip and /dev/net/tun"
  exit 0
fi
KV_BENCH_SHORT=1 IPERF_T=1 PINGS=10 WARMUP=1 timeout 600 "$SRC/scripts/bench-overlays.sh" "$BIN"
