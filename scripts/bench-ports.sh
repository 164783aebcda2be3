#!/usr/bin/env bash
# End-to-end figures for the ports, between two leaf services in network
# namespaces of the test bed (one root): single-stream throughput, the round
# trip of a 1-byte request and reply, and the CPU seconds each leaf's service
# spends per GB moved; the same stream and round trip over the host's own
# TCP between the same namespaces, as the reference. Not part of CI.
#
#   scripts/bench-ports.sh BUILD_DIR [BYTES (256 MiB)] [ROUND_TRIPS (2000)]   (root)
set -euo pipefail
build_dir=${1:-build}
export KV_BENCH_BYTES=${2:-$((256 << 20))}
export KV_BENCH_ROUND_TRIPS=${3:-2000}
[[ $(id -u) == 0 ]] || { echo "bench-ports: needs root for the namespaces" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
export KV_TESTBED_MODE=netns KV_TESTBED_STREAM_BYTES=0 KV_TESTBED_HOOK=$here/bench-ports-run.bash
exec "$here/testbed.sh" "$build_dir" 2 1
