#!/usr/bin/env bash
# PostgreSQL restarted (pg_ctl restart on the test's own server) under a
# controller and its standby: every session ends, the controller lease with
# it. The active service takes the lease again or stops; the standby takes
# it or goes on standing by; at no moment do both serve. Afterwards the one
# serving holds what was acknowledged and a member renews with it. Then the
# server stays down past the lease's validity: the holder steps down, and the
# other service takes over once the server is back. Skipped (77) without
# PostgreSQL.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/controller_postgres.bash"
start_test_postgres
start_controller_network restart-net 10.80.0.0/24
standby=$(new_home standby)
use_test_postgres "$standby"
cp "$ctl/identity.secret" "$ctl/identity.public" "$standby/"
start_service "$standby" $((root_port + 4)); standby_pid=$LAST_PID
wait_for "the standby standing by" 15 grep -q "standing by" "$standby.log"

# The restarted server is pg_ctl's child, not this script's: stopped at exit.
trap 'st=$?; "${pg_as[@]}" "$pgbin/pg_ctl" -D "$PG_SOCKET_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  (exit $st); kv_cleanup' EXIT
restart_ns=$(date +%s%N)
"${pg_as[@]}" "$pgbin/pg_ctl" -D "$PG_SOCKET_DIR/data" -l "$PG_SOCKET_DIR/restarted.log" -w -m fast restart \
  >"$RUN/pg_ctl.out" 2>&1 || fail "pg_ctl restart: $(cat "$RUN/pg_ctl.out")"
restarted_ms=$(( ($(date +%s%N) - restart_ns) / 1000000 ))

serving() { timeout 0.3 "$CLI" "-D$1" info 2>/dev/null | grep -q '^200 info '; }
# 8 s: past the lease's validity and a taker's grace, so the outcome is settled.
rounds=0 both=0 active_seen=0 standby_seen=0
while (( $(date +%s%N) - restart_ns < 8000000000 )) && ((rounds < 400)); do
  s_active=0 s_standby=0
  kill -0 "$ctl_pid" 2>/dev/null && serving "$ctl" && s_active=1
  serving "$standby" && s_standby=1
  ((s_active && s_standby)) && both=$((both + 1))
  ((s_active)) && active_seen=$((active_seen + 1))
  ((s_standby)) && standby_seen=$((standby_seen + 1))
  rounds=$((rounds + 1))
  sleep 0.05
done
((both == 0)) || fail "both services served at once in $both of $rounds looks"
if kill -0 "$ctl_pid" 2>/dev/null; then
  grep -q "controller lease taken again" "$ctl.log" || fail "the active one neither took the lease again nor stopped"
  ((standby_seen == 0)) || fail "the standby served while the active one kept the lease"
  if grep -q "controller lease taken" "$standby.log"; then fail "the standby took the lease the active one kept"; fi
  serving_home=$ctl outcome="the active service took the lease again"
else
  wait "$ctl_pid" 2>/dev/null || true
  grep -q "controller lease lost" "$ctl.log" || fail "the active one ended without saying why: $(tail -3 "$ctl.log")"
  serving "$standby" || fail "neither service serves after the restart"
  serving_home=$standby outcome="the active service stopped and the standby took over"
fi

out=$("$CLI" "-D$serving_home" controller member "$nwid" "$a_address") || fail "a after the restart: $out"
[[ $out == "200 controller member $a_address authorized - 10.80.0.1/24 "* ]] || fail "a's authorisation lost: $out"
asked "$serving_home" "$b_address" || fail "b's request lost in the restart"
out=$("$CLI" "-D$serving_home" controller assign "$nwid" "$a_address" 10.80.0.9/24) || fail "assign a: $out"
wait_for "a renewing after the restart" 15 configured_with "$a" 10.80.0.9/24

# The server down for longer than a lease is valid: the service holding it
# steps down, and once the server is back the other one takes over.
if [[ $serving_home == "$ctl" ]]; then holder_pid=$ctl_pid other=$standby; else holder_pid=$standby_pid other=$ctl; fi
if [[ $other == "$ctl" ]]; then
  start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID  # the one that stopped stands by again
  wait_for "the stopped one standing by" 15 grep -q "standing by" "$ctl.log"
  other_pid=$ctl_pid
else
  other_pid=$standby_pid
fi
"${pg_as[@]}" "$pgbin/pg_ctl" -D "$PG_SOCKET_DIR/data" -w -m fast stop >"$RUN/pg_ctl.out" 2>&1 ||
  fail "pg_ctl stop: $(cat "$RUN/pg_ctl.out")"
down_ns=$(date +%s%N)
wait_for "the holder stepping down with the server away" 8 bash -c "! kill -0 $holder_pid 2>/dev/null"
stepped_ms=$(( ($(date +%s%N) - down_ns) / 1000000 ))
"${pg_as[@]}" "$pgbin/pg_ctl" -D "$PG_SOCKET_DIR/data" -l "$PG_SOCKET_DIR/restarted.log" -w \
  -o "-k '$PG_SOCKET_DIR' -c listen_addresses='' -c fsync=off" start >"$RUN/pg_ctl.out" 2>&1 ||
  fail "pg_ctl start: $(cat "$RUN/pg_ctl.out")"
back_ns=$(date +%s%N)
wait_for "the other service serving" 15 serving "$other"
took_ms=$(( ($(date +%s%N) - back_ns) / 1000000 ))
kill -0 "$other_pid" || fail "the other service ended"
out=$("$CLI" "-D$other" controller assign "$nwid" "$a_address" 10.80.0.10/24) || fail "assign a: $out"
wait_for "a renewing with the service that took over" 15 configured_with "$a" 10.80.0.10/24
for h in "$a" "$b"; do check_log_clean "$h.log"; done
note "server restarted in $restarted_ms ms: $outcome; $rounds looks, never both serving; a member renewed"
note "server down: the holder stepped down in $stepped_ms ms, the other served $took_ms ms after the server was back; a member renewed with it"
note "ok"
