#!/usr/bin/env bash
# Two services with user-space ports across a slow, lossy path (not part of
# CI): leaf b's link to the others is delayed DELAY ms each way with LOSS %
# of frames lost (vde_switch and wirefilter between two taps, as the kernel
# has no netem). Reports: connect, BYTES each way at once (digests compared,
# end of stream seen), then BYTES from a to b alone with the overlay
# datagrams a sent for it against the segments the bytes need. Datagrams
# are counted as frames on the lossy link's way in (and, for the loss, on
# its way out to b), where the kernel has already cut segmented sends.
#
#   scripts/bench-port-lossy.sh BUILD_DIR [DELAY_MS (200)] [LOSS (1)] [MiB (16)] [MiB one way (4)]
#   (needs root; at 200 ms and 1 % the lwIP window makes 16 MiB take minutes;
#   stop it with SIGTERM to the script, which then removes what it made)
set -euo pipefail
export KV_BIN_DIR=$(cd "${1:?usage: bench-port-lossy.sh BUILD_DIR [DELAY_MS] [LOSS] [MiB]}" && pwd)
export KV_SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
delay=${2:-200} loss=${3:-1} mib=${4:-16} alone=${5:-4}
set --
source "$KV_SOURCE_DIR/tests/integration/common.bash"
need vde_switch wirefilter python3
PIPE=$BIN/tools/kvtool_StreamPipe
NWID=ffffffffffffffff
tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
hub=kvbl${tag}h
NAMESPACES=() VDE_PIDS=()
on_exit() {
  local status=$? pid ns
  for pid in "${PIDS[@]}" "${VDE_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [[ -n ${FILTER_GROUP:-} ]] && kill -TERM -- "-$FILTER_GROUP" 2>/dev/null || true
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if ((status == 0)); then kv_cleanup; else (exit "$status") || kv_cleanup; fi
}
trap on_exit EXIT
# A signal (a caller's timeout) ends the script through the same cleanup.
trap 'exit 143' TERM INT

node_ns() { echo "kvbl${tag}n$1"; }
source "$KV_SOURCE_DIR/scripts/netns.bash"
netns_bed "$hub" "$(node_ns "")" "kb${tag}" 3
in_ns() { local i=$1; shift; ip netns exec "$(node_ns "$i")" "$@"; }

# Leaf b (node 2): its veth end goes on a bridge of its own with tap A;
# vde_switch on A, wirefilter from the switch to tap B, B on br0.
ta=kb${tag}A tb=kb${tag}B
ip -n "$hub" link add brb type bridge
ip -n "$hub" link set brb up
ip -n "$hub" tuntap add "$ta" mode tap
ip -n "$hub" tuntap add "$tb" mode tap
ip -n "$hub" link set "kb${tag}2b" nomaster
ip -n "$hub" link set "kb${tag}2b" master brb
ip -n "$hub" link set "$ta" master brb
ip -n "$hub" link set "$tb" master br0
ip -n "$hub" link set "$ta" up
ip -n "$hub" link set "$tb" up
vde=$RUN/vde
ip netns exec "$hub" vde_switch --daemon --pidfile "$RUN/vde.pid" --hub --tap "$ta" --sock "$vde" \
  </dev/null >"$RUN/vde.log" 2>&1
for _ in $(seq 50); do [[ -e $vde/ctl && -s $RUN/vde.pid ]] && break; sleep 0.1; done
VDE_PIDS+=("$(cat "$RUN/vde.pid")")
# wirefilter ends when its standard input does; its session (the shell, the
# sleep and itself) is ended as a group at exit.
ip netns exec "$hub" setsid sh -c "sleep infinity | wirefilter -v $vde:tap://$tb -d $delay -l $loss" \
  </dev/null >"$RUN/wirefilter.log" 2>&1 &
FILTER_GROUP=$!
# Static neighbours: ARP across the lossy link is not what is measured.
for i in 0 1 2; do
  for j in 0 1 2; do
    ((i == j)) && continue
    mac=$(ip -n "$(node_ns "$j")" link show "kb${tag}${j}a" | awk '/ether/{print $2}')
    ip -n "$(node_ns "$i")" neigh replace "198.18.0.$((j + 1))" lladdr "$mac" dev "kb${tag}${i}a" nud permanent
  done
done
rtt=$(in_ns 1 ping -c 3 -i 0.3 -W 5 198.18.0.3 | awk -F/ '/rtt/{print $5}')

make_world_at "$RUN" 198.18.0.1/9993
homes=("$RUN/root0" "$(new_home leafa)" "$(new_home leafb)")
pids=()
for i in 0 1 2; do
  ip netns exec "$(node_ns "$i")" "$KV_SOURCE_DIR/scripts/private-tmp.sh" "$RUN" "$EXE" -U -p9993 "${homes[i]}" \
    >>"${homes[i]}.log" 2>&1 &
  pids[i]=$!
  PIDS+=("$!")
done
cli() { local i=$1; shift; in_ns "$i" "$CLI" "-D${homes[i]}" "$@"; }
beside() { local i=$1; shift; nsenter -t "${pids[i]}" -m -n -- "$@"; }
for i in 1 2; do
  limit=$(( $(date +%s) + 60 ))
  until [[ $(cli "$i" info 2>/dev/null) == *" ONLINE "* ]]; do
    (( $(date +%s) < limit )) || fail "leaf $i not ONLINE"
    sleep 0.2
  done
  check "leaf $i joins" cli "$i" join "$NWID" >/dev/null
