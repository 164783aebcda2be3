#!/usr/bin/env bash
# Device ports between two leaves, each in a network namespace of its own
# joined with a root by a bridge (198.18.0.0/24): ping, UDP and TCP cross the
# devices; the device goes when the network is left and when the service
# stops. Needs root (skipped otherwise).
source "$(dirname "$0")/common.bash"
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null || [[ ! -c /dev/net/tun ]]; then
  note "skipped: needs root, ip and /dev/net/tun"
  exit 0
fi
need python3 ping

NWID=ffffffffffffffff
tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
hub=kvtap${tag}h
NAMESPACES=()
tap_cleanup() {
  local ns
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}
# The services stop before their namespaces go; common.bash's cleanup
# then reports and removes the run directory.
on_exit() {
  local status=$?
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  tap_cleanup
  # kv_cleanup reads the exit status from $?.
  if ((status == 0)); then kv_cleanup; else (exit "$status") || kv_cleanup; fi
}
trap on_exit EXIT

node_ns() { echo "kvtap${tag}n$1"; }
source "$KV_SOURCE_DIR/scripts/netns.bash"
netns_bed "$hub" "$(node_ns "")" "kt${tag}" 3
in_ns() { local i=$1; shift; ip netns exec "$(node_ns "$i")" "$@"; }

# The World: one root at 198.18.0.1.
make_world_at "$RUN" 198.18.0.1/9993
homes=("$RUN/root0" "$(new_home leaf0)" "$(new_home leaf1)")
for i in 1 2; do
  mkdir -p "${homes[i]}/networks.d"
  echo tap >"${homes[i]}/networks.d/$NWID.port"
done
pids=()
for i in 0 1 2; do
  # Not through in_ns: a function in the background is a subshell, and the
  # pid must be the service's own ("ip netns exec" execs it in place).
  ip netns exec "$(node_ns "$i")" "$EXE" -U -p9993 "${homes[i]}" >>"${homes[i]}.log" 2>&1 &
  pids[i]=$!
  PIDS+=("$!")
done
cli() { local i=$1; shift; in_ns "$i" "$CLI" "-D${homes[i]}" "$@"; }
for i in 1 2; do
  limit=$(( $(date +%s) + 30 ))
  until [[ $(cli "$i" info 2>/dev/null) == *" ONLINE "* ]]; do
    (( $(date +%s) < limit )) || fail "leaf$((i - 1)) not ONLINE: $(cli "$i" info 2>&1 || true)"
    sleep 0.1
  done
  check "leaf$((i - 1)) joins" cli "$i" join "$NWID" >/dev/null
done

# listnetworks: 200 listnetworks <nwid> <name> <mac> <status> <type> <dev> <ips>
device=kv$(echo "$NWID" | tail -c 11)
address_of() {
  local i=$1 line limit=$(( $(date +%s) + 30 ))
  while (( $(date +%s) < limit )); do
    line=$(cli "$i" listnetworks 2>/dev/null | grep " $NWID " || true)
    if [[ $line == *" OK "* && $line == *" $device "* && $line =~ (10\.[0-9.]+)/ ]]; then
      echo "${BASH_REMATCH[1]}"
      return 0
    fi
    sleep 0.2
  done
  fail "leaf$((i - 1)) network not OK on $device: $(cli "$i" listnetworks 2>&1 || true)"
}
a0=$(address_of 1)
a1=$(address_of 2)
note "leaf0 $a0, leaf1 $a1 on $device"
check "device present in leaf0" in_ns 1 ip link show "$device" >/dev/null

# The first reply waits for leaf1's address-resolution group to reach the
# root, announced as soon as its address is on the port.
limit=$(( $(date +%s) + 30 ))
until in_ns 1 ping -c 1 -W 1 "$a1" >/dev/null 2>&1; do
  (( $(date +%s) < limit )) || fail "no ping reply from leaf1 ($a1)"
done
check "ping leaf0 -> leaf1" in_ns 1 ping -c 3 -i 0.2 -W 5 "$a1" >/dev/null

# UDP and TCP with plain sockets: no preload, no client library.
in_ns 2 python3 - "$a1" >"$RUN/udp.out" 2>&1 <<'EOF' &
import socket, sys
# Both listen before the UDP answer: the client connects right after it.
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); t.bind((sys.argv[1], 7002)); t.listen(1); t.settimeout(20)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], 7001)); s.settimeout(20)
data, peer = s.recvfrom(100); s.sendto(data[::-1], peer)
c, _ = t.accept(); total = 0
while True:
    b = c.recv(65536)
    if not b: break
    total += len(b)
c.sendall(str(total).encode()); c.close()
EOF
server=$!
sleep 0.5
result=$(in_ns 1 python3 - "$a1" <<'EOF'
import socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(5)
for _ in range(10):
    u.sendto(b"datagram", (sys.argv[1], 7001))
    try:
        print(u.recv(100).decode()); break
    except socket.timeout:
        time.sleep(0.2)
t = socket.create_connection((sys.argv[1], 7002), timeout=20)
t.sendall(b"x" * (8 << 20)); t.shutdown(socket.SHUT_WR)
print(t.recv(100).decode())
EOF
)
wait "$server" || fail "server side: $(cat "$RUN/udp.out")"
[[ $result == $'margatad\n8388608' ]] || fail "UDP echo and 8 MiB over TCP, got: $result"

# The launcher is for user-space ports: on a device it says it is not needed.
status=0
cli 1 run "$NWID" true >"$RUN/run.out" 2>&1 || status=$?
[[ $status == 1 ]] && grep -qF "is the kernel device $device: programs use it directly and need no launcher" \
  "$RUN/run.out" || fail "run on a device port: status $status, $(cat "$RUN/run.out")"

check "leaf0 leaves" cli 1 leave "$NWID" >/dev/null
# device_gone NODE WHEN : the device disappears within 10 s.
device_gone() {
  local limit=$(( $(date +%s) + 10 ))
  while in_ns "$1" ip link show "$device" >/dev/null 2>&1; do
    (( $(date +%s) < limit )) || fail "device still present after $2"
    sleep 0.1
  done
}
device_gone 1 leave

# Joined again, the device is made anew. Deleted under the service by
# someone else, it is reported and no longer watched: the service answers
# and stays idle (a watched lost device would keep its loop busy).
check "leaf0 joins again" cli 1 join "$NWID" >/dev/null
address_of 1 >/dev/null  # waits for the network to be up on the device again
check "device made anew in leaf0" in_ns 1 ip link show "$device" >/dev/null
check "device deleted under leaf0" in_ns 1 ip link del "$device"
limit=$(( $(date +%s) + 10 ))
until grep -q "device $device: lost" "${homes[1]}.log"; do
  (( $(date +%s) < limit )) || fail "no report of the lost device: $(tail -3 "${homes[1]}.log")"
  sleep 0.1
done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
before=$(cpu_ticks "${pids[1]}")
sleep 2
used=$(( $(cpu_ticks "${pids[1]}") - before ))
(( used < $(getconf CLK_TCK) )) || fail "leaf0 busy after losing its device: $used ticks in 2 s"
check "leaf0 answers after losing its device" cli 1 info >/dev/null
kill -TERM "${pids[2]}"
wait "${pids[2]}" 2>/dev/null || true
device_gone 2 stop
note "ping, UDP and TCP through the devices; removed on leave and stop"
