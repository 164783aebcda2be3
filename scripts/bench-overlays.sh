#!/usr/bin/env bash
# Overlay comparison on one machine: three network namespaces (a root or hub
# R and two leaves A, B) on one bridge, each overlay started fresh, measured
# A -> B: iperf3 single stream and 4 streams, ping round trip (median and
# p99 of 100), time from A's start to its first reply (probed every 10 ms),
# A's idle and peak resident memory, the daemons' CPU seconds per GB moved,
# the MTU of A's device and whether the stream went direct (the hub's link
# carried less than 2 % of what the stream moved) or through the hub. One
# table, with ratios to the plain bridge and to the best other overlay, both
# over all of them and over those whose MTU is no larger than the row's.
#
#   scripts/bench-overlays.sh BUILD_DIR [overlay ...]    (root)
#
# Overlays: bridge kv-tap kv-tap-1420 kv-user n2n tinc nebula wireguard-go
# yggdrasil yggdrasil-1280 (default: all). A name ending in -MTU is that
# overlay with its devices set to that MTU; without it, its own default.
# kv-tap is this system with its kernel device port; kv-user its user-space
# port, measured with the build's stream tool (iperf3 through the intercept
# library where that is built). Peers come from Debian; missing ones are
# installed (their services kept from starting) unless KV_BENCH_NO_INSTALL=1.
# Every name made here (namespaces, links, devices, control sockets) carries
# the run's random tag, so two runs on one machine do not meet; BUILD_DIR
# may lie under /tmp.
# Environment: IPERF_T (10) seconds per iperf3 run, WARMUP (5) seconds
# before the bulk tests, PINGS (100), KV_BENCH_SHORT=1 (2 s runs, 20 pings,
# for a smoke test), KV_BENCH_JSON_DIR (keep iperf3's reports there).
# Everything made here is removed on exit.
set -euo pipefail
build_dir=$(cd "${1:?usage: bench-overlays.sh BUILD_DIR [overlay ...]}" && pwd); shift
src_dir=$(cd "$(dirname "$0")/.." && pwd)
source "$src_dir/scripts/netns.bash"
overlays=${*:-bridge kv-tap kv-tap-1420 kv-user n2n tinc nebula wireguard-go yggdrasil yggdrasil-1280}
[[ $(id -u) == 0 ]] || { echo "bench-overlays: needs root (namespaces, devices)" >&2; exit 2; }
if [[ ${KV_BENCH_SHORT:-0} == 1 ]]; then IPERF_T=${IPERF_T:-2}; PINGS=${PINGS:-20}; WARMUP=${WARMUP:-2}; fi
IPERF_T=${IPERF_T:-10}; PINGS=${PINGS:-100}; WARMUP=${WARMUP:-5}
UP_DEADLINE=30

tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
work=$(mktemp -d "/tmp/kv-overlays-$tag-XXXXXX")
declare -A PID=() ADDR=([A]=198.18.0.1 [B]=198.18.0.2 [R]=198.18.0.3)
ns_of() { echo "kvov${tag}$1"; }
nsx() { local n=$1; shift; ip netns exec "$(ns_of "$n")" "$@"; }
# The daemon's own pid: "ip netns exec" execs in place.
launch() { local role=$1 log=$2; shift 2; ip netns exec "$(ns_of "$role")" "$@" >"$log" 2>&1 & PID[$role]=$!; }
now_ns() { date +%s%N; }
# A program beside a node's service: its network and its /tmp.
beside() { local n=$1; shift; nsenter -t "${PID[$n]}" -m -n -- "$@"; }
# Through the user-space port: preloaded by the query tool's launcher.
through_port() { local n=$1; shift; beside "$n" "$build_dir/kelvorin-cli" "-D$work/kv/$n" run ffffffffffffffff "$@"; }
PIPE=$build_dir/tools/kvtool_StreamPipe
ECHO_PID=

topology_down() {
  local p n
  [[ -n $ECHO_PID ]] && kill "$ECHO_PID" 2>/dev/null; ECHO_PID=""
  for p in "${PID[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PID[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  PID=()
  for n in A B R H; do ip netns del "$(ns_of "$n")" 2>/dev/null || true; done
}
trap 'topology_down; rm -rf "$work"' EXIT

