#!/usr/bin/env bash
# Local multi-node test bed: a World of our own with one or two roots, the
# roots and N leaf services as real processes, every leaf online, then
# stopped, with the logs checked. With namespaces, the first two leaves then
# join the built-in test network (ffffffffffffffff) and a TCP stream goes
# from leaf0's address on it to leaf1's through their ports, checked by its
# digest, with its time, throughput and path (direct or through a root).
#
#   scripts/testbed.sh BUILD_DIR [LEAVES (2)] [ROOTS (1 or 2)]
#
# Run as root, each node gets a network namespace of its own, attached by a
# veth pair to one bridge that lives in a further namespace; addresses come
# from 198.18.0.0/15 and no namespace has a route anywhere else. Otherwise
# every node runs on this host's loopback with a port of its own.
# KV_TESTBED_MODE=loopback forces the latter. Everything made here (processes,
# namespaces, the run directory) is removed on exit, also when interrupted;
# KV_TESTBED_KEEP=1 keeps the run directory for inspection.
#
# In that mode each node also has a /tmp of its own (scripts/private-tmp.sh),
# since every service puts a network's RPC socket at the same path there.
# On loopback the services share /tmp, so only one could serve the network:
# the stream is skipped there.
#
# Environment: KV_TESTBED_DEADLINE seconds to wait for ONLINE (default 90);
# KV_TESTBED_STREAM_BYTES the stream's size (default 16 MiB, 0 skips it).
# KV_TESTBED_BLOCK_UDP=1 (namespaces only): leaf0's UDP to and from the roots
# is dropped by an nftables rule in its namespace, and a tunnel relay in a
# namespace of its own gives it the TCP fallback (the deadline becomes 180 s
# unless set); leaf0 must come ONLINE through it.
set -euo pipefail
source "$(dirname "$0")/netns.bash"

build_dir=${1:?usage: testbed.sh BUILD_DIR [LEAVES] [ROOTS]}
leaves=${2:-2}
roots=${3:-1}
block_udp=${KV_TESTBED_BLOCK_UDP:-0}
deadline_s=${KV_TESTBED_DEADLINE:-$( ((block_udp == 1)) && echo 180 || echo 90)}
build_dir=$(cd "$build_dir" && pwd)
exe=$build_dir/kelvorin-one
cli=$build_dir/kelvorin-cli
builder=$build_dir/tools/kvtool_WorldBuilder
[[ -x $builder ]] || builder=$build_dir/kvtool_WorldBuilder
pipe=$build_dir/tools/kvtool_StreamPipe
scripts_dir=$(cd "$(dirname "$0")" && pwd)
private_tmp=$scripts_dir/private-tmp.sh
netaddr=$scripts_dir/network-address.sh
stream_bytes=${KV_TESTBED_STREAM_BYTES:-$((16 << 20))}
for f in "$exe" "$cli" "$builder"; do
  [[ -x $f ]] || { echo "testbed: missing $f (build it first)" >&2; exit 1; }
done
(( roots >= 1 && roots <= 2 )) || { echo "testbed: 1 or 2 roots" >&2; exit 1; }
(( leaves >= 1 && leaves <= 32 )) || { echo "testbed: 1 to 32 leaves" >&2; exit 1; }

mode=${KV_TESTBED_MODE:-auto}
if [[ $mode == auto ]]; then
  mode=loopback
  if [[ $(id -u) == 0 ]] && command -v ip >/dev/null; then
    probe=kvtbprobe$$
    if ip netns add "$probe" 2>/dev/null; then
      ip netns del "$probe"
      mode=netns
    fi
  fi
fi

