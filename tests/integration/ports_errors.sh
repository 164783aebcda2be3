#!/usr/bin/env bash
# How connections end through the ports, as an application sees it: a port
# nobody listens on refuses, a peer's close ends the stream after its last
# byte, a closed listener refuses new connections, a listener that goes
# with connections it never accepted ends them, and leaving the network
# ends the streams on it. The services stay up through all of it.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
ports_setup
B=${LEAF_V4[b]}

# Nobody listens: the connect fails with the real errno.
if beside a "$PIPE" send "$NWID" "$B" 5999 10 --timeout 20 >"$RUN/refused.out" 2>&1; then
  fail "connect to a closed port succeeded"
fi
check "refused connect" grep -q 'connect: Connection refused' "$RUN/refused.out"

# The peer sends and closes: every byte, then the end of the stream; and a
# peer that closes at once gives an empty stream, not an error.
# (A port each: a closed listener's port may still be held by its last
# connection's TIME_WAIT, as with any TCP.)
port=5010
for bytes in 300000 0; do
  serve=$RUN/serve-$bytes.out fetch=$RUN/fetch-$bytes.out
  in_background "$serve" b "$PIPE" serve "$NWID" "$port" "$bytes" --timeout 20
  wait_listening "$serve"
  beside a "$PIPE" fetch "$NWID" "$B" "$port" --timeout 20 >"$fetch" 2>&1 || fail "fetch: $(cat "$fetch")"
  wait "$LAST_HELPER" || fail "serve: $(cat "$serve")"
  [[ $(stream_of "$fetch") == "bytes=$bytes "* ]] || fail "fetched $(stream_of "$fetch") of $bytes"
  check "peer close after $bytes bytes" [ "$(stream_of "$fetch")" == "$(stream_of "$serve")" ]
  port=$((port + 1))
done

# A listener that served its one connection and closed: refused after.
in_background "$RUN/recv.out" b "$PIPE" recv "$NWID" 5020 --count 1 --timeout 20
wait_listening "$RUN/recv.out"
beside a "$PIPE" send "$NWID" "$B" 5020 1000 --timeout 20 >/dev/null || fail "send to the listener"
wait "$LAST_HELPER" || fail "recv: $(cat "$RUN/recv.out")"
refused=0
for _ in $(seq 20); do
  if ! beside a "$PIPE" send "$NWID" "$B" 5020 10 --timeout 5 >"$RUN/after.out" 2>&1 &&
     grep -q 'Connection refused' "$RUN/after.out"; then refused=1; break; fi
  sleep 0.5
done
((refused == 1)) || fail "closed listener still accepts: $(cat "$RUN/after.out")"

# A listener that never accepts, then goes: its waiting connection ends
# (end of stream or reset), long before the reader's own timeout.
in_background "$RUN/hold.out" b "$PIPE" hold "$NWID" 5030 --timeout 3
wait_listening "$RUN/hold.out"
start=$(date +%s)
beside a "$PIPE" fetch "$NWID" "$B" 5030 --timeout 30 >"$RUN/pending.out" 2>&1 || true
grep -q 'timed out' "$RUN/pending.out" && fail "pending connection outlived its listener: $(cat "$RUN/pending.out")"
(( $(date +%s) - start < 25 )) || fail "pending connection took too long to end"
grep -qE 'bytes=0 |Connection reset|Broken pipe' "$RUN/pending.out" || fail "pending: $(cat "$RUN/pending.out")"

# Leaving the network ends the streams of its port on that side.
in_background "$RUN/long.out" b "$PIPE" serve "$NWID" 5040 $((1 << 40)) --nodigest --timeout 30
server=$LAST_HELPER
wait_listening "$RUN/long.out"
in_background "$RUN/longfetch.out" a "$PIPE" fetch "$NWID" "$B" 5040 --nodigest --timeout 5
sleep 1
[[ $("$CLI" "-D${LEAF_HOME[b]}" leave "$NWID") == "200 leave OK" ]] || fail "leave"
ended=0
for _ in $(seq 100); do kill -0 "$server" 2>/dev/null || { ended=1; break; }; sleep 0.1; done
((ended == 1)) || fail "the stream outlived the network it ran on"
wait "$server" && fail "an endless stream ended as if complete"
wait "$LAST_HELPER" || true

ports_check_services
note "ok"
