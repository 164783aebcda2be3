#!/usr/bin/env bash
# What a lone idle leaf keeps in memory: one service in a network namespace
# of its own (loopback only, its one root a silent address on loopback),
# joined to the test network through its device port. After SETTLE seconds
# prints its resident, proportional (Pss) and anonymous memory from
# /proc/PID/smaps_rollup, its threads, and the mappings holding the most
# resident memory. Runs RUNS times, each with a fresh home.
#
#   scripts/bench-idle-memory.sh BUILD_DIR    (root)
#
# Environment: SETTLE (3) seconds, RUNS (3), TOP (12) mappings shown.
# The namespace and the homes carry a random tag and are removed on exit.
set -euo pipefail
build_dir=$(cd "${1:?usage: bench-idle-memory.sh BUILD_DIR}" && pwd)
[[ $(id -u) == 0 ]] || { echo "bench-idle-memory: needs root (namespace, device)" >&2; exit 2; }
SETTLE=${SETTLE:-3}; RUNS=${RUNS:-3}; TOP=${TOP:-12}
tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
ns=kvmem$tag
work=$(mktemp -d "/tmp/kv-idle-memory-$tag-XXXXXX")
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up

wb=$build_dir/tools/kvtool_WorldBuilder
"$wb" genid "$work/root.secret" "$work/root.public" >/dev/null
"$wb" genid "$work/signer.secret" "$work/signer.public" >/dev/null
"$wb" make --out "$work/world" --signer "$work/signer.secret" --root "$work/root.public" 127.0.0.9/9993 >/dev/null

for run in $(seq "$RUNS"); do
  home=$work/leaf$run
  mkdir -p "$home/networks.d"
  cp "$work/world" "$home/world"
  "$wb" genid "$home/identity.secret" "$home/identity.public" >/dev/null
  echo tap >"$home/networks.d/ffffffffffffffff.port"
  echo >"$home/networks.d/ffffffffffffffff.conf"
  ip netns exec "$ns" "$build_dir/kelvorin-one" -U -p9993 "$home" >"$home/log" 2>&1 &
  pid=$!
  sleep "$SETTLE"
  kill -0 "$pid" 2>/dev/null || { echo "bench-idle-memory: the service ended; its log:" >&2; cat "$home/log" >&2; exit 1; }
  python3 - "$pid" "$run" "$TOP" <<'EOF'
import os, sys
pid, run, top = sys.argv[1], sys.argv[2], int(sys.argv[3])
roll = {}
for line in open(f"/proc/{pid}/smaps_rollup"):
    parts = line.split()
    if len(parts) >= 3 and parts[-1] == "kB":
        roll[parts[0].rstrip(":")] = int(parts[1])
threads = len(os.listdir(f"/proc/{pid}/task"))
print(f"run {run}: resident {roll['Rss']} KiB, Pss {roll['Pss']} KiB, anonymous {roll['Anonymous']} KiB, "
      f"file-backed {roll['Rss'] - roll['Anonymous']} KiB, threads {threads}")
if run != "1" or top == 0:
    sys.exit(0)
maps, cur = {}, None
for line in open(f"/proc/{pid}/smaps"):
    head = line.split()
    if "-" in head[0] and not head[0].endswith(":"):
        cur = head[5] if len(head) > 5 else "[anonymous]"
        maps.setdefault(cur, [0, 0, 0])
    elif head[0] in ("Rss:", "Pss:", "Anonymous:"):
        maps[cur][("Rss:", "Pss:", "Anonymous:").index(head[0])] += int(head[1])
print(f"  {'mapping':<52}{'Rss KiB':>9}{'Pss KiB':>9}{'Anon KiB':>9}")
for name, (rss, pss, anon) in sorted(maps.items(), key=lambda kv: -kv[1][0])[:top]:
    print(f"  {os.path.basename(name) if name.startswith('/') else name:<52}{rss:>9}{pss:>9}{anon:>9}")
EOF
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
done
