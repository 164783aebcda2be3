#!/usr/bin/env bash
# Two services with one controller identity and one PostgreSQL database (a
# throw-away server of this test, on a Unix socket only): the second stands
# by, serving nothing, while the first holds the controller lease. The
# active one is killed with -9: the standby takes the lease, comes online
# and answers for the controller's address with everything the first one
# acknowledged (an authorised member, one still waiting); the member that
# was talking to the killed process renews with it within 15 s; changes go
# through it and a new member is configured by it. Skipped (77) without
# PostgreSQL.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/controller_postgres.bash"
start_test_postgres
start_controller_network standby-net 10.78.0.0/24
standby=$(new_home standby)
use_test_postgres "$standby"
cp "$ctl/identity.secret" "$ctl/identity.public" "$standby/"

# The standby serves nothing while the lease is held.
start_service "$standby" $((root_port + 4)); standby_pid=$LAST_PID
wait_for "the standby standing by" 15 grep -q "standing by" "$standby.log"
sleep 2
kill -0 "$standby_pid" || fail "the standby ended: $(tail -3 "$standby.log")"
if timeout 2 "$CLI" "-D$standby" info >/dev/null 2>&1; then fail "the standby answered while the lease was held"; fi

killed_ms=$(( $(date +%s%N) / 1000000 ))
kill9_service "$ctl_pid"
wait_for "the standby taking the lease" 15 grep -q "controller lease taken" "$standby.log"
leased_ms=$(( $(date +%s%N) / 1000000 ))
wait_serving "$standby" "$standby_pid"
wait_online "$standby" 30
online_ms=$(( $(date +%s%N) / 1000000 ))

out=$("$CLI" "-D$standby" controller member "$nwid" "$a_address") || fail "a after the failover: $out"
[[ $out == "200 controller member $a_address authorized - 10.78.0.1/24 "* ]] || fail "a's authorisation lost: $out"
asked "$standby" "$b_address" || fail "b's request lost in the failover"
# A member that was talking to the killed process renews with the standby
# within 15 s of the kill: a new address given through the standby reaches
# it, though its own path to the old process has not aged out. (Its old
# address is then the lowest free one, b's and c's below.)
out=$("$CLI" "-D$standby" controller assign "$nwid" "$a_address" 10.78.0.9/24) || fail "assign a through the standby: $out"
wait_for "a renewing with the standby within 15 s of the kill" $(( 15 - ($(date +%s%N) / 1000000 - killed_ms) / 1000 )) \
  configured_with "$a" 10.78.0.9/24
renewed_ms=$(( $(date +%s%N) / 1000000 ))
# Changes go through the standby and are kept, and a member that joins now
# is answered by it.
out=$("$CLI" "-D$standby" controller authorize "$nwid" "$b_address") || fail "authorize b through the standby: $out"
[[ $out == "200 controller authorize $b_address authorized - 10.78.0.1/24 "* ]] || fail "authorize b: $out"
c=$(new_home c)
start_service "$c" $((root_port + 5)); c_pid=$LAST_PID
wait_serving "$c" "$c_pid"
wait_online "$c"
c_address=$(address_of "$c")
"$CLI" "-D$c" join "$nwid" >/dev/null || fail "c join"
wait_for "c's request at the standby" 30 asked "$standby" "$c_address"
"$CLI" "-D$standby" controller authorize "$nwid" "$c_address" >/dev/null || fail "authorize c"
wait_for "c configured by the standby" 30 configured_with "$c" 10.78.0.2/24
answered_ms=$(( $(date +%s%N) / 1000000 ))

for h in "$standby" "$a" "$b" "$c"; do check_log_clean "$h.log"; done
note "failover after kill -9: lease taken in $((leased_ms - killed_ms)) ms, ONLINE in $((online_ms - killed_ms)) ms; an existing member renewed $((renewed_ms - killed_ms)) ms after the kill; a new member configured by the standby $((answered_ms - killed_ms)) ms after the kill"
note "ok"
