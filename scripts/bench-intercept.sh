#!/usr/bin/env bash
# Unmodified programs on the test network through the intercept library,
# against plain kernel TCP, in one run (not part of CI):
#   - iperf3 throughput, one stream and four;
#   - round trip of a 1-byte request and its 1-byte reply (Python, both
#     ends through the library);
#   - CPU seconds per GB that the two services spend carrying the single
#     stream.
# The two services are the test bed of the port tests (one root, two
# leaves on loopback, each with a /tmp of its own); the plain figures come
# from the same programs between two network namespaces of this script
# joined by a veth pair.
#
#   scripts/bench-intercept.sh BUILD_DIR [SECONDS (10)]      (needs root)
set -euo pipefail
export KV_BIN_DIR=$(cd "${1:?usage: bench-intercept.sh BUILD_DIR [SECONDS]}" && pwd)
export KV_SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
seconds=${2:-10}
rounds=${KV_BENCH_ROUNDS:-5000}
set -- # common.bash reads no arguments
source "$KV_SOURCE_DIR/tests/integration/common.bash"
source "$KV_SOURCE_DIR/tests/integration/ports_common.bash"
need iperf3 python3

# The plain path: two namespaces, one veth pair, addresses from the
# benchmarking range. Removed on exit with the rest.
tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
ns1=kvbi${tag}a ns2=kvbi${tag}b
bench_cleanup() {
  local status=$?
  ip netns del "$ns1" 2>/dev/null || true
  ip netns del "$ns2" 2>/dev/null || true
  (exit "$status")
  ports_cleanup
}
trap bench_cleanup EXIT
ip netns add "$ns1"
ip netns add "$ns2"
ip link add "kvbi${tag}x" netns "$ns1" type veth peer name "kvbi${tag}y" netns "$ns2"
ip -n "$ns1" addr add 198.18.200.1/24 dev "kvbi${tag}x"
ip -n "$ns2" addr add 198.18.200.2/24 dev "kvbi${tag}y"
for ns in "$ns1" "$ns2"; do ip -n "$ns" link set lo up; done
ip -n "$ns1" link set "kvbi${tag}x" up
ip -n "$ns2" link set "kvbi${tag}y" up

