#!/usr/bin/env bash
# UDP and IPv6 through "kelvorin-cli run" between two leaves: a UDP echo in
# Python (datagram boundaries up to 65,507 bytes, peek and truncation,
# connected UDP and its undoing, non-blocking with select and epoll, the
# socket in a forked child and an exec'd program), the same over the
# network's IPv6 addresses, dig asking dnsmasq (both under the launcher,
# over UDP and TCP, in both families), TCP over IPv6 with nc, and accept() naming the peer in
# both families.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
need python3 nc dig sha256sum
DNSMASQ=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[[ -x $DNSMASQ ]] || fail "needs dnsmasq (dnsmasq-base)"
ports_setup
a_v4=${LEAF_V4[a]}
b_v4=${LEAF_V4[b]}
# leaf_v6 LEAF : the leaf's IPv6 address on the network.
leaf_v6() {
  "$CLI" "-D${LEAF_HOME[$1]}" listnetworks | grep "^200 listnetworks $NWID " | tr ' ,' '\n\n' | grep -E '^f[cd][0-9a-f]*:' |
    head -1 | cut -d/ -f1
}
a_v6=$(leaf_v6 a)
b_v6=$(leaf_v6 b)
[[ -n $a_v6 && -n $b_v6 ]] || fail "no IPv6 address on $NWID: $("$CLI" "-D${LEAF_HOME[a]}" listnetworks)"

PROGRAM_LIMIT_S=60
run_on() {
  local leaf=$1; shift
  timeout -k 5 "$PROGRAM_LIMIT_S" nsenter -t "${LEAF_PID[$leaf]}" -m -- "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"
}
serve_on() {
  local out=$1 leaf=$2; shift 2
  in_background "$out" "$leaf" timeout -k 5 "$PROGRAM_LIMIT_S" "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"
}
probe=$KV_SOURCE_DIR/tests/netcon/programs/udp_probe.py

# The UDP echo, then the TCP naming server, in each family.
for family in v4 v6; do
  if [[ $family == v4 ]]; then server=$b_v4; else server=$b_v6; fi
  serve_on "$RUN/echo-$family.log" b python3 "$probe" echo "$server" 7300
  echo_pid=$LAST_HELPER
  wait_listening "$RUN/echo-$family.log"
  run_on a python3 "$probe" client "$server" 7300 >"$RUN/udp-$family.out" 2>&1 ||
    fail "UDP over $family: $(tail -5 "$RUN/udp-$family.out"); echo: $(tail -3 "$RUN/echo-$family.log")"
  kill -TERM "$echo_pid" 2>/dev/null || true
  while read -r line; do note "UDP $family: $line"; done <"$RUN/udp-$family.out"

  serve_on "$RUN/names-$family.log" b python3 "$probe" names "$server" 7301
  wait_listening "$RUN/names-$family.log"
  run_on a python3 "$probe" names-client "$server" 7301 >"$RUN/names-$family.out" 2>&1 ||
    fail "TCP names over $family: $(tail -5 "$RUN/names-$family.out"); server: $(tail -3 "$RUN/names-$family.log")"
  note "TCP $family: $(head -1 "$RUN/names-$family.out")"
done

# A TCP server on every address of both families (the setting on) names
# its clients of either family.
serve_on "$RUN/names-any.log" b env KELVORIN_INTERCEPT_ANY=1 python3 "$probe" names :: 7303
wait_listening "$RUN/names-any.log"
for server in "$b_v4" "$b_v6"; do
  run_on a python3 "$probe" names-client "$server" 7303 >"$RUN/names-any.out" 2>&1 ||
    fail "TCP names on [::] to $server: $(tail -5 "$RUN/names-any.out"); server: $(tail -3 "$RUN/names-any.log")"
done
note "a TCP server on [::] named clients of both families"

# TCP over IPv6 with nc, each way.
head -c $((2 << 20)) /dev/urandom >"$RUN/nc.in"
serve_on "$RUN/nc6-b.out" b nc -6 -l "$b_v6" 7302
nc_b=$LAST_HELPER
retry 20 run_on a nc -6 -N "$b_v6" 7302 <"$RUN/nc.in" 2>>"$RUN/nc.log" || fail "nc over IPv6: $(tail -3 "$RUN/nc.log")"
wait "$nc_b" || fail "nc listener on b's IPv6 address"
check "nc over IPv6 carries the stream" [ "$(digest "$RUN/nc6-b.out")" == "$(digest "$RUN/nc.in")" ]
note "nc over IPv6, 2 MiB, digest matches"

# dnsmasq on b answers dig on a, over UDP and over TCP, in each family
# (over IPv6 UDP it drops a query that does not say which address it was
# sent to).
serve_on "$RUN/dnsmasq.log" b "$DNSMASQ" --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --user="$(id -un)" --pid-file= --bind-interfaces --listen-address="$b_v4" --listen-address="$b_v6" --port=5353 \
  --address=/kelvorin.test/10.9.8.7 --log-facility=- --log-queries
for server in "$b_v4" "$b_v6"; do
  for transport in +notcp +tcp; do
    answer=$(retry 20 run_on a dig "@$server" -p 5353 +short +time=3 +tries=2 "$transport" kelvorin.test A \
      2>>"$RUN/dig.log") || true
    [[ $answer == 10.9.8.7 ]] ||
      fail "dig @$server $transport: '$answer'; $(tail -3 "$RUN/dig.log"); dnsmasq: $(tail -5 "$RUN/dnsmasq.log")"
  done
done
note "dig asked dnsmasq over UDP and TCP, IPv4 and IPv6: kelvorin.test is 10.9.8.7"

ports_check_services
note "ok"
