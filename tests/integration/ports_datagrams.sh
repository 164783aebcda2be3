#!/usr/bin/env bash
# UDP between two services through their ports on the test network, with
# the client library: datagrams of every size come back whole
# from an echo server on the other leaf, over IPv4 and over the members'
# IPv6 addresses (neighbour discovery answered by the services); one over
# the largest is refused with EMSGSIZE; broadcast crosses where the network
# carries it.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
DGRAM=$BIN/tools/kvtool_DatagramPipe
[[ -x $DGRAM ]] || fail "missing $DGRAM"
ports_setup

in_background "$RUN/echo.out" b "$DGRAM" echo "$NWID" 5301 --timeout 60
echo_pid=$LAST_HELPER
wait_listening "$RUN/echo.out"
beside a "$DGRAM" ping "$NWID" "${LEAF_V4[b]}" 5301 0 1 1376 1377 9000 13833 30000 65507 65508 >"$RUN/ping4.out" 2>&1 ||
  fail "IPv4: $(cat "$RUN/ping4.out")"
check "every size crosses over IPv4" [ "$(grep -c ' ok$' "$RUN/ping4.out")" == 8 ]
check "past the largest the sender is refused" grep -q '^size=65508 refused ' "$RUN/ping4.out"

# To the network's broadcast address: echoed only where the network carries
# broadcast (its setting, as the service reports it).
carries=$("$CLI" "-D${LEAF_HOME[a]}" -j listnetworks | tr -d ' \t' | grep -o '"broadcastEnabled":[a-z]*' | head -1)
beside a "$DGRAM" ping "$NWID" 10.255.255.255 5301 7 >"$RUN/ping-broadcast.out" 2>&1 || true
if [[ $carries == *true ]]; then
  check "broadcast crosses where the network carries it" grep -q '^size=7 ok$' "$RUN/ping-broadcast.out"
else
  check "broadcast stays home where the network does not carry it" grep -q '^size=7 lost$' "$RUN/ping-broadcast.out"
fi
note "broadcast: ${carries:-unknown}"

v6=$("$CLI" "-D${LEAF_HOME[b]}" listnetworks | grep "^200 listnetworks $NWID " | tr ' ,' '\n\n' |
  grep -iE '^fd[0-9a-f]*:' | head -1 | cut -d/ -f1 || true)
[[ -n $v6 ]] || fail "leaf b has no IPv6 address on the test network"
beside a "$DGRAM" ping "$NWID" "$v6" 5301 1 3000 20000 >"$RUN/ping6.out" 2>&1 || fail "IPv6 $v6: $(cat "$RUN/ping6.out")"
check "datagrams cross over IPv6" [ "$(grep -c ' ok$' "$RUN/ping6.out")" == 3 ]
kill -TERM "$echo_pid" 2>/dev/null || true
ports_check_services
note "ok"
