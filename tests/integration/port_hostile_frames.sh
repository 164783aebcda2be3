#!/usr/bin/env bash
# A member sends a user-space-port node frames with the node's own, a
# loopback and a zero source (ICMP echo, TCP SYN, UDP): the node's service
# stays up and its stack answers ordinary frames; a program under the
# launcher connects to its own network address. Leaf0 has a device port
# (its frames are crafted on the device), leaf1 the user-space port; each
# node in a network namespace of its own joined by a bridge (198.18.0.0/24).
# Needs root (skipped otherwise).
source "$(dirname "$0")/common.bash"
if [[ $(id -u) != 0 ]] || ! command -v ip >/dev/null || [[ ! -c /dev/net/tun ]] || ! command -v nsenter >/dev/null ||
   ! unshare --mount true 2>/dev/null; then
  note "skipped: needs root, ip, /dev/net/tun, nsenter and mount namespaces"
  exit 77
fi
need python3 ping

NWID=ffffffffffffffff
tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
hub=kvhf${tag}h
NAMESPACES=()
on_exit() {
  local status=$? pid ns
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if ((status == 0)); then kv_cleanup; else (exit "$status") || kv_cleanup; fi
}
trap on_exit EXIT

node_ns() { echo "kvhf${tag}n$1"; }
source "$KV_SOURCE_DIR/scripts/netns.bash"
netns_bed "$hub" "$(node_ns "")" "kh${tag}" 3
in_ns() { local i=$1; shift; ip netns exec "$(node_ns "$i")" "$@"; }

make_world_at "$RUN" 198.18.0.1/9993
homes=("$RUN/root0" "$(new_home leaf0)" "$(new_home leaf1)")
mkdir -p "${homes[1]}/networks.d"
echo tap >"${homes[1]}/networks.d/$NWID.port"
pids=()
for i in 0 1 2; do
  # leaf1 puts its RPC socket in /tmp: a /tmp of its own, as the port tests do.
  if ((i == 2)); then
    ip netns exec "$(node_ns "$i")" "$KV_SOURCE_DIR/scripts/private-tmp.sh" "$RUN" "$EXE" -U -p9993 "${homes[i]}" \
      >>"${homes[i]}.log" 2>&1 &
  else
    ip netns exec "$(node_ns "$i")" "$EXE" -U -p9993 "${homes[i]}" >>"${homes[i]}.log" 2>&1 &
  fi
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
device=kv$(echo "$NWID" | tail -c 11)
address_of() {
  local i=$1 line limit=$(( $(date +%s) + 30 ))
  while (( $(date +%s) < limit )); do
    line=$(cli "$i" listnetworks 2>/dev/null | grep " $NWID " || true)
    if [[ $line == *" OK "* && $line =~ (10\.[0-9.]+)/ ]]; then
      echo "${BASH_REMATCH[1]}"
      return 0
    fi
    sleep 0.2
  done
  fail "leaf$((i - 1)) network not OK: $(cli "$i" listnetworks 2>&1 || true)"
}
a0=$(address_of 1)
a1=$(address_of 2)
note "leaf0 $a0 (device), leaf1 $a1 (user-space port)"
limit=$(( $(date +%s) + 30 ))
until in_ns 1 ping -c 1 -W 1 "$a1" >/dev/null 2>&1; do
  (( $(date +%s) < limit )) || fail "no ping reply from leaf1 ($a1)"
done
mac=$(in_ns 1 ip neigh show "$a1" dev "$device" | grep -o 'lladdr [0-9a-f:]*' | cut -d' ' -f2)
[[ -n $mac ]] || fail "no neighbour entry for leaf1 on $device"

# The crafted frames, ten of each, straight onto leaf0's device.
in_ns 1 python3 - "$device" "$mac" "$a1" <<'PY' || fail "could not send the frames"
import socket, struct, sys
dev, mac, own = sys.argv[1], bytes.fromhex(sys.argv[2].replace(':', '')), socket.inet_aton(sys.argv[3])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((dev, 0))
me = s.getsockname()[4][:6]
def csum(b):
    if len(b) % 2: b += b'\0'
    t = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while t >> 16: t = (t & 0xffff) + (t >> 16)
    return (~t) & 0xffff
def ip(src, proto, seg, at):
    pseudo = src + own + struct.pack('!BBH', 0, proto, len(seg)) if proto != 1 else b''
    seg = seg[:at] + struct.pack('!H', csum(pseudo + seg)) + seg[at + 2:]
    h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(seg), 0x1234, 0x4000, 64, proto, 0, src, own)
    h = h[:10] + struct.pack('!H', csum(h)) + h[12:]
    return mac + me + b'\x08\x00' + h + seg
echo = struct.pack('!BBHHH', 8, 0, 0, 0x4242, 1) + b'ping'
syn = struct.pack('!HHIIBBHHH', 40000, 22, 1, 0, 0x50, 0x02, 0xffff, 0, 0)
udp = struct.pack('!HHHH', 40001, 9, 12, 0) + b'data'
for src in (own, socket.inet_aton('127.0.0.1'), socket.inet_aton('0.0.0.0')):
    for seg, proto, at in ((echo, 1, 2), (syn, 6, 16), (udp, 17, 6)):
        for _ in range(10):
            s.send(ip(src, proto, seg, at))
PY
sleep 1
kill -0 "${pids[2]}" 2>/dev/null || fail "leaf1's service ended: $(tail -5 "${homes[2]}.log")"
[[ $(cli 2 info) == "200 info "* ]] || fail "leaf1 does not answer"
check "leaf1's stack still answers an ordinary echo" in_ns 1 ping -c 3 -i 0.2 -W 5 "$a1" >/dev/null
if grep -qE 'Assertion|Aborted|Invalid mbox' "${homes[2]}.log"; then fail "leaf1: $(grep -E 'Assertion|Aborted' "${homes[2]}.log")"; fi

# A program under the launcher connects to its own network address.
got=$(nsenter -t "${pids[2]}" -m -n -- "$CLI" "-D${homes[2]}" run "$NWID" python3 - "$a1" <<'PY' 2>&1
import socket, sys
me = sys.argv[1]
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); srv.bind((me, 7100)); srv.listen(4)
c = socket.create_connection((me, 7100), timeout=10)
s, _ = srv.accept()
c.sendall(b'ping'); c.shutdown(socket.SHUT_WR)
print(s.recv(16).decode(), s.recv(16) == b'', end=' ')
s.sendall(b'pong'); s.close()
print(c.recv(16).decode(), c.recv(16) == b'')
PY
)
[[ $got == "ping True pong True" ]] || fail "connection to its own address under the launcher: $got"
kill -0 "${pids[2]}" 2>/dev/null || fail "leaf1's service ended after the self-connection"
note "own, loopback and zero sources dropped; the stack and a self-connection work"