topology_up() {
  local n
  ip netns add "$(ns_of H)"
  nsx H ip link add br0 type bridge
  nsx H ip link set br0 up
  for n in A B R; do
    ip netns add "$(ns_of "$n")"
    netns_join_bridge "$(ns_of H)" "$(ns_of "$n")" "ov${tag}$n" "${ADDR[$n]}/24"
  done
  for _ in $(seq 50); do nsx A ping -c1 -W1 -q "${ADDR[B]}" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "bench-overlays: underlay not reachable" >&2; return 1
}

install_peers() {
  local want=() p
  for p in iperf3 n2n tinc nebula wireguard-go wireguard-tools yggdrasil; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || want+=("$p")
  done
  ((${#want[@]})) || return 0
  [[ ${KV_BENCH_NO_INSTALL:-0} == 1 ]] && return 0
  echo "bench-overlays: installing ${want[*]} (their services are not started)" >&2
  local policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null || true
  [[ -n $policy ]] && rm -f /usr/sbin/policy-rc.d
  return 0
}

# ---- overlays: <name>_prep sets IFACE_A, ADDR_B, ROLES (started before A,
# in order); <name>_node ROLE starts one node. A starts last and is timed.
# OV_MTU is the MTU a -MTU row asks for (empty: the overlay's default);
# <name>_tune, where defined, applies it once A has answered.

bridge_prep() { IFACE_A=ov${tag}Aa; ADDR_B=${ADDR[B]}; ROLES=""; }
bridge_node() { :; }

kv_world() {
  local d=$work/kv b=$build_dir/tools/kvtool_WorldBuilder
  [[ -x $b ]] || b=$build_dir/kvtool_WorldBuilder
  mkdir -p "$d/R" "$d/A/networks.d" "$d/B/networks.d"
  # Every node's keys are made beforehand, as the other overlays' are: the
  # timed start is the service's, not the making of an identity.
  for n in R A B; do "$b" genid "$d/$n/identity.secret" "$d/$n/identity.public" >/dev/null; done
  "$b" genid "$d/signer.secret" "$d/signer.public" >/dev/null
  "$b" make --out "$d/world" --id $(( ($(od -An -N4 -tu4 /dev/urandom | tr -d ' ') << 16) | 3 )) \
    --timestamp "$(( $(date +%s) * 1000 ))" --signer "$d/signer.secret" \
    --root "$d/R/identity.public" "${ADDR[R]}/9993" >/dev/null
  for n in R A B; do cp "$d/world" "$d/$n/world"; done
}
kv_cli() { local n=$1; shift; nsx "$n" "$build_dir/kelvorin-cli" "-D$work/kv/$n" "$@"; }
# kv_node ROLE KIND: starts the service, joins the test network, waits for
# the port and reads the leaf's address. A, the timed leaf, starts as the
# others do, with its network already in its configuration (the service
# joins it at start), and is not polled: its time to the first reply is
# the service's own, not the query tool's.
kv_node() {
  local n=$1 kind=$2 limit line
  [[ $n == R ]] || echo "$kind" >"$work/kv/$n/networks.d/ffffffffffffffff.port"
  [[ $n == A ]] && echo >"$work/kv/A/networks.d/ffffffffffffffff.conf"
  # A user-space port's service in a /tmp of its own: both leaves put the
  # network's RPC socket at the same path there. The device port has none,
  # and starts as the other overlays do (the wrapper costs ~10 ms).
  local wrap=()
  [[ $kind == userspace ]] && wrap=("$src_dir/scripts/private-tmp.sh" "$work:$build_dir")
  launch "$n" "$work/kv/$n.log" "${wrap[@]}" "$build_dir/kelvorin-one" -U -p9993 "$work/kv/$n"
  [[ $n == R || $n == A ]] && return 0
  limit=$(( $(date +%s) + UP_DEADLINE ))
  until [[ $(kv_cli "$n" info 2>/dev/null) == *" ONLINE "* ]]; do
    (( $(date +%s) < limit )) || return 1; sleep 0.02
  done
  kv_cli "$n" join ffffffffffffffff >/dev/null
  until line=$(kv_cli "$n" listnetworks 2>/dev/null | grep ' ffffffffffffffff .* OK ') && [[ $line =~ (10\.[0-9.]+)/ ]]; do
    (( $(date +%s) < limit )) || return 1; sleep 0.02
  done
  echo "${BASH_REMATCH[1]}" >"$work/kv/$n.address"
}
kv-tap_prep() { kv_world; IFACE_A=kvffffffffff; ROLES="R B"; ADDR_B=""; }
kv-tap_node() { kv_node "$1" tap; [[ $1 == B ]] && ADDR_B=$(cat "$work/kv/B.address"); return 0; }
kv-tap_tune() { local n; for n in A B; do nsx "$n" ip link set dev "$IFACE_A" mtu "$OV_MTU"; done; }
kv-user_prep() { kv_world; IFACE_A=""; ROLES="R B"; ADDR_B=""; }
kv-user_node() { kv_node "$1" userspace; [[ $1 == B ]] && ADDR_B=$(cat "$work/kv/B.address"); return 0; }

n2n_prep() { IFACE_A=n2n0; ADDR_B=198.19.1.2; ROLES="R B"; }
n2n_node() {
  declare -A ip=([A]=198.19.1.1 [B]=198.19.1.2)
  case $1 in
    R) launch R "$work/n2n-R.log" supernode -l 7654 ;;
    *) N2N_KEY=bench-secret launch "$1" "$work/n2n-$1.log" edge -d n2n0 -a "${ip[$1]}" -s 255.255.255.0 \
         -c bench -l "${ADDR[R]}:7654" -p 7655 ;;
  esac
}

tinc_prep() {
  IFACE_A=tinc0; ADDR_B=198.19.2.2; ROLES="R B"
  local n m d
  declare -A last=([A]=1 [B]=2 [R]=3)
  for n in A B R; do
    d=$work/tinc/$n; mkdir -p "$d/hosts"
    { echo "Name = $n"; echo "Mode = switch"; echo "Interface = tinc0"; echo "AddressFamily = ipv4"
      [[ $n != R ]] && echo "ConnectTo = R"; } >"$d/tinc.conf"
    printf '#!/bin/sh\nip link set "$INTERFACE" up\nip addr add 198.19.2.%s/24 dev "$INTERFACE"\n' "${last[$n]}" >"$d/tinc-up"
    chmod +x "$d/tinc-up"
    printf 'Address = %s\nPort = 655\n' "${ADDR[$n]}" >"$d/hosts/$n"
    tincd -c "$d" -K 2048 </dev/null >"$d/keygen.log" 2>&1
  done
  for n in A B R; do for m in A B R; do [[ $n == "$m" ]] || cp "$work/tinc/$m/hosts/$m" "$work/tinc/$n/hosts/$m"; done; done
}
tinc_node() { local d=$work/tinc/$1; launch "$1" "$d/stderr" tincd -c "$d" -D -d0 --pidfile="$d/pid" --logfile="$d/log"; }

nebula_prep() {
  IFACE_A=nebula1; ADDR_B=198.19.3.2; ROLES="R B"
  local d=$work/nebula n i lh hosts; mkdir -p "$d"
  nebula-cert ca -name bench -duration 2h -out-crt "$d/ca.crt" -out-key "$d/ca.key"
  for n in A:1 B:2 R:3; do
    i=${n#*:}; n=${n%:*}
    nebula-cert sign -ca-crt "$d/ca.crt" -ca-key "$d/ca.key" -name "$n" -ip "198.19.3.$i/24" \
      -out-crt "$d/$n.crt" -out-key "$d/$n.key"
    if [[ $n == R ]]; then lh=true; hosts='[]'; else lh=false; hosts='["198.19.3.3"]'; fi
    cat >"$d/$n.yml" <<EOF
pki: {ca: $d/ca.crt, cert: $d/$n.crt, key: $d/$n.key}
static_host_map: {"198.19.3.3": ["${ADDR[R]}:4242"]}
lighthouse: {am_lighthouse: $lh, interval: 60, hosts: $hosts}
listen: {host: 0.0.0.0, port: 4242}
punchy: {punch: true}
tun: {disabled: false, dev: nebula1, mtu: 1300}
logging: {level: warning}
firewall:
  outbound: [{port: any, proto: any, host: any}]
  inbound: [{port: any, proto: any, host: any}]
EOF
  done
}
nebula_node() { launch "$1" "$work/nebula/$1.log" nebula -config "$work/nebula/$1.yml"; }

wireguard-go_prep() {
  IFACE_A=wg${tag}A; ADDR_B=198.19.4.2; ROLES="B"
  local n; mkdir -p "$work/wg"
  for n in A B; do (umask 077; wg genkey >"$work/wg/$n.key"); wg pubkey <"$work/wg/$n.key" >"$work/wg/$n.pub"; done
}
wireguard-go_node() {
  # One interface name per node and run: the control socket's path is
  # shared by every namespace.
  local n=$1 o d; declare -A idx=([A]=1 [B]=2) other=([A]=B [B]=A); o=${other[$n]}; d=wg${tag}$n
  launch "$n" "$work/wg/$n.log" wireguard-go -f "$d"
  for _ in $(seq 200); do [[ -S /var/run/wireguard/$d.sock ]] && break; sleep 0.01; done
  nsx "$n" wg set "$d" private-key "$work/wg/$n.key" listen-port 51820 peer "$(cat "$work/wg/$o.pub")" \
    endpoint "${ADDR[$o]}:51820" allowed-ips "198.19.4.${idx[$o]}/32"
  nsx "$n" ip addr add "198.19.4.${idx[$n]}/24" dev "$d"
  nsx "$n" ip link set "$d" up
}

# Leaves peer with R over TCP and find each other on the bridge by link-local
# multicast, as yggdrasil does on a LAN; no admin socket (its default path is
# shared by every namespace).
yggdrasil_prep() {
  IFACE_A=ygg${tag}; ROLES="R B"
  local d=$work/ygg n; mkdir -p "$d"
  for n in R A B; do
    yggdrasil -genconf -json | python3 -c 'import json, sys
c = json.load(sys.stdin)
role, r, dev, mtu = sys.argv[1:5]
c["AdminListen"] = "none"
c["IfName"] = dev
if mtu: c["IfMTU"] = int(mtu)
if role == "R": c["Listen"] = ["tcp://0.0.0.0:12345"]
else: c["Peers"] = ["tcp://%s:12345" % r]
c["MulticastInterfaces"] = [{"Regex": "ov.*", "Beacon": True, "Listen": True, "Port": 0, "Priority": 0}]
json.dump(c, sys.stdout)' "$n" "${ADDR[R]}" "$IFACE_A" "${OV_MTU:-}" >"$d/$n.conf"
  done
  ADDR_B=$(yggdrasil -useconffile "$d/B.conf" -address)
}
yggdrasil_node() { launch "$1" "$work/ygg/$1.log" yggdrasil -useconffile "$work/ygg/$1.conf" -logto "$work/ygg/$1.log"; }

needs_of() {
  case $1 in
    n2n) echo "edge supernode" ;; tinc) echo tincd ;; nebula) echo "nebula nebula-cert" ;;
    wireguard-go) echo "wireguard-go wg" ;; yggdrasil) echo yggdrasil ;; *) echo "" ;;
  esac
}