done
address_of() {
  local i=$1 line limit=$(( $(date +%s) + 60 ))
  while (( $(date +%s) < limit )); do
    line=$(cli "$i" listnetworks 2>/dev/null | grep " $NWID " || true)
    [[ $line == *" OK "* && $line =~ (10\.[0-9.]+)/ ]] && { echo "${BASH_REMATCH[1]}"; return 0; }
    sleep 0.2
  done
  fail "leaf $i network not OK"
}
va=$(address_of 1) vb=$(address_of 2)
note "path a-b: ${delay} ms each way, ${loss} % loss (ping rtt ${rtt} ms); a $va, b $vb; build $(grep -o 'CMAKE_BUILD_TYPE:STRING=.*' "$BIN/CMakeCache.txt" | cut -d= -f2)"
bytes=$((mib << 20))

# Both ways at once.
beside 2 "$PIPE" recv "$NWID" 5001 --timeout 900 >"$RUN/b.recv" 2>&1 & r1=$!
beside 1 "$PIPE" recv "$NWID" 5002 --timeout 900 >"$RUN/a.recv" 2>&1 & r2=$!
for f in a.recv b.recv; do
  for _ in $(seq 100); do grep -q '^listening' "$RUN/$f" 2>/dev/null && break; sleep 0.1; done
done
start=$(date +%s.%N)
beside 1 "$PIPE" send "$NWID" "$vb" 5001 "$bytes" --seed 1 --timeout 900 >"$RUN/a.send" 2>&1 & s1=$!
beside 2 "$PIPE" send "$NWID" "$va" 5002 "$bytes" --seed 2 --timeout 900 >"$RUN/b.send" 2>&1 & s2=$!
ok=1
for p in $s1 $s2 $r1 $r2; do wait "$p" || ok=0; done
took=$(echo "$(date +%s.%N) - $start" | bc)
digest() { grep -o 'bytes=[0-9]* sha512=[0-9a-f]*' "$1" | head -1; }
[[ $ok == 1 && $(digest "$RUN/a.send") == "$(digest "$RUN/b.recv")" && $(digest "$RUN/b.send") == "$(digest "$RUN/a.recv")" &&
   $(digest "$RUN/b.recv") == "bytes=$bytes "* ]] && whole=yes || whole=no
note "both ways at once: $mib MiB each, whole and ended: $whole, ${took} s; a->b $(grep -o 'mbit_s=[0-9.]*' "$RUN/b.recv" || echo -), b->a $(grep -o 'mbit_s=[0-9.]*' "$RUN/a.recv" || echo -)"
[[ $whole == yes ]] || note "a.send: $(cat "$RUN/a.send") b.recv: $(cat "$RUN/b.recv") b.send: $(cat "$RUN/b.send") a.recv: $(cat "$RUN/a.recv")"

# a to b alone, with a's datagrams to b counted: into the lossy link (tap
# B) and out of it to b (b's end on the hub).
bytes=$((alone << 20))
beside 2 "$PIPE" recv "$NWID" 5003 --timeout 900 >"$RUN/b.recv2" 2>&1 & r1=$!
for _ in $(seq 100); do grep -q '^listening' "$RUN/b.recv2" 2>/dev/null && break; sleep 0.1; done
ip netns exec "$hub" python3 "$KV_SOURCE_DIR/scripts/count-frames.py" 198.18.0.2 198.18.0.3 9993 1000 \
  "$tb" "kb${tag}2b" >"$RUN/frames" 2>&1 & counter=$!
PIDS+=("$counter")
for _ in $(seq 100); do grep -q '^counting' "$RUN/frames" 2>/dev/null && break; sleep 0.1; done
beside 1 "$PIPE" send "$NWID" "$vb" 5003 "$bytes" --seed 3 --timeout 900 >"$RUN/a.send2" 2>&1 || true
wait "$r1" || true
kill -TERM "$counter"
wait "$counter" || true
frames() { awk -v dev="$1" '$1 == dev && $2 == "frames" {print $3; exit}' "$RUN/frames"; }
sent=$(frames "$tb") arrived=$(frames "kb${tag}2b")
[[ -n $sent && -n $arrived ]] || fail "no frame counts: $(cat "$RUN/frames")"
dropped=$(awk '$2 == "frames" {d += $5} END {print d + 0}' "$RUN/frames")
# The port's segments fill one datagram's frame payload (1,406 bytes): an
# IPv4 and a TCP header of 20 bytes each leave 1,366.
needed=$(( (bytes + 1365) / 1366 ))
[[ $(digest "$RUN/a.send2") == "$(digest "$RUN/b.recv2")" ]] && whole=yes || whole=no
note "a->b alone, $alone MiB: whole: $whole, $(grep -o 'mbit_s=[0-9.]*' "$RUN/b.recv2" || echo -); datagrams a->b $sent on the wire ($arrived arrived at b, counter missed $dropped) for $needed segments of 1366 bytes: ratio $(echo "scale=3; $sent / $needed" | bc)"
