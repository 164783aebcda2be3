#!/usr/bin/env bash
# TCP streams between two services through their ports on the test network:
# 64 MiB each way at the same time, each checked by its digest, then 100
# connections open at once, each echoing its own bytes back.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
ports_setup
big=$((64 << 20))

in_background "$RUN/a.recv" a "$PIPE" recv "$NWID" 5001 --timeout 60
ra=$LAST_HELPER
in_background "$RUN/b.recv" b "$PIPE" recv "$NWID" 5002 --timeout 60
rb=$LAST_HELPER
wait_listening "$RUN/a.recv"
wait_listening "$RUN/b.recv"
in_background "$RUN/a.send" a "$PIPE" send "$NWID" "${LEAF_V4[b]}" 5002 "$big" --seed 11 --timeout 60
sa=$LAST_HELPER
in_background "$RUN/b.send" b "$PIPE" send "$NWID" "${LEAF_V4[a]}" 5001 "$big" --seed 22 --timeout 60
sb=$LAST_HELPER
for pid in "$sa" "$sb" "$ra" "$rb"; do
  wait "$pid" || fail "a stream failed: $(cat "$RUN"/*.send "$RUN"/*.recv)"
done
[[ $(stream_of "$RUN/a.send") == "bytes=$big "* ]] || fail "a sent $(stream_of "$RUN/a.send")"
check "a to b arrives whole" [ "$(stream_of "$RUN/a.send")" == "$(stream_of "$RUN/b.recv")" ]
check "b to a arrives whole" [ "$(stream_of "$RUN/b.send")" == "$(stream_of "$RUN/a.recv")" ]
check "the two directions carry different bytes" [ "$(stream_of "$RUN/a.send")" != "$(stream_of "$RUN/b.send")" ]
note "a->b $(grep -o 'mbit_s=[0-9.]*' "$RUN/b.recv"), b->a $(grep -o 'mbit_s=[0-9.]*' "$RUN/a.recv")"

in_background "$RUN/echo.out" b "$PIPE" echo "$NWID" 5003 --count 100 --timeout 60
echo_pid=$LAST_HELPER
wait_listening "$RUN/echo.out"
beside a "$PIPE" fanout "$NWID" "${LEAF_V4[b]}" 5003 100 65536 --timeout 60 >"$RUN/fanout.out" 2>&1 ||
  fail "fanout: $(cat "$RUN/fanout.out")"
check "every connection echoed" grep -q 'connections=100 ok=100 ' "$RUN/fanout.out"
wait "$echo_pid" || fail "echo server: $(cat "$RUN/echo.out")"

ports_check_services
note "ok"
