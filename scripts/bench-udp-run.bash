# Sourced by testbed.sh for scripts/bench-udp.sh, with the test bed up.
from=$roots
to=$((roots + 1))
join_test_network "$from"
join_test_network "$to"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
udp=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/integration/udp_clients.py
echo "bench-udp: build ${build_type:-unknown}, $(nproc) cores, datagrams of $KV_BENCH_SIZE bytes for $KV_BENCH_SECONDS s, best of $KV_BENCH_ROUNDS"
target=${leaf_v4[$to]}
proxy_port=1080
published=4700   # on the network, at the other leaf
sink_port=4701   # the other leaf's loopback
reach_port=4800  # this leaf's loopback

# front_end I OUT ARGS... : kelvorin-cli ARGS beside node I, started.
front_end() { front_end_beside bench-udp "$@"; }
front_end "$to" "$run_dir/publish.out" forward "$test_nwid" publish udp "$published" "127.0.0.1:$sink_port"
front_end "$from" "$run_dir/proxy.out" proxy "$test_nwid" "127.0.0.1:$proxy_port"
front_end "$from" "$run_dir/reach.out" forward "$test_nwid" reach udp "$target:$published" "127.0.0.1:$reach_port"

# one_way NODE SENDER... : a sink beside NODE on its loopback, the sender
# beside this leaf; prints "pps mbit_s sent_pps".
one_way() {
  local node=$1 out=$run_dir/sink n=0; shift
  : >"$out"
  beside_node "$node" python3 "$udp" sink "$sink_port" "$((KV_BENCH_SECONDS + 3))" >"$out" 2>&1 &
  local sink=$!
  helpers+=("$sink")
  until grep -q listening "$out"; do
    (( n++ < 100 )) || { echo "bench-udp: sink not listening: $(cat "$out")" >&2; exit 1; }
    sleep 0.1
  done
  local sent
  sent=$("$@" 2>&1) || { echo "bench-udp: sender failed: $sent" >&2; exit 1; }
  wait "$sink" || true
  read -r _ count bytes < <(grep '^count' "$out")
  read -r _ sent_count _ <<<"$sent"
  awk -v c="$count" -v b="$bytes" -v s="$sent_count" -v t="$KV_BENCH_SECONDS" \
    'BEGIN { printf "%.0f %.1f %.0f\n", c / t, b * 8 / t / 1e6, s / t }'
}
ceiling() { beside_node "$from" python3 "$udp" blast 127.0.0.1 "$sink_port" "$KV_BENCH_SECONDS" "$KV_BENCH_SIZE"; }
proxied() { beside_node "$from" python3 "$udp" blast "$target" "$published" "$KV_BENCH_SECONDS" "$KV_BENCH_SIZE" "$proxy_port"; }
forwarded() { beside_node "$from" python3 "$udp" blast 127.0.0.1 "$reach_port" "$KV_BENCH_SECONDS" "$KV_BENCH_SIZE"; }
library() {
  beside_node "$from" "$build_dir/tools/kvtool_DatagramBlast" "$test_nwid" "$target" "$published" "$KV_BENCH_SECONDS" \
    "$KV_BENCH_SIZE"
}
launcher() {
  beside_node "$from" "$cli" "-D${homes[from]}" run "$test_nwid" python3 "$udp" blast "$target" "$published" \
    "$KV_BENCH_SECONDS" "$KV_BENCH_SIZE"
}

ways="ceiling library launcher proxied forwarded"
declare -A best all
for ((round = 1; round <= KV_BENCH_ROUNDS; round++)); do
  for way in $ways; do
    node=$to
    [[ $way == ceiling ]] && node=$from
    if ! r=$(one_way "$node" "$way"); then
      echo "bench-udp: round $round $way failed"
      continue
    fi
    read -r pps mbit sent <<<"$r"
    echo "bench-udp: round $round $way $pps datagrams/s arrived ($sent/s sent), $mbit Mbit/s"
    best[$way]=$(awk -v a="${best[$way]:-0}" -v b="$pps" 'BEGIN { print (b > a ? b : a) }')
    all[$way]+=" $pps"
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
for way in $ways; do
  [[ -n ${all[$way]:-} ]] || continue
  m=$(median "${all[$way]}")
  awk -v w="$way" -v b="${best[$way]}" -v m="$m" -v s="$KV_BENCH_SIZE" 'BEGIN {
    printf "bench-udp: %-10s best %8.0f datagrams/s (%7.1f Mbit/s), median %8.0f (%7.1f Mbit/s)\n",
      w, b, b * s * 8 / 1e6, m, m * s * 8 / 1e6 }'
done
