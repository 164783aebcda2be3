#!/usr/bin/env bash
# The controller's commits held on a running service: the PostgreSQL session
# that takes its writes is stopped (SIGSTOP, as a stalled server or disk
# would leave it) for about 8 s. Meanwhile /status and GET /controller answer
# at once and a member that rejoins is configured from memory; a change
# waits its bound and answers 503 saying whether it may still apply. Once the
# session goes on, the controller writes again by itself and, after a
# restart, holds everything it acknowledged. Then the lease's session is
# stopped: the service answers until it steps down, within seconds.
# Skipped (77) without PostgreSQL.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/controller_postgres.bash"
need curl
start_test_postgres
start_controller_network held-net 10.79.0.0/24
ctl_api() { curl -s --max-time 3 -H "X-KV1-Auth: $(token_of "$ctl")" "http://127.0.0.1:$(port_of "$ctl")$1"; }

# The writer's session is the controller's one that holds no advisory lock
# (the lease's does).
writer=$(psql_value "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend'
  AND pid <> pg_backend_pid() AND pid NOT IN (SELECT pid FROM pg_locks WHERE locktype = 'advisory')")
[[ $writer =~ ^[0-9]+$ ]] || fail "the controller's writing session not found: $writer"
# A stopped session would hold up the server's shutdown at the end.
stopped=()
trap 'st=$?; for p in "${stopped[@]}"; do kill -CONT "$p" 2>/dev/null || true; done; (exit $st); kv_cleanup' EXIT
stopped+=("$writer")
kill -STOP "$writer"
held_ns=$(date +%s%N)

# What a renewal teaches (last seen) waits for the writer, which now hangs;
# the member is answered from memory all the same.
"$CLI" "-D$a" leave "$nwid" >/dev/null || fail "leave"
"$CLI" "-D$a" join "$nwid" >/dev/null || fail "join again"
sleep 0.5
"$CLI" "-D$ctl" controller authorize "$nwid" "$b_address" >"$RUN/change.out" 2>&1 &
change_pid=$!
polls=0 configured_held=0 pending_seen=0
while (( $(date +%s%N) - held_ns < 8000000000 )) && ((polls < 400)); do
  # A stalled loop would miss this generous limit.
  timeout 3 "$CLI" "-D$ctl" info | grep -q '^200 info ' || fail "/status stalled or failed with the commit held"
  out=$(ctl_api /controller) || fail "GET /controller stalled with the commit held"
  [[ $out == *'"databasePendingWrites":'[1-9]* ]] && pending_seen=1
  ((configured_held)) || ! configured_with "$a" 10.79.0.1/24 || configured_held=1
  polls=$((polls + 1))
  sleep 0.05
done
((configured_held)) || fail "a was not configured again while the commit was held"
((pending_seen)) || fail "GET /controller never showed the writes waiting: $out"
kill -0 "$change_pid" 2>/dev/null && fail "the change was still waiting after 8 s"
wait "$change_pid" || true
change=$(cat "$RUN/change.out")
# Queued behind a held batch, the change never started; if it started the
# batch itself, it may still apply. Either way the answer says which.
[[ $change == "503 controller "*"did not answer within 5000 ms; nothing was changed"* ||
   $change == "503 controller "*"did not confirm the change within 5000 ms; it may still apply"* ]] ||
  fail "a change with the commit held: $change"
kill -CONT "$writer"
continued_ns=$(date +%s%N)

drained() { [[ $(ctl_api /controller) == *'"databaseFailing":false'*'"databasePendingWrites":0}'* ]]; }
wait_for "the writes after the session went on" 10 drained
written_ms=$(( ($(date +%s%N) - continued_ns) / 1000000 ))
out=$("$CLI" "-D$ctl" controller member "$nwid" "$b_address")
if [[ $change == *"nothing was changed"* ]]; then
  [[ $out == "200 controller member $b_address unauthorized "* ]] || fail "the change said to be refused applied: $out"
  out=$("$CLI" "-D$ctl" controller authorize "$nwid" "$b_address") || fail "authorize b after: $out"
  [[ $out == "200 controller authorize $b_address authorized - 10.79.0.2/24 "* ]] || fail "authorize b after: $out"
else
  [[ $out == "200 controller member $b_address authorized - 10.79.0.2/24 "* ]] || fail "the change that began was lost: $out"
fi
wait_for "b configured" 15 configured_with "$b" 10.79.0.2/24

# Everything acknowledged is in the database: a restarted controller has it.
stop_service "$ctl_pid"
start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID
wait_serving "$ctl" "$ctl_pid"
for m in "$a_address:10.79.0.1/24" "$b_address:10.79.0.2/24"; do
  out=$("$CLI" "-D$ctl" controller member "$nwid" "${m%%:*}") || fail "after the restart: $out"
  [[ $out == "200 controller member ${m%%:*} authorized - ${m#*:} "* ]] || fail "lost across the restart: $out"
done
for h in "$a" "$b"; do check_log_clean "$h.log"; done
check_log_clean "$ctl.log"

# The lease's session stops answering: the service cannot know it still
# holds the lease, so it stops within its validity (2.5 s), and its loop
# answers until then instead of hanging on the check.
lease=$(psql_value "SELECT pid FROM pg_locks WHERE locktype = 'advisory'")
[[ $lease =~ ^[0-9]+$ ]] || fail "the lease's session not found: $lease"
stopped+=("$lease")
kill -STOP "$lease"
lease_stopped_ns=$(date +%s%N)
# Until the lease could have run out the loop must answer; then it stops.
while (( $(date +%s%N) - lease_stopped_ns < 2000000000 )); do
  timeout 1 "$CLI" "-D$ctl" info >/dev/null 2>&1 || fail "/status stalled while the lease's session did not answer"
  sleep 0.1
done
while kill -0 "$ctl_pid" 2>/dev/null && (( $(date +%s%N) - lease_stopped_ns < 8000000000 )); do sleep 0.1; done
kill -0 "$ctl_pid" 2>/dev/null && fail "the service kept serving 8 s after its lease's session stopped answering"
stepped_ms=$(( ($(date +%s%N) - lease_stopped_ns) / 1000000 ))
wait "$ctl_pid" 2>/dev/null || true
grep -q "controller lease lost" "$ctl.log" || fail "the service ended without saying why: $(tail -3 "$ctl.log")"
kill -CONT "$lease"
note "commits held 8 s: $polls /status and GET /controller polls answered, a member configured, a change answered 503 ($([[ $change == *"nothing was changed"* ]] && echo "not begun, nothing changed" || echo "begun, applied after")); written $written_ms ms after the session went on; with the lease's session stopped the service stepped down in $stepped_ms ms"
note "ok"
