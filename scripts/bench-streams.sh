#!/usr/bin/env bash
# Single-stream throughput into the test network from programs that are not
# linked to the client library, between two leaf services in network
# namespaces of the test bed (one root): nc under the launcher
# ("kelvorin-cli run"), nc through the SOCKS5 proxy ("kelvorin-cli proxy"),
# and nc to a local port of "kelvorin-cli forward"; the client library's own
# stream (kvtool_StreamPipe) as the reference. Each figure is the receiver's
# (from its first byte), best and median of ROUNDS. Not part of CI.
#
#   scripts/bench-streams.sh BUILD_DIR [BYTES (256 MiB)] [ROUNDS (3)]   (root)
set -euo pipefail
build_dir=${1:-build}
export KV_BENCH_BYTES=${2:-$((256 << 20))}
export KV_BENCH_ROUNDS=${3:-3}
[[ $(id -u) == 0 ]] || { echo "bench-streams: needs root for the namespaces" >&2; exit 1; }
command -v nc >/dev/null && nc -h 2>&1 | grep -q -- '-X' || { echo "bench-streams: needs nc with -X (netcat-openbsd)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
export KV_TESTBED_MODE=netns KV_TESTBED_STREAM_BYTES=0 KV_TESTBED_HOOK=$here/bench-streams-run.bash
exec "$here/testbed.sh" "$build_dir" 2 1
