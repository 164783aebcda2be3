#!/usr/bin/env bash
# UDP packets per second and Mbit/s into the test network from programs not
# linked to the client library, between two leaf services in network
# namespaces of the test bed (one root): a python3 sender through the
# SOCKS5 proxy's UDP ASSOCIATE ("kelvorin-cli proxy"), to a local port of
# "kelvorin-cli forward ... reach udp", and under the launcher
# ("kelvorin-cli run"); each to a sink on the other leaf published with
# "forward ... publish udp"; beside them the client library's own sender
# (kvtool_DatagramBlast). The python3 sender to a sink on its own loopback
# is the sender's ceiling. Each way sends for SECONDS as fast as it can;
# the figures are what the sink counted, best and median of ROUNDS. Not
# part of CI.
#
#   scripts/bench-udp.sh BUILD_DIR [SECONDS (5)] [SIZE (1200)] [ROUNDS (3)]   (root)
set -euo pipefail
build_dir=${1:-build}
export KV_BENCH_SECONDS=${2:-5}
export KV_BENCH_SIZE=${3:-1200}
export KV_BENCH_ROUNDS=${4:-3}
[[ $(id -u) == 0 ]] || { echo "bench-udp: needs root for the namespaces" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
export KV_TESTBED_MODE=netns KV_TESTBED_STREAM_BYTES=0 KV_TESTBED_HOOK=$here/bench-udp-run.bash
exec "$here/testbed.sh" "$build_dir" 2 1