ports_setup
a_v4=${LEAF_V4[a]}
b_v4=${LEAF_V4[b]}
run_on() { local leaf=$1; shift; beside "$leaf" "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# iperf_run ADDRESS STREAMS PORT SERVER_PREFIX CLIENT_PREFIX : one iperf3
# run; "<Mbit/s> <bytes>" in RESULT. Every program is bounded in time.
limit_s=$((seconds + 60))
iperf_run() {
  local address=$1 streams=$2 port=$3 server_prefix=$4 client_prefix=$5
  $server_prefix timeout -k 5 "$limit_s" iperf3 -s -1 -B "$address" -p "$port" >"$RUN/iperf-s.log" 2>&1 &
  local server=$!
  HELPERS+=("$server")
  local until_s=$(( $(date +%s) + 20 ))
  # With -J, iperf3 reports a refused connection in the JSON and exits 0.
  until $client_prefix timeout -k 5 "$limit_s" iperf3 -J -c "$address" -p "$port" -t "$seconds" -P "$streams" \
      >"$RUN/iperf.json" 2>"$RUN/iperf-c.log" && ! grep -q '"error"' "$RUN/iperf.json"; do
    (( $(date +%s) < until_s )) || fail "iperf3 to $address: $(cat "$RUN/iperf-c.log" "$RUN/iperf-s.log")"
    sleep 0.3
  done
  wait "$server" || true
  RESULT=$(python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
r = report.get("end", {}).get("sum_received")
if r is None:
    sys.exit("iperf3 gave no receiver figures: " + json.dumps(report)[:600])
print("%.1f %d" % (r["bits_per_second"] / 1e6, r["bytes"]))' "$RUN/iperf.json") || fail "iperf3 to $address"
}

# rtt_run ADDRESS PORT SERVER_PREFIX CLIENT_PREFIX : round trips of one
# byte each way; "<mean us> <p50 us> <p99 us>" in RESULT.
rtt_run() {
  local address=$1 port=$2 server_prefix=$3 client_prefix=$4
  $server_prefix timeout -k 5 "$limit_s" python3 -c '
import socket, sys
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((sys.argv[1], int(sys.argv[2]))); l.listen(1)
c, _ = l.accept(); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while True:
    b = c.recv(1)
    if not b: break
    c.sendall(b)' "$address" "$port" >"$RUN/rtt-s.log" 2>&1 &
  local server=$!
  HELPERS+=("$server")
  local until_s=$(( $(date +%s) + 20 ))
  until $client_prefix timeout -k 5 "$limit_s" python3 -c '
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
n = int(sys.argv[3]); t = []
for i in range(n):
    a = time.perf_counter_ns(); s.sendall(b"x"); s.recv(1); t.append(time.perf_counter_ns() - a)
s.close(); t.sort()
print("%.1f %.1f %.1f" % (sum(t) / n / 1000, t[n // 2] / 1000, t[n * 99 // 100] / 1000))' "$address" "$port" "$rounds" >"$RUN/rtt.out" 2>"$RUN/rtt-c.log"; do
    (( $(date +%s) < until_s )) || fail "round trips to $address: $(cat "$RUN/rtt-c.log" "$RUN/rtt-s.log")"
    sleep 0.3
  done
  wait "$server" || true
  RESULT=$(cat "$RUN/rtt.out")
}

build_type=$(grep -m1 '^CMAKE_BUILD_TYPE' "$KV_BIN_DIR/CMakeCache.txt" | cut -d= -f2)
echo "bench-intercept: build $build_type, $(nproc) cores, ${seconds} s per iperf3 run, $rounds round trips"

on_b="beside b $CLI -D${LEAF_HOME[b]} run $NWID"
on_a="beside a $CLI -D${LEAF_HOME[a]} run $NWID"
cpu_before=$(( $(cpu_ticks "${LEAF_PID[a]}") + $(cpu_ticks "${LEAF_PID[b]}") ))
iperf_run "$b_v4" 1 5201 "$on_b" "$on_a"; read -r v1 v1bytes <<<"$RESULT"
cpu_after=$(( $(cpu_ticks "${LEAF_PID[a]}") + $(cpu_ticks "${LEAF_PID[b]}") ))
iperf_run "$b_v4" 4 5202 "$on_b" "$on_a"; read -r v4 _ <<<"$RESULT"
rtt_run "$b_v4" 5300 "$on_b" "$on_a"; read -r vmean vp50 vp99 <<<"$RESULT"
cpu_per_gb=$(awk -v t=$((cpu_after - cpu_before)) -v hz="$hz" -v b="$v1bytes" 'BEGIN { printf "%.2f", (t / hz) / (b / 1e9) }')

iperf_run 198.18.200.2 1 5211 "ip netns exec $ns2" "ip netns exec $ns1"; read -r p1 _ <<<"$RESULT"
iperf_run 198.18.200.2 4 5212 "ip netns exec $ns2" "ip netns exec $ns1"; read -r p4 _ <<<"$RESULT"
rtt_run 198.18.200.2 5310 "ip netns exec $ns2" "ip netns exec $ns1"; read -r pmean pp50 pp99 <<<"$RESULT"

printf '%-34s %14s %14s\n' "" "network+port" "plain TCP"
printf '%-34s %14s %14s\n' "iperf3 1 stream (Mbit/s)" "$v1" "$p1"
printf '%-34s %14s %14s\n' "iperf3 4 streams (Mbit/s)" "$v4" "$p4"
printf '%-34s %14s %14s\n' "1-byte round trip mean (us)" "$vmean" "$pmean"
printf '%-34s %14s %14s\n' "1-byte round trip p50 / p99 (us)" "$vp50 / $vp99" "$pp50 / $pp99"
printf '%-34s %14s %14s\n' "services' CPU s per GB (1 stream)" "$cpu_per_gb" "-"
