#!/usr/bin/env bash
# Restarts keep what they must: after SIGTERM the identity, the joined
# networks, the token and the known peers ("peers.save"); after kill -9 the
# identity, networks and token (the peers may be lost, nothing else).
source "$(dirname "$0")/common.bash"

root_port=$(random_port)
make_world "$RUN" "$root_port"
start_service "$RUN/root0" "$root_port"
a=$(new_home a)
b=$(new_home b)
start_service "$b" $((root_port + 2))
b_pid=$LAST_PID
start_service "$a" $((root_port + 1))
a_pid=$LAST_PID
wait_serving "$a" "$a_pid"
wait_serving "$b" "$b_pid"
a_address=$(address_of "$a")
b_address=$(address_of "$b")
a_identity=$(cat "$a/identity.secret")
a_token=$(token_of "$a")
wait_online "$a"

# A network whose controller is b makes a learn b as a peer.
nwid=${b_address}000001
out=$("$CLI" "-D$a" join "$nwid") || fail "join: $out"
[[ -f $a/networks.d/$nwid.conf ]] || fail "join left no configuration file"
limit=$(( $(date +%s) + 30 ))
until "$CLI" "-D$a" "/peer/$b_address" >/dev/null 2>&1; do
  (( $(date +%s) < limit )) || fail "a never learned b"
  sleep 0.25
done

# ---- SIGTERM: clean stop, state on disk ----
stop_service "$a_pid"
((STOP_STATUS == 0)) || fail "SIGTERM stop status $STOP_STATUS"
[[ ! -e $a/kelvorin-one.pid ]] || fail "pid file left after a clean stop"
[[ -s $a/peers.save ]] || fail "no peers.save after SIGTERM"
[[ $(stat -c %a "$a/peers.save") == 600 ]] || fail "peers.save mode $(stat -c %a "$a/peers.save")"
ls "$a" | grep -q '\.tmp' && fail "temporary files left: $(ls "$a")"

start_service "$a" $((root_port + 1))
a_pid=$LAST_PID
wait_serving "$a" "$a_pid"
[[ $(address_of "$a") == "$a_address" ]] || fail "identity changed across a restart"
[[ $(cat "$a/identity.secret") == "$a_identity" ]] || fail "identity.secret rewritten"
[[ $(token_of "$a") == "$a_token" ]] || fail "token changed"
"$CLI" "-D$a" listnetworks | grep -q "^200 listnetworks $nwid " || fail "network not rejoined"
# Known from peers.save straight away, before any new traffic with b.
"$CLI" "-D$a" "/peer/$b_address" >/dev/null || fail "b not restored from peers.save"

# ---- kill -9: no clean-up ran ----
kill9_service "$a_pid"
[[ -e $a/kelvorin-one.pid ]] || fail "pid file should survive kill -9"
start_service "$a" $((root_port + 1))
a_pid=$LAST_PID
wait_serving "$a" "$a_pid"
[[ $(address_of "$a") == "$a_address" ]] || fail "identity changed after kill -9"
[[ $(token_of "$a") == "$a_token" ]] || fail "token changed after kill -9"
"$CLI" "-D$a" listnetworks | grep -q "^200 listnetworks $nwid " || fail "network lost after kill -9"
[[ $(cat "$a/kelvorin-one.pid") == "$a_pid" ]] || fail "stale pid file not replaced"
wait_online "$a"

stop_service "$a_pid"
((STOP_STATUS == 0)) || fail "final stop status $STOP_STATUS"
for h in "$a" "$b" "$RUN/root0"; do check_log_clean "$h.log"; done
note "passed"
