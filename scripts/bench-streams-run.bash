# Sourced by testbed.sh for scripts/bench-streams.sh, with the test bed up.
from=$roots
to=$((roots + 1))
join_test_network "$from"
join_test_network "$to"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
echo "bench-streams: build ${build_type:-unknown}, $(nproc) cores, $KV_BENCH_BYTES bytes per stream, best of $KV_BENCH_ROUNDS"
target=${leaf_v4[$to]}
proxy_port=1080
forward_port=4600
forward_target=4500

# front_end OUT ARGS... : kelvorin-cli ARGS beside the sending leaf, started.
front_end() { front_end_beside bench-streams "$from" "$@"; }
front_end "$run_dir/proxy.out" proxy "$test_nwid" "127.0.0.1:$proxy_port"
front_end "$run_dir/forward.out" forward "$test_nwid" reach "$target:$forward_target" "127.0.0.1:$forward_port" \
  reach "$target:$((forward_target + 1))" "127.0.0.1:$((forward_port + 1))"
# Mbit/s of what arrives on stdin, from its first byte.
cat >"$run_dir/rate.py" <<'PY'
import sys, time
src, total, start = sys.stdin.buffer, 0, None
while True:
    b = src.read1(1 << 20)
    if not b:
        break
    if start is None:
        start = time.monotonic()
    total += len(b)
secs = time.monotonic() - start if start else 0
print("bytes=%d seconds=%.3f mbit_s=%.1f" % (total, secs, total * 8 / secs / 1e6 if secs else 0))
PY

# one_stream PORT SENDER... : a receiver on PORT beside the other leaf, the
# sender's command beside this one; prints the receiver's Mbit/s. The ways
# take turns in every round, so load from elsewhere spreads over all.
one_stream() {
  local port=$1; shift
  local out=$run_dir/bench-$port
  serve_beside "$to" "$out.recv" recv "$test_nwid" "$port" --nodigest --timeout 60
  "$@" >"$out.send" 2>&1 || { echo "bench-streams: sender failed: $(cat "$out.send")" >&2; exit 1; }
  wait "$server_pid" || { echo "bench-streams: receiver failed: $(cat "$out.recv")" >&2; exit 1; }
  grep -q "bytes=$KV_BENCH_BYTES " "$out.recv" || { echo "bench-streams: short stream: $(cat "$out.recv")" >&2; exit 1; }
  grep -o 'mbit_s=[0-9.]*' "$out.recv" | cut -d= -f2
}
zeros() { head -c "$KV_BENCH_BYTES" /dev/zero; }
library() { beside_node "$from" "$pipe" send "$test_nwid" "$target" "$1" "$KV_BENCH_BYTES" --nodigest --timeout 60; }
launcher() { zeros | beside_node "$from" "$cli" "-D${homes[from]}" run "$test_nwid" nc -N "$target" "$1"; }
proxied() { zeros | beside_node "$from" nc -N -X 5 -x "127.0.0.1:$proxy_port" "$target" "$1"; }
forwarded() { zeros | beside_node "$from" nc -N 127.0.0.1 "$forward_port"; }

# one_fetch PORT RECEIVER... : a server sending BYTES on PORT beside the
# other leaf, the receiving command beside this one (its output through
# rate.py, or StreamPipe's own report); prints the receiver's Mbit/s.
one_fetch() {
  local port=$1; shift
  local out=$run_dir/bench-$port
  serve_beside "$to" "$out.serve" serve "$test_nwid" "$port" "$KV_BENCH_BYTES" --nodigest --timeout 60
  "$@" >"$out.fetch" 2>&1 || { echo "bench-streams: receiver failed: $(cat "$out.fetch")" >&2; exit 1; }
  wait "$server_pid" || { echo "bench-streams: server failed: $(cat "$out.serve")" >&2; exit 1; }
  grep -q "bytes=$KV_BENCH_BYTES " "$out.fetch" || { echo "bench-streams: short stream: $(cat "$out.fetch")" >&2; exit 1; }
  grep -o 'mbit_s=[0-9.]*' "$out.fetch" | cut -d= -f2
}
rate() { python3 "$run_dir/rate.py"; }
library_fetch() { beside_node "$from" "$pipe" fetch "$test_nwid" "$target" "$1" --nodigest --timeout 60; }
launcher_fetch() { beside_node "$from" "$cli" "-D${homes[from]}" run "$test_nwid" nc -d "$target" "$1" | rate; }
proxied_fetch() { beside_node "$from" nc -d -X 5 -x "127.0.0.1:$proxy_port" "$target" "$1" | rate; }
forwarded_fetch() { beside_node "$from" nc -d 127.0.0.1 "$((forward_port + 1))" | rate; }

declare -A best all
port=4400
for ((round = 1; round <= KV_BENCH_ROUNDS; round++)); do
  for way in library launcher proxied forwarded; do
    if [[ $way == forwarded ]]; then p=$forward_target; else p=$port; port=$((port + 1)); fi
    m=$(one_stream "$p" "$way" "$p")
    echo "bench-streams: round $round send  $way $m Mbit/s"
    best[$way]=$(awk -v a="${best[$way]:-0}" -v b="$m" 'BEGIN { print (b > a ? b : a) }')
    all[$way]+=" $m"
    if [[ $way == forwarded ]]; then p=$((forward_target + 1)); else p=$port; port=$((port + 1)); fi
    m=$(one_fetch "$p" "${way}_fetch" "$p")
    echo "bench-streams: round $round fetch $way $m Mbit/s"
    best[${way}_fetch]=$(awk -v a="${best[${way}_fetch]:-0}" -v b="$m" 'BEGIN { print (b > a ? b : a) }')
    all[${way}_fetch]+=" $m"
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
for kind in best median; do
  for way in library launcher proxied forwarded; do
    if [[ $kind == best ]]; then
      m=${best[$way]} l=${best[launcher]} f=${best[${way}_fetch]} lf=${best[launcher_fetch]}
    else
      m=$(median "${all[$way]}") l=$(median "${all[launcher]}") f=$(median "${all[${way}_fetch]}") lf=$(median "${all[launcher_fetch]}")
    fi
    awk -v k="$kind" -v w="$way" -v m="$m" -v l="$l" -v f="$f" -v lf="$lf" 'BEGIN {
      printf "bench-streams: %-6s %-10s send %8.1f Mbit/s (%.2f of the launcher), fetch %8.1f Mbit/s (%.2f of the launcher)\n",
        k, w, m, m / l, f, f / lf }'
  done
done