# ---- measurements
ticks() { [[ -n ${1:-} ]] && awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
daemon_ticks() { local t=0 r; for r in "${!PID[@]}"; do t=$((t + $(ticks "${PID[$r]}"))); done; echo "$t"; }

# One echo reply from B: ICMP through a device, or a 1-byte TCP exchange
# with the stream tool through the user-space port (its stack has no
# device for ping to use).
probe_once() { beside A "$PIPE" ping ffffffffffffffff "$ADDR_B" 7000 1 --timeout 0.1 >/dev/null 2>&1; }
first_reply_ms() {
  local t0=$1 end=$(( $1 + UP_DEADLINE * 1000000000 ))
  if [[ $ov != kv-user ]]; then
    # A request every 10 ms until the first reply, for up to a second (a
    # device not yet there ends it at once), from one shell in A's
    # namespace: a probe costs a ping's start, not a namespace entry too.
    nsx A timeout "$UP_DEADLINE" bash -c 'until ping -n -q -i 0.01 -c1 -w1 "$1" >/dev/null 2>&1; do sleep 0.01; done' \
      _ "$ADDR_B" || return 1
    echo $(( ($(now_ns) - t0) / 1000000 )); return 0
  fi
  while (( $(now_ns) < end )); do
    probe_once && { echo $(( ($(now_ns) - t0) / 1000000 )); return 0; }
    sleep 0.01
  done
  return 1
}

# iperf_run STREAMS: "Mbit/s cpu_s_per_GB", through the port's stream tool
# for the user-space overlay.
iperf_run() {
  local streams=$1 sp c0 h0 bytes mbps json
  local server=(nsx B) client=(nsx A)
  [[ $ov == kv-user ]] && server=(through_port B) client=(through_port A)
  "${server[@]}" timeout $((IPERF_T + 20)) iperf3 -s -1 -B "$ADDR_B" -p 5201 >"$work/iperf.server" 2>&1 & sp=$!
  if [[ $ov == kv-user ]]; then
    sleep 1  # it listens in the port's stack, which ss cannot see
  else
    for _ in $(seq 100); do nsx B ss -Hltn 'sport = :5201' | grep -q . && break; sleep 0.02; done
  fi
  c0=$(daemon_ticks); h0=$(hub_bytes)
  json=$("${client[@]}" timeout $((IPERF_T + 15)) iperf3 -c "$ADDR_B" -p 5201 -t "$IPERF_T" -P "$streams" -J \
    --connect-timeout 3000 2>/dev/null || true)
  [[ -n ${KV_BENCH_JSON_DIR:-} ]] && printf '%s\n' "$json" >"$KV_BENCH_JSON_DIR/$row-x$streams.json"
  wait "$sp" 2>/dev/null || true
  read -r bytes mbps < <(python3 -c 'import json,sys
try:
    e = json.loads(sys.stdin.read())["end"]["sum_received"]; print(int(e["bytes"]), e["bits_per_second"] / 1e6)
except Exception: print(0, 0)' <<<"$json")
  local cpu=$(( $(daemon_ticks) - c0 )) hub=$(( $(hub_bytes) - h0 )) hz; hz=$(getconf CLK_TCK)
  if ((bytes > 0)); then
    python3 -c "print(f'{$mbps:.0f} {($cpu / $hz) / ($bytes / 1e9):.1f}', 'direct' if $hub < 0.02 * $bytes else 'hub')"
  else
    echo "bench-overlays: $ov, $streams stream(s): iperf3 moved nothing; server said: $(tail -c 300 "$work/iperf.server" | tr '\n' ' ')" >&2
    echo "0 - -"
  fi
}

ping_stats() {
  if [[ $ov == kv-user ]]; then
    beside A "$PIPE" ping ffffffffffffffff "$ADDR_B" 7000 "$PINGS" --timeout 30 2>/dev/null |
      sed -n 's/.*median_ms=\([0-9.]*\).*p99_ms=\([0-9.]*\).*/\1 \2/p' | grep . || echo "- -"
    return 0
  fi
  nsx A ping -n -c "$PINGS" -i 0.01 -W 1 "$ADDR_B" 2>/dev/null | python3 -c 'import re,sys
t = sorted(float(m) for m in re.findall(r"time=([0-9.]+)", sys.stdin.read()))
if not t: print("- -")
else: print(f"{t[len(t)//2]:.3f} {t[min(len(t)-1, int(len(t)*0.99))]:.3f}")'
}

# What the hub's link took in: near nothing when the leaves talk directly.
hub_bytes() { nsx R cat "/sys/class/net/ov${tag}Ra/statistics/rx_bytes" 2>/dev/null || echo 0; }
device_mtu() { [[ -n $IFACE_A ]] && nsx A cat "/sys/class/net/$IFACE_A/mtu" 2>/dev/null || echo "-"; }

rss_kb() { [[ -n ${PID[A]:-} ]] && awk "/^$2/{print \$2}" "/proc/${PID[A]}/status" 2>/dev/null || echo "-"; }

results=$work/results
: >"$results"
NO_ROW="- - - - - - - - - -"
run_overlay() {
  local row=$1 ov=$1 t0 first r cmd
  OV_MTU=""
  if [[ $row =~ ^(.*)-([0-9]+)$ ]]; then ov=${BASH_REMATCH[1]}; OV_MTU=${BASH_REMATCH[2]}; fi
  declare -F "${ov}_prep" >/dev/null || { echo "bench-overlays: unknown overlay $row" >&2; return 1; }
  for cmd in $(needs_of "$ov"); do
    command -v "$cmd" >/dev/null || { echo "$row skipped: $cmd not installed" >&2; echo "$row $NO_ROW skipped" >>"$results"; return 0; }
  done
  if [[ -n $OV_MTU ]] && ! declare -F "${ov}_tune" >/dev/null && [[ $ov != yggdrasil ]]; then
    echo "bench-overlays: $ov cannot be set to an MTU" >&2; return 1
  fi
  topology_up
  "${ov}_prep" >"$work/$row.prep.log" 2>&1
  for r in $ROLES; do "${ov}_node" "$r" >>"$work/$row.start.log" 2>&1 || { echo "$row: $r did not start" >&2; topology_down; return 1; }; sleep 1; done
  if [[ $ov == kv-user ]]; then
    beside B "$PIPE" echo ffffffffffffffff 7000 --count 0 --timeout 120 >"$work/echo.log" 2>&1 &
    ECHO_PID=$!
  fi
  t0=$(now_ns)
  "${ov}_node" A >>"$work/$row.start.log" 2>&1 || { echo "$row: A did not start" >&2; topology_down; return 1; }
  if ! first=$(first_reply_ms "$t0"); then
    echo "$row: no reply within ${UP_DEADLINE}s" >&2; topology_down; return 1
  fi
  [[ -n $OV_MTU ]] && declare -F "${ov}_tune" >/dev/null && "${ov}_tune"
  sleep 1
  local idle; idle=$(rss_kb A VmRSS)
  local pings; pings=$(ping_stats)
  sleep "$WARMUP"
  local mtu; mtu=$(device_mtu)
  local one four; one=$(iperf_run 1); four=$(iperf_run 4)
  local peak; peak=$(rss_kb A VmHWM)
  local rate cpu path; read -r rate cpu path <<<"$one"
  echo "$row $mtu $rate ${four%% *} $pings $first $idle $peak $cpu $path ok" >>"$results"
  topology_down
  [[ $rate != 0 ]] || { echo "$row: no data moved" >&2; return 1; }
}

install_peers
status=0
for ov in $overlays; do
  echo "[$(date +%T)] $ov" >&2
  run_overlay "$ov" || { status=1; echo "$ov $NO_ROW failed" >>"$results"; }
done

echo "$(nproc) cores, build $(grep -m1 CMAKE_BUILD_TYPE: "$build_dir/CMakeCache.txt" 2>/dev/null | cut -d= -f2), iperf3 ${IPERF_T}s, $PINGS pings"
python3 - "$results" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
cols = ["MTU", "Mbit/s x1", "Mbit/s x4", "rtt med ms", "rtt p99 ms", "first reply ms", "idle KiB", "peak KiB",
        "CPU s/GB", "path"]
num = lambda v: float(v) if v not in ("-", "") else None
MTU, X1, RTT, CPU = 1, 2, 4, 9
bridge = next((r for r in rows if r[0] == "bridge"), None)
peers = [r for r in rows if not r[0].startswith("kv") and r[0] != "bridge" and r[-1] == "ok"]
def best(i, high, mtu=None):
    vals = [num(r[i]) for r in peers if num(r[i]) is not None
            and (mtu is None or (num(r[MTU]) is not None and num(r[MTU]) <= mtu))]
    return (max if high else min)(vals) if vals else None
ratio = lambda a, b, digits=2: f"{a / b:.{digits}f}" if a and b else "-"
extra = ["x1/bridge", "x1/best", "x1/best<=MTU", "CPU/best<=MTU", "rtt/best"]
print(f"{'overlay':<16}" + "".join(f"{c:>10}" if c in ("MTU", "path") else f"{c:>15}" for c in cols)
      + "".join(f"{c:>15}" for c in extra))
for r in rows:
    line = f"{r[0]:<16}" + "".join(f"{v:>10}" if i in (0, 9) else f"{v:>15}" for i, v in enumerate(r[1:11]))
    x1, mtu = num(r[X1]), num(r[MTU])
    line += f"{ratio(x1, num(bridge[X1]) if bridge else None, 3):>15}{ratio(x1, best(X1, True)):>15}"
    line += f"{ratio(x1, best(X1, True, mtu) if mtu else None):>15}"
    line += f"{ratio(num(r[CPU]), best(CPU, False, mtu) if mtu else None):>15}"
    line += f"{ratio(num(r[RTT]), best(RTT, False)):>15}"
    print(line + ("" if r[-1] == "ok" else f"  ({r[-1]})"))
print("path: direct when the hub's link took in under 2 % of the single stream's bytes. <=MTU: against the")
print("best other overlay whose device MTU is no larger. kv-user has no device: its stack keeps each")
print("segment within one datagram.")
EOF
exit $status
