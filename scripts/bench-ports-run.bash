# Sourced by testbed.sh for scripts/bench-ports.sh, with the test bed up.
bench_from=$roots
bench_to=$((roots + 1))
bench_port=4300
join_test_network "$bench_from"
join_test_network "$bench_to"
clk_tck=$(getconf CLK_TCK)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
echo "bench-ports: build ${build_type:-unknown}, $(nproc) cores, $KV_BENCH_BYTES bytes per stream, $KV_BENCH_ROUND_TRIPS round trips"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# bench_stream LABEL TARGET [--kernel] : one stream from leaf to leaf.
bench_stream() {
  local label=$1 target=$2; shift 2
  local out=$run_dir/bench-$label
  serve_beside "$bench_to" "$out.recv" recv "$test_nwid" "$bench_port" --nodigest --timeout 60 "$@"
  local c0 c1 s0 s1
  c0=$(cpu_ticks "${pids[bench_from]}"); c1=$(cpu_ticks "${pids[bench_to]}")
  beside_node "$bench_from" "$pipe" send "$test_nwid" "$target" "$bench_port" "$KV_BENCH_BYTES" --nodigest --timeout 60 "$@" \
    >"$out.send" 2>&1 || { echo "bench-ports: $label: $(cat "$out.send")" >&2; exit 1; }
  wait "$server_pid" || { echo "bench-ports: $label: $(cat "$out.recv")" >&2; exit 1; }
  s0=$(cpu_ticks "${pids[bench_from]}"); s1=$(cpu_ticks "${pids[bench_to]}")
  awk -v l="$label" -v b="$KV_BENCH_BYTES" -v t="$clk_tck" -v a=$((s0 - c0)) -v z=$((s1 - c1)) \
      -v m="$(grep -o 'mbit_s=[0-9.]*' "$out.recv")" -v s="$(grep -o 'seconds=[0-9.]*' "$out.recv")" 'BEGIN {
    gb = b / 1e9
    printf "bench-ports: %-14s stream %s %s; service CPU per GB: sender %.2f s, receiver %.2f s\n",
      l, m, s, a / t / gb, z / t / gb }'
  bench_port=$((bench_port + 1))
}

# bench_round_trips LABEL TARGET [--kernel]
bench_round_trips() {
  local label=$1 target=$2; shift 2
  local out=$run_dir/bench-$label
  serve_beside "$bench_to" "$out.echo" echo "$test_nwid" "$bench_port" --timeout 60 "$@"
  beside_node "$bench_from" "$pipe" ping "$test_nwid" "$target" "$bench_port" "$KV_BENCH_ROUND_TRIPS" --timeout 60 "$@" \
    >"$out.ping" 2>&1 || { echo "bench-ports: $label: $(cat "$out.ping")" >&2; exit 1; }
  wait "$server_pid" || true
  echo "bench-ports: $(printf '%-14s' "$label") 1-byte $(cat "$out.ping")"
  bench_port=$((bench_port + 1))
}

bench_stream "port" "${leaf_v4[$bench_to]}"
bench_round_trips "port" "${leaf_v4[$bench_to]}"
# The reference: the kernel's TCP between the same two namespaces.
bench_stream "kernel-veth" "198.18.0.$((bench_to + 1))" --kernel
bench_round_trips "kernel-veth" "198.18.0.$((bench_to + 1))" --kernel
in_node "$bench_from" "$cli" "-D${homes[bench_from]}" listpeers | awk -v p="$(in_node "$bench_to" "$cli" "-D${homes[bench_to]}" info | awk '{print $3}')" \
  '$3 == p { print "bench-ports: leaf path to leaf: " ($4 == "-" ? "through the root" : "direct " $4) }'
