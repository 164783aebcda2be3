#!/usr/bin/env bash
# UDP through the user-space port: datagrams per second, Mbit/s and the
# share lost, between two ports in one process wired back to back, through
# the client library on both sides (64 B to 9000 B payloads). No root, no
# network: loopback Unix sockets only. Not part of CI.
#
#   scripts/bench-port-udp.sh [BUILD_DIR (build)] [extra benchmark flags]
set -euo pipefail
build_dir=${1:-build}
shift || true
bench=$build_dir/bench/bench_NetconDatagramBench
[[ -x $bench ]] || { echo "bench-port-udp: build $bench first (cmake --build $build_dir)" >&2; exit 1; }
exec timeout 600 "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
