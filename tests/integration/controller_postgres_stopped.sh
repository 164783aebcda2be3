#!/usr/bin/env bash
# The controller's PostgreSQL server stops answering: every process of the
# test's own server is stopped with SIGSTOP, as a hung machine or a network
# black hole leaves its clients. The active service goes on answering
# /status, steps down (it cannot know it still holds its lease) and its
# shutdown ends in bounded time saying why, what it could not write
# included; a standby waiting for the lease stops in time when asked. Once
# the server goes on, a service takes the lease again and holds what was
# acknowledged. Skipped (77) without PostgreSQL.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/controller_postgres.bash"
start_test_postgres
start_controller_network stopped-net 10.81.0.0/24
standby=$(new_home standby)
use_test_postgres "$standby"
cp "$ctl/identity.secret" "$ctl/identity.public" "$standby/"
start_service "$standby" $((root_port + 4)); standby_pid=$LAST_PID
wait_for "the standby standing by" 15 grep -q "standing by" "$standby.log"

# Only the server this test started: its postmaster and that one's children.
server=("$PG_PID" $(pgrep -P "$PG_PID"))
((${#server[@]} > 1)) || fail "the test server's processes not found"
trap 'st=$?; kill -CONT "${server[@]}" 2>/dev/null || true; (exit $st); kv_cleanup' EXIT
kill -STOP "${server[@]}"
stopped_ns=$(date +%s%N)
since_stop_ms() { echo $(( ($(date +%s%N) - stopped_ns) / 1000000 )); }

# A member renews meanwhile: answered from memory; what it teaches waits
# for a writer that cannot write.
"$CLI" "-D$a" leave "$nwid" >/dev/null || fail "leave"
"$CLI" "-D$a" join "$nwid" >/dev/null || fail "join again"
# Until the lease could have run out (2.5 s) the service must answer.
polls=0
while (( $(since_stop_ms) < 2000 )); do
  timeout 1 "$CLI" "-D$ctl" info | grep -q '^200 info ' || fail "/status stalled or failed with the server stopped"
  polls=$((polls + 1))
  sleep 0.1
done
# Then it steps down by itself: its lease's validity, then a bounded stop
# (the writer's last try 2 s). 10 s leaves room for a loaded machine.
while kill -0 "$ctl_pid" 2>/dev/null && (( $(since_stop_ms) < 10000 )); do sleep 0.1; done
kill -0 "$ctl_pid" 2>/dev/null && fail "the service still ran 10 s after its database stopped answering"
ended_ms=$(since_stop_ms)
wait "$ctl_pid" 2>/dev/null || true
grep -q "controller lease lost" "$ctl.log" || fail "the service ended without saying why: $(tail -3 "$ctl.log")"
grep -q "controller stopping with [1-9][0-9]* pending writes" "$ctl.log" ||
  fail "the writes the database did not take were not reported: $(tail -3 "$ctl.log")"

# The standby, asked to stop while its tries for the lease find no answer.
kill -TERM "$standby_pid"
term_ns=$(date +%s%N)
while kill -0 "$standby_pid" 2>/dev/null && (( $(date +%s%N) - term_ns < 8000000000 )); do sleep 0.1; done
kill -0 "$standby_pid" 2>/dev/null && fail "the standby still ran 8 s after it was asked to stop"
standby_ms=$(( ($(date +%s%N) - term_ns) / 1000000 ))
wait "$standby_pid" 2>/dev/null || true

# The server goes on: the old sessions end, and the service started again
# takes the lease and serves what was acknowledged.
kill -CONT "${server[@]}"
start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID
wait_for "the lease taken again" 20 grep -q "controller lease taken" "$ctl.log"
wait_serving "$ctl" "$ctl_pid"
out=$("$CLI" "-D$ctl" controller member "$nwid" "$a_address") || fail "a after the server went on: $out"
[[ $out == "200 controller member $a_address authorized - 10.81.0.1/24 "* ]] || fail "a's authorisation lost: $out"
out=$("$CLI" "-D$ctl" controller authorize "$nwid" "$b_address") || fail "authorize b after: $out"
wait_for "b configured" 20 configured_with "$b" 10.81.0.2/24
for h in "$a" "$b"; do check_log_clean "$h.log"; done
note "server stopped: $polls /status polls answered, the service stepped down and ended $ended_ms ms after the stop, saying why and what it did not write; the standby stopped $standby_ms ms after it was asked; once the server went on a service took the lease again and configured a new member"
note "ok"