run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
run_dir=$(mktemp -d "/tmp/kv-testbed-$run_id-XXXXXX")
hub=kvtb${run_id}hub
namespaces=()
pids=()
extra_pids=()  # helpers (the relay), stopped at exit
names=()
homes=()
netns_of=()
ports=()
helpers=()

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${helpers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" "${extra_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}" "${extra_pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [[ ${KV_TESTBED_KEEP:-0} == 1 ]]; then
    echo "testbed: run directory kept: $run_dir"
  else
    rm -rf "$run_dir"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in node i's namespace (or directly on loopback).
in_node() {
  local i=$1; shift
  if [[ $mode == netns ]]; then ip netns exec "${netns_of[$i]}" "$@"; else "$@"; fi
}
# The same as the last act of a background job, so $! is the service's own
# pid ("ip netns exec" and private-tmp.sh exec the program in place). The
# build stays reachable in the private /tmp: a checkout may live under /tmp.
exec_in_node() {
  local i=$1; shift
  if [[ $mode == netns ]]; then
    exec ip netns exec "${netns_of[$i]}" "$private_tmp" "$run_dir:$build_dir" "$@"
  else
    exec "$@"
  fi
}
# Runs a command beside node i's service: its network and its /tmp.
beside_node() {
  local i=$1; shift
  nsenter -t "${pids[i]}" -m -n -- "$@"
}

total=$((roots + leaves))
if [[ $mode == netns ]]; then
  echo "testbed: $roots root(s), $leaves leaves, one network namespace each on bridge in $hub (198.18.0.0/24)"
  ip netns add "$hub"; namespaces+=("$hub")
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" link set br0 up
  ip -n "$hub" link set lo up
else
  echo "testbed: $roots root(s), $leaves leaves, all on loopback with distinct ports (no namespaces: not root, or forced)"
fi
base_port=$((10000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 22000))  # below the ephemeral range

for ((i = 0; i < total; i++)); do
  if ((i < roots)); then names[i]=root$i; else names[i]=leaf$((i - roots)); fi
  homes[i]=$run_dir/${names[i]}
  mkdir -p "${homes[i]}"
  if [[ $mode == netns ]]; then
    ns=kvtb${run_id}n$i
    ip netns add "$ns"; namespaces+=("$ns")
    netns_of[i]=$ns
    netns_join_bridge "$hub" "$ns" "tb${run_id}$i" "198.18.0.$((i + 1))/24"
    ports[i]=9993
  else
    ports[i]=$((base_port + i))
  fi
done

node_env=()
[[ $block_udp == 1 && $mode != netns ]] && { echo "testbed: KV_TESTBED_BLOCK_UDP needs namespaces" >&2; exit 1; }
if [[ $mode == netns && $block_udp == 1 ]]; then
  command -v nft >/dev/null || { echo "testbed: KV_TESTBED_BLOCK_UDP needs nft (nftables)" >&2; exit 1; }
  relay_ns=kvtb${run_id}relay
  ip netns add "$relay_ns"; namespaces+=("$relay_ns")
  netns_join_bridge "$hub" "$relay_ns" "tb${run_id}r" 198.18.0.200/24
  ip netns exec "$relay_ns" "$build_dir/tools/kvtool_TunnelRelay" -p 443 >"$run_dir/relay.log" 2>&1 &
  extra_pids+=($!)
  for ((i = 0; i < roots; i++)); do
    netns_block_udp "${netns_of[roots]}" "kvtb$run_id" "198.18.0.$((i + 1))" 9993
  done
  node_env[roots]=KELVORIN_FALLBACK_RELAY=198.18.0.200
  echo "testbed: leaf0's UDP to the roots is blocked; relay at 198.18.0.200:443"
fi

# The World: the roots' identities, their endpoints, our own id.
root_args=()
for ((i = 0; i < roots; i++)); do
  "$builder" genid "${homes[i]}/identity.secret" "${homes[i]}/identity.public" >/dev/null
  if [[ $mode == netns ]]; then endpoint=198.18.0.$((i + 1))/${ports[i]}; else endpoint=127.0.0.1/${ports[i]}; fi
  root_args+=(--root "${homes[i]}/identity.public" "$endpoint")
done
"$builder" genid "$run_dir/signer.secret" "$run_dir/signer.public" >/dev/null
world_id=$(( ($(od -An -N4 -tu4 /dev/urandom | tr -d ' ') << 16) | 1 ))
"$builder" make --out "$run_dir/world" --id "$world_id" --timestamp "$(( $(date +%s) * 1000 ))" \
  --signer "$run_dir/signer.secret" "${root_args[@]}" >/dev/null
for ((i = 0; i < total; i++)); do cp "$run_dir/world" "${homes[i]}/world"; done
echo "testbed: World $world_id in $run_dir/world"

for ((i = 0; i < total; i++)); do
  exec_in_node "$i" env ${node_env[i]:-} "$exe" -U "-p${ports[i]}" "${homes[i]}" >"$run_dir/${names[i]}.log" 2>&1 &
  pids[i]=$!
done
start_ms=$(date +%s%3N)

# Every node ONLINE under the deadline (roots count themselves online).
pending=$total
limit=$(( $(date +%s) + deadline_s ))
declare -A online_at
while ((pending > 0)); do
  pending=0
  for ((i = 0; i < total; i++)); do
    [[ -n ${online_at[$i]:-} ]] && continue
    if ! kill -0 "${pids[i]}" 2>/dev/null; then
      echo "testbed: ${names[i]} ended early; its log:" >&2
      cat "$run_dir/${names[i]}.log" >&2
      exit 1
    fi
    line=$(in_node "$i" "$cli" "-D${homes[i]}" info 2>/dev/null || true)
    if [[ $line == "200 info "*" ONLINE "* ]]; then
      online_at[$i]=$(( $(date +%s%3N) - start_ms ))
      echo "testbed: ${names[i]} $line (after ${online_at[$i]} ms)"
    else
      pending=$((pending + 1))
    fi
  done
  ((pending == 0)) && break
  if (( $(date +%s) >= limit )); then
    echo "testbed: not every node came ONLINE within ${deadline_s}s:" >&2
    for ((i = 0; i < total; i++)); do
      [[ -n ${online_at[$i]:-} ]] && continue
      echo "  ${names[i]}: $(in_node "$i" "$cli" "-D${homes[i]}" info 2>&1 || true)" >&2
      in_node "$i" "$cli" "-D${homes[i]}" listpeers >&2 || true
    done
    exit 1
  fi
  sleep 0.5
done

if [[ $block_udp == 1 ]]; then
  in_node "$roots" "$cli" "-D${homes[roots]}" -j info | grep -q '"tcpFallbackActive": true' \
    || { echo "testbed: leaf0 is online but not through the tunnel" >&2; exit 1; }
  echo "testbed: leaf0 reports tcpFallbackActive true"
fi
for ((i = 0; i < total; i++)); do
  echo "testbed: ${names[i]} listpeers:"
  in_node "$i" "$cli" "-D${homes[i]}" listpeers | sed 's/^/  /'
done

test_nwid=ffffffffffffffff
declare -A leaf_v4
# join_test_network I : node i joins the test network; its address on it
# goes to leaf_v4[i] once its port is up.
join_test_network() {
  local i=$1 line
  line=$(in_node "$i" "$cli" "-D${homes[i]}" join "$test_nwid")
  [[ $line == "200 join OK" ]] || { echo "testbed: ${names[i]} join: $line" >&2; exit 1; }
  if ! line=$(in_node "$i" "$netaddr" "$cli" "${homes[i]}" "$test_nwid"); then
    echo "testbed: ${names[i]}'s port did not come up; its log ends:" >&2
    tail -5 "$run_dir/${names[i]}.log" >&2
    exit 1
  fi
  leaf_v4[$i]=${line%% *}
  echo "testbed: ${names[i]} on $test_nwid: ${leaf_v4[$i]} (port ${line#* })"
}

# serve_beside I OUT ARGS... : a StreamPipe server (ARGS) beside node i,
# writing to OUT, started and listening; its pid in server_pid.
serve_beside() {
  local i=$1 out=$2 n=0; shift 2
  : >"$out"
  beside_node "$i" "$pipe" "$@" >"$out" 2>&1 &
  server_pid=$!
  helpers+=("$server_pid")
  until grep -q '^listening' "$out"; do
    kill -0 "$server_pid" 2>/dev/null || { echo "testbed: server ended: $(cat "$out")" >&2; exit 1; }
    (( n++ < 100 )) || { echo "testbed: server not listening: $(cat "$out")" >&2; exit 1; }
    sleep 0.1
  done
}

# front_end_beside WHO I OUT ARGS... : kelvorin-cli ARGS (a proxy or a
# forward) beside node i, writing to OUT, until it printed its first line; a
# start that fails ends the run, said under WHO.
front_end_beside() {
  local who=$1 i=$2 out=$3 n=0; shift 3
  beside_node "$i" "$cli" "-D${homes[i]}" "$@" >"$out" 2>&1 &
  helpers+=("$!")
  until grep -qE '^(proxy|forward): .* (->|on) ' "$out"; do
    (( n++ < 100 )) || { echo "$who: $1 did not start: $(cat "$out")" >&2; exit 1; }
    sleep 0.1
  done
}

# stream_demo FROM TO : a stream between two leaves over the test network.
stream_demo() {
  local from=$1 to=$2 nwid=$test_nwid port=4242
  [[ -x $pipe ]] || { echo "testbed: missing $pipe (build it first)" >&2; exit 1; }
  join_test_network "$from"
  join_test_network "$to"
  declare -n v4=leaf_v4

  serve_beside "$to" "$run_dir/stream-recv.out" recv "$nwid" "$port" --timeout 60
  local rpid=$server_pid t0 t1 sent got
  t0=$(date +%s%3N)
  if ! beside_node "$from" "$pipe" send "$nwid" "${v4[$to]}" "$port" "$stream_bytes" --timeout 60 \
      >"$run_dir/stream-send.out" 2>&1; then
    echo "testbed: sending failed: $(cat "$run_dir/stream-send.out")" >&2
    exit 1
  fi
  wait "$rpid" || { echo "testbed: receiving failed: $(cat "$run_dir/stream-recv.out")" >&2; exit 1; }
  t1=$(date +%s%3N)
  sent=$(grep -o 'bytes=[0-9]* sha512=[0-9a-f]*' "$run_dir/stream-send.out" || true)
  got=$(grep -o 'bytes=[0-9]* sha512=[0-9a-f]*' "$run_dir/stream-recv.out" || true)
  if [[ -z $sent || $sent != "$got" ]]; then
    echo "testbed: stream damaged: sent '$sent', received '$got'" >&2
    exit 1
  fi
  # Direct when leaf0 holds an active path to leaf1, else through a root.
  local peer paths via
  peer=$(in_node "$to" "$cli" "-D${homes[to]}" info | awk '{print $3}')
  paths=$(in_node "$from" "$cli" "-D${homes[from]}" listpeers | awk -v p="$peer" '$3 == p {print $4}')
  if [[ -n $paths && $paths != "-" ]]; then via="direct (${paths%%;*})"; else via="through the root"; fi
  # The receiver times the stream from its first byte; the wall time adds
  # the connection's set-up (the leaves' first contact, ARP).
  local secs mbit
  secs=$(grep -o 'seconds=[0-9.]*' "$run_dir/stream-recv.out" | cut -d= -f2)
  mbit=$(grep -o 'mbit_s=[0-9.]*' "$run_dir/stream-recv.out" | cut -d= -f2)
  awk -v b="$stream_bytes" -v ms=$((t1 - t0)) -v f="${names[from]} ${v4[$from]}" -v t="${names[to]} ${v4[$to]}:$port" \
      -v via="$via" -v d="${sent##*sha512=}" -v s="$secs" -v m="$mbit" 'BEGIN {
    printf "testbed: stream %s -> %s: %d bytes, digest %s matches, %.3f s at %.1f Mbit/s (%.3f s with the connection set-up), %s\n",
      f, t, b, d, s, m, ms / 1000, via }'
}

if ((stream_bytes > 0 && leaves >= 2)); then
  if [[ $mode == netns ]]; then
    stream_demo "$roots" "$((roots + 1))"
  else
    echo "testbed: stream over the test network skipped: on loopback the leaves share /tmp and so one RPC path (run as root for namespaces)"
  fi
fi
# More work on the running test bed (benchmarks): a script sourced here
# sees the functions and arrays above.
if [[ -n ${KV_TESTBED_HOOK:-} ]]; then source "$KV_TESTBED_HOOK"; fi

# Stop by pid; each must end on its own with status 0.
failed=0
for ((i = 0; i < total; i++)); do kill -TERM "${pids[i]}"; done
for ((i = 0; i < total; i++)); do
  status=0
  wait "${pids[i]}" || status=$?
  if ((status != 0)); then
    echo "testbed: ${names[i]} ended with status $status" >&2
    failed=1
  fi
done
pids=()
# Logs: the services print nothing in a healthy run.
for ((i = 0; i < total; i++)); do
  log=$run_dir/${names[i]}.log
  if grep -qiE 'error|fatal|abort|sanitizer|segmentation|assert' "$log"; then
    echo "testbed: unexpected lines in ${names[i]}.log:" >&2
    grep -iE 'error|fatal|abort|sanitizer|segmentation|assert' "$log" | head -20 >&2
    failed=1
  fi
done
((failed == 0)) && echo "testbed: all $total nodes came online and stopped cleanly"
exit "$failed"
