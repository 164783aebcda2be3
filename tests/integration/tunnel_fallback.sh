#!/usr/bin/env bash
# A leaf whose UDP to its root is dropped by a firewall rule reaches the root
# through the TCP fallback relay, reports tcpFallbackActive, and goes back to
# UDP (closing the tunnel) once the rule is removed.
#
# Needs root, network namespaces and nft (scripts/bootstrap.sh installs
# nftables); otherwise it says so and passes. Four namespaces of our own on
# one bridge, addresses from 198.18.0.0/24: root .1, leaf .2, relay .3.
# Everything is removed on exit.
#
# Environment: KV_TUNNEL_DEADLINE seconds for each wait (default 150).
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null || ! command -v nft >/dev/null; then
  echo "tunnel_fallback: needs root, ip and nft; not run"
  exit 0
fi
run_id=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
if ! ip netns add "kvtu${run_id}p" 2>/dev/null; then
  echo "tunnel_fallback: no network namespaces here; not run"
  exit 0
fi
ip netns del "kvtu${run_id}p"

source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/../../scripts/netns.bash"
relay_exe=$BIN/tools/kvtool_TunnelRelay
deadline_s=${KV_TUNNEL_DEADLINE:-150}
run_dir=$RUN
# The namespaces go first; kv_cleanup then ends the processes and exits.
namespaces=()
tunnel_cleanup() {
  local status=$? ns
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  (exit "$status")
  kv_cleanup
}
trap tunnel_cleanup EXIT

hub=kvtu${run_id}hub
ip netns add "$hub"; namespaces+=("$hub")
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
node_ns=()
for i in 0 1 2; do
  ns=kvtu${run_id}n$i
  ip netns add "$ns"; namespaces+=("$ns")
  node_ns[i]=$ns
  netns_join_bridge "$hub" "$ns" "tu${run_id}$i" "198.18.0.$((i + 1))/24"
done
root_ns=${node_ns[0]} leaf_ns=${node_ns[1]} relay_ns=${node_ns[2]}
mkdir -p "$run_dir/root" "$run_dir/leaf"

"$BUILDER" genid "$run_dir/root/identity.secret" "$run_dir/root/identity.public" >/dev/null
"$BUILDER" genid "$run_dir/signer.secret" "$run_dir/signer.public" >/dev/null
"$BUILDER" make --out "$run_dir/world" --id "$(( ($(od -An -N4 -tu4 /dev/urandom | tr -d ' ') << 16) | 3 ))" \
  --timestamp "$(( $(date +%s) * 1000 ))" --signer "$run_dir/signer.secret" \
  --root "$run_dir/root/identity.public" 198.18.0.1/9993 >/dev/null
cp "$run_dir/world" "$run_dir/root/world"
cp "$run_dir/world" "$run_dir/leaf/world"

# The leaf's UDP to and from the root is dropped; TCP to the relay is not.
table=kvtu$run_id
netns_block_udp "$leaf_ns" "$table" 198.18.0.1 9993

ip netns exec "$relay_ns" "$relay_exe" -p 443 >"$run_dir/relay.log" 2>&1 &
PIDS+=($!)
ip netns exec "$root_ns" "$EXE" -U -p9993 "$run_dir/root" >"$run_dir/root.log" 2>&1 &
PIDS+=($!)
start=$(date +%s)
KELVORIN_FALLBACK_RELAY=198.18.0.3 ip netns exec "$leaf_ns" "$EXE" -U -p9993 "$run_dir/leaf" >"$run_dir/leaf.log" 2>&1 &
leaf_pid=$!
PIDS+=($leaf_pid)

leaf_status() { ip netns exec "$leaf_ns" "$CLI" "-D$run_dir/leaf" -j info 2>/dev/null || true; }
# Polls until the leaf's status JSON matches both patterns, under the deadline.
wait_for() {
  local what=$1 online=$2 fallback=$3 limit=$(( $(date +%s) + deadline_s )) s
  while (( $(date +%s) < limit )); do
    kill -0 "$leaf_pid" 2>/dev/null || fail "the leaf ended early"
    s=$(leaf_status)
    if grep -q "\"online\": $online" <<<"$s" && grep -q "\"tcpFallbackActive\": $fallback" <<<"$s"; then
      note "$what after $(( $(date +%s) - start )) s"
      return 0
    fi
    sleep 0.5
  done
  fail "timed out waiting for: $what; last status: $(leaf_status)"
}

wait_for "leaf ONLINE through the relay" true true
ip netns exec "$root_ns" "$CLI" "-D$run_dir/root" listpeers | grep -q "198.18.0.3/" \
  || fail "the root does not see the leaf at the relay"

ip netns exec "$leaf_ns" nft delete table inet "$table"
start=$(date +%s)
wait_for "tunnel closed, leaf ONLINE over UDP" true false
limit=$(( $(date +%s) + deadline_s ))
until ip netns exec "$root_ns" "$CLI" "-D$run_dir/root" listpeers | grep -q "198.18.0.2/9993"; do
  (( $(date +%s) < limit )) || fail "the root never saw the leaf's UDP again"
  sleep 0.5
done
note "the root sees the leaf at 198.18.0.2/9993 again"

for pid in "${PIDS[@]}"; do
  stop_service "$pid"
  ((STOP_STATUS == 0)) || fail "pid $pid ended with status $STOP_STATUS"
done
for log in root leaf relay; do check_log_clean "$run_dir/$log.log"; done
