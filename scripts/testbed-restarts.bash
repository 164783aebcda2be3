# A restart sequence on the running test bed (namespaces), sourced through
# KV_TESTBED_HOOK after its stream:
#
#   KV_TESTBED_HOOK=scripts/testbed-restarts.bash scripts/testbed.sh BUILD_DIR
#
# Each step is taken while a stream goes leaf0 -> leaf1 (KV_RESTARTS_LOAD_BYTES,
# default 512 MiB): the root is stopped and started again; then leaf0's source port
# is rewritten (an nftables table in its namespace maps 9993 to 29993 both
# ways, as a NAT that rebinds does); then leaf1 is stopped and started
# again. After each step a new connection leaf0 -> leaf1 carrying 64 KiB is
# tried until it works, and the time it took is printed.
[[ $mode == netns ]] || { echo "testbed: the restart sequence needs namespaces" >&2; exit 1; }
r_leaf0=$roots
r_leaf1=$((roots + 1))
r_probe_port=4400

# restart_node I : stops node i by pid and starts it again on its home.
restart_node() {
  local i=$1
  kill -TERM "${pids[i]}"
  wait "${pids[i]}" || true
  exec_in_node "$i" env ${node_env[i]:-} "$exe" -U "-p${ports[i]}" "${homes[i]}" >>"$run_dir/${names[i]}.log" 2>&1 &
  pids[i]=$!
}

# reachable STEP T0 : a new 64 KiB connection leaf0 -> leaf1, tried until
# it works, at most 120 s after T0 (ms).
reachable() {
  local step=$1 t0=$2 out=$run_dir/probe.out
  while :; do
    if in_node "$r_leaf1" "$netaddr" "$cli" "${homes[r_leaf1]}" "$test_nwid" 2 >/dev/null 2>&1; then
      r_probe_port=$((r_probe_port + 1))
      : >"$out"
      beside_node "$r_leaf1" "$pipe" recv "$test_nwid" "$r_probe_port" --timeout 5 >"$out" 2>&1 &
      local server=$! n=0
      while ! grep -q '^listening' "$out" && kill -0 "$server" 2>/dev/null && ((n++ < 50)); do sleep 0.1; done
      if beside_node "$r_leaf0" "$pipe" send "$test_nwid" "${leaf_v4[$r_leaf1]}" "$r_probe_port" 65536 --timeout 3 \
          >/dev/null 2>&1 && wait "$server"; then
        echo "testbed: after $step: leaf0 reaches leaf1 again $(( $(date +%s%3N) - t0 )) ms after the step"
        return 0
      fi
      kill "$server" 2>/dev/null || true
      wait "$server" 2>/dev/null || true
    fi
    if (( $(date +%s%3N) - t0 > ${KV_RESTARTS_WAIT_S:-120} * 1000 )); then
      echo "testbed: after $step: leaf0 does not reach leaf1 within ${KV_RESTARTS_WAIT_S:-120} s; peers and paths:" >&2
      for j in 0 "$r_leaf0" "$r_leaf1"; do
        echo "  ${names[j]}: $(in_node "$j" "$cli" "-D${homes[j]}" info 2>&1)" >&2
        in_node "$j" "$cli" "-D${homes[j]}" listpeers 2>&1 | sed 's/^/    /' >&2
        in_node "$j" "$cli" "-D${homes[j]}" listnetworks 2>&1 | sed 's/^/    /' >&2
      done
      return 1
    fi
    sleep 0.2
  done
}

# load : a stream leaf0 -> leaf1 in the background, under way when it returns.
r_load_port=4300
load() {
  r_load_port=$((r_load_port + 1))
  beside_node "$r_leaf1" "$pipe" recv "$test_nwid" "$r_load_port" --timeout 60 >"$run_dir/load-recv.out" 2>&1 &
  helpers+=($!)
  sleep 0.5
  beside_node "$r_leaf0" "$pipe" send "$test_nwid" "${leaf_v4[$r_leaf1]}" "$r_load_port" \
    "${KV_RESTARTS_LOAD_BYTES:-$((512 << 20))}" --nodigest --timeout 60 >"$run_dir/load-send.out" 2>&1 &
  helpers+=($!)
  sleep 1
}

r_failed=0
load
t0=$(date +%s%3N)
restart_node 0
reachable "the root's restart under load" "$t0" || r_failed=1

load
t0=$(date +%s%3N)
r_ns=${netns_of[r_leaf0]}
ip netns exec "$r_ns" nft add table ip kvtbrebind
ip netns exec "$r_ns" nft add chain ip kvtbrebind out '{ type filter hook output priority -300; }'
ip netns exec "$r_ns" nft add chain ip kvtbrebind in '{ type filter hook prerouting priority -300; }'
# The service sends without UDP checksums; the sum the kernel would adjust
# for the new port would be wrong, so none is kept either way.
ip netns exec "$r_ns" nft add rule ip kvtbrebind out udp sport 9993 udp sport set 29993 udp checksum set 0
ip netns exec "$r_ns" nft add rule ip kvtbrebind in udp dport 29993 udp dport set 9993 udp checksum set 0
reachable "leaf0's source port rewritten under load" "$t0" || r_failed=1

load
t0=$(date +%s%3N)
restart_node "$r_leaf1"
reachable "leaf1's restart" "$t0" || r_failed=1
((r_failed == 0)) || exit 1
