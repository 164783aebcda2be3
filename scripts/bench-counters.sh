#!/usr/bin/env bash
# What the traffic and drop counters cost: the relay (a root relaying
# between two leaves) and the port's frame path (a frame from one engine's
# port to another's, both counted at each end) in packets per second, built
# with the counters and without them (-DKV_COUNTERS=OFF), same build type.
# Runs alternate between the two builds, so a load that comes and goes on
# the machine falls on both; the medians are compared.
#
#   scripts/bench-counters.sh [ROUNDS (5)]
#
# Builds build-bench-on/ and build-bench-off/ in the source tree (only the
# two benchmark programs), through ccache when it is there.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
type=${KV_BENCH_BUILD_TYPE:-RelWithDebInfo}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
for side in on off; do
  dir=build-bench-$side
  flag=ON; [[ $side == off ]] && flag=OFF
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKV_COUNTERS=$flag "${launcher[@]}" >/dev/null
  cmake --build "$dir" --target bench_EngineBench bench_SimBench >/dev/null
done
out=$(mktemp -d /tmp/kv-bench-counters-XXXXXX)
trap 'rm -rf "$out"' EXIT
for ((r = 0; r < rounds; r++)); do
  for side in on off; do
    dir=build-bench-$side
    "$dir/bench/bench_EngineBench" --benchmark_filter='BM_RootRelay/(64|1444)$' --benchmark_min_time=0.5 \
      --benchmark_format=json >"$out/engine-$side-$r.json" 2>/dev/null
    "$dir/bench/bench_SimBench" --benchmark_filter='BM_UnicastFrameBetweenTwoEngines/(64|1400)/' \
      --benchmark_min_time=0.5 --benchmark_format=json >"$out/sim-$side-$r.json" 2>/dev/null
  done
done
python3 - "$out" "$rounds" "$type" <<'PY'
import json, os, statistics, sys
out, rounds, build = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rates = {}
for name in os.listdir(out):
    _, side, _ = name.split("-")
    for b in json.load(open(os.path.join(out, name)))["benchmarks"]:
        rate = b.get("packets/s") or b.get("frames/s")
        rates.setdefault(b["name"], {}).setdefault(side, []).append(rate)
print(f"counters on / off, {build}, {os.cpu_count()} cores, {rounds} alternating rounds, medians:")
for name in sorted(rates):
    on, off = statistics.median(rates[name]["on"]), statistics.median(rates[name]["off"])
    print(f"  {name:48s} on {on/1e6:8.3f} M/s  off {off/1e6:8.3f} M/s  ratio {on/off:.3f}")
PY
