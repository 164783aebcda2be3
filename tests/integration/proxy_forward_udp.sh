#!/usr/bin/env bash
# UDP through "kelvorin-cli forward" and the proxy's UDP ASSOCIATE, between
# two leaves: a UDP echo on this host's loopback is published by leaf b
# ("publish udp") and reached from a local port of leaf a ("reach udp"), so
# each datagram crosses both forward directions; python3 clients then reach
# it through a's SOCKS5 proxy by address and by a member's name, over IPv4
# and IPv6; curl fetches over IPv6 through the proxy's CONNECT. A published
# service that is down drops datagrams and is said once, and a flood of
# sources stays at the forward's bound while a client that was already
# talking and the other front ends go on being answered.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
need python3 curl sha256sum
ports_setup
b_v4=${LEAF_V4[b]}
LIMIT_S=90
UDP=$KV_SOURCE_DIR/tests/integration/udp_clients.py

read -r echo_port down_port reach_port reach_down_port proxy_port _ < <(p=$(random_port)
  echo "$p $((p + 1)) $((p + 2)) $((p + 3)) $((p + 4))")
python3 "$UDP" echo "$echo_port" "$LIMIT_S" "echo:" >"$RUN/echo.log" 2>&1 &
HELPERS+=("$!")
for ((i = 0; i < 50; i++)); do grep -q listening "$RUN/echo.log" && break; sleep 0.1; done

front_end "$RUN/publish.out" b forward "$NWID" publish udp 5300 "127.0.0.1:$echo_port" \
  publish udp 5301 "127.0.0.1:$down_port" --max-connections 64
front_end "$RUN/reach.out" a forward "$NWID" reach udp "$b_v4:5300" "127.0.0.1:$reach_port" \
  reach udp "$b_v4:5301" "127.0.0.1:$reach_down_port" --max-connections 16
reach_pid=$(child_of "$LAST_HELPER")
front_end "$RUN/proxy.out" a proxy "$NWID" "127.0.0.1:$proxy_port"

# Both forward directions: a local port on a, the network, b's published port.
out=$(python3 "$UDP" ask 127.0.0.1 "$reach_port" 50 1200 echo: 2>&1) || fail "through the forwards: $out
$(cat "$RUN/reach.out" "$RUN/publish.out")"
note "50 datagrams of 1200 bytes through reach udp (a) and publish udp (b): $out"
out=$(python3 "$UDP" ask 127.0.0.1 "$reach_port" 3 8000 echo: 2>&1) || fail "larger datagrams: $out"
note "datagrams of 8000 bytes, larger than the network's MTU, arrive whole: $out"

# Through the proxy's UDP ASSOCIATE, by address and by the member's name.
out=$(python3 "$UDP" socks "$proxy_port" "$b_v4" 5300 50 1200 echo: 2>&1) || fail "UDP ASSOCIATE: $out
$(cat "$RUN/proxy.out")"
note "50 datagrams through UDP ASSOCIATE to $b_v4:5300: $out"
b_node=$(address_of "${LEAF_HOME[b]}")
out=$(python3 "$UDP" socks "$proxy_port" "$b_node.kelvorin" 5300 5 100 echo: 2>&1) || fail "UDP ASSOCIATE by name: $out"
note "UDP ASSOCIATE to $b_node.kelvorin:5300: $out"

# The network's IPv6 addresses (the test network's rule: fd, the network id,
# 99 93, the node address): UDP through UDP ASSOCIATE to b's published
# port, which takes both families, and a TCP CONNECT fetching from a server
# that b runs under the launcher on its IPv6 address.
b_v6=$(printf 'fdff:ffff:ffff:ffff:ff99:93%s:%s:%s' "${b_node:0:2}" "${b_node:2:4}" "${b_node:6:4}")
out=$(python3 "$UDP" socks "$proxy_port" "$b_v6" 5300 20 1200 echo: 2>&1) || fail "UDP ASSOCIATE over IPv6: $out
$(cat "$RUN/proxy.out" "$RUN/publish.out")"
note "UDP ASSOCIATE to [$b_v6]:5300: $out"
mkdir -p "$RUN/www6"
head -c $((1 << 20)) /dev/urandom >"$RUN/www6/file"
in_background "$RUN/http6.log" b timeout -k 5 "$LIMIT_S" "$CLI" "-D${LEAF_HOME[b]}" run "$NWID" \
  python3 -m http.server 8090 --bind "$b_v6" --directory "$RUN/www6"
fetch6() {
  curl -sS --max-time 20 -x "socks5h://127.0.0.1:$proxy_port" -o "$RUN/fetched6" "http://[$b_v6]:8090/file" \
    2>>"$RUN/curl6.log"
}
for ((i = 0; i < 50; i++)); do fetch6 && break; sleep 0.2; done
check "curl through the proxy fetched from b's IPv6 address whole" \
  [ "$(sha256sum <"$RUN/fetched6")" == "$(sha256sum <"$RUN/www6/file")" ]

# The service published on 5301 is down: nothing comes back, b's forward
# says so once, and the other rule goes on.
status=0
out=$(python3 "$UDP" ask 127.0.0.1 "$reach_down_port" 3 100 2>&1) || status=$?
check "a service that is down answers nothing ($out)" [ "$status" == 1 ]
check "the publishing forward says once that the service does not answer" \
  [ "$(grep -c "127.0.0.1:$down_port (UDP) does not answer" "$RUN/publish.out")" == 1 ]
out=$(python3 "$UDP" ask 127.0.0.1 "$reach_port" 5 100 echo: 2>&1) || fail "the forward stopped after the refusals: $out"

# A flood of 400 sources at a's reach port (bound 16): a client already
# talking stays answered, the forward holds no more than its bound, and the
# proxy still reaches the service.
python3 "$UDP" steady 127.0.0.1 "$reach_port" 4 >"$RUN/steady.out" 2>&1 &
steady=$!
HELPERS+=("$steady")
sleep 0.5
fds0=$(open_fds "$reach_pid")
python3 "$UDP" flood 127.0.0.1 "$reach_port" 400 >"$RUN/flood.out" 2>&1 &
flood=$!
HELPERS+=("$flood")
max_fds=0
for _ in $(seq 15); do
  f=$(open_fds "$reach_pid")
  ((f > max_fds)) && max_fds=$f
  sleep 0.1
done
wait "$flood" || fail "flood: $(cat "$RUN/flood.out")"
wait "$steady" || fail "steady client: $(cat "$RUN/steady.out")"
read -r _ answered _ sent < "$RUN/steady.out"
check "the client that was talking before the flood was answered throughout ($answered of $sent)" \
  [ "$answered" -ge $((sent - 2)) ]
# Each flow holds the network socket and its RPC connection.
check "the forward held at most its bound of flows ($max_fds descriptors, $fds0 before)" \
  [ "$max_fds" -le $((fds0 + 2 * 16 + 4)) ]
for ((i = 0; i < 60; i++)); do grep -q "already 16 flows" "$RUN/reach.out" && break; sleep 0.1; done
check "the forward says it turned sources away" grep -q "already 16 flows" "$RUN/reach.out"
out=$(python3 "$UDP" socks "$proxy_port" "$b_v4" 5300 5 100 echo: 2>&1) || fail "the proxy after the flood: $out"
note "flood of 400 sources: $(cat "$RUN/flood.out"), at most $max_fds descriptors ($fds0 before); steady client $answered of $sent"

ports_check_services
note "ok"
