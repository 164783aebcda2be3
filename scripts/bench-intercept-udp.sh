#!/usr/bin/env bash
# UDP through the intercept library between two leaves of the port test bed
# (not part of CI): iperf3 -u at a fixed rate, the client on leaf a sending
# to the server on leaf b, then the reverse direction (-R), each with the
# loss iperf3 reports. Prints one line per direction.
#
#   scripts/bench-intercept-udp.sh BUILD_DIR [SECONDS (10)] [RATE (200M)] [LENGTH (1400)]   (needs root)
set -euo pipefail
export KV_BIN_DIR=$(cd "${1:?usage: bench-intercept-udp.sh BUILD_DIR [SECONDS] [RATE] [LENGTH]}" && pwd)
export KV_SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
seconds=${2:-10}
rate=${3:-200M}
length=${4:-1400}
set -- # common.bash reads no arguments
source "$KV_SOURCE_DIR/tests/integration/common.bash"
source "$KV_SOURCE_DIR/tests/integration/ports_common.bash"
need iperf3 python3
ports_setup
b_v4=${LEAF_V4[b]}
run_on() { local leaf=$1; shift; beside "$leaf" "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"; }
limit_s=$((seconds + 60))

# udp_run LABEL PORT [CLIENT FLAG]... : one run; its line on stdout.
udp_run() {
  local label=$1 port=$2
  shift 2
  run_on b timeout -k 5 "$limit_s" iperf3 -s -1 -B "$b_v4" -p "$port" >"$RUN/iperf-s-$port.log" 2>&1 &
  local server=$!
  HELPERS+=("$server")
  local until_s=$(( $(date +%s) + 20 ))
  until run_on a timeout -k 5 "$limit_s" iperf3 -J -u -c "$b_v4" -p "$port" -t "$seconds" -b "$rate" -l "$length" "$@" \
      >"$RUN/iperf-$port.json" 2>"$RUN/iperf-c-$port.log" && ! grep -q '"error"' "$RUN/iperf-$port.json"; do
    (( $(date +%s) < until_s )) || fail "iperf3 -u $label: $(cat "$RUN/iperf-c-$port.log" "$RUN/iperf-s-$port.log")"
    sleep 0.3
  done
  wait "$server" || true
  python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))["end"]["sum"]
print("%-8s %7.1f Mbit/s received, %d of %d datagrams lost (%.2f %%), jitter %.3f ms" % (
    sys.argv[2], s["bits_per_second"] / 1e6, s["lost_packets"], s["packets"], s["lost_percent"], s["jitter_ms"]))' \
    "$RUN/iperf-$port.json" "$label" || fail "iperf3 -u $label gave no figures: $(head -c 600 "$RUN/iperf-$port.json")"
}

echo "iperf3 -u -b $rate -l $length, $seconds s, leaf a -> leaf b through the launcher on both ends:"
udp_run "a -> b" 5301
udp_run "b -> a" 5302 -R
ports_check_services
