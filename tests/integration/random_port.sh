#!/usr/bin/env bash
# -p0 picks a random port in 40000..65499, writes it to "kelvorin-one.port"
# and serves there; two such services get two ports. The built-in World is
# loopback-only, so no World file is needed.
source "$(dirname "$0")/common.bash"

one=$(new_home one)
two=$(new_home two)
start_service "$one" 0
p1=$LAST_PID
start_service "$two" 0
p2=$LAST_PID
wait_serving "$one" "$p1"
wait_serving "$two" "$p2"
port1=$(port_of "$one")
port2=$(port_of "$two")
for p in "$port1" "$port2"; do
  [[ $p =~ ^[0-9]+$ ]] && ((p >= 40000 && p <= 65499)) || fail "port $p out of range"
done
[[ $port1 != "$port2" ]] || fail "both services on $port1"
# The UDP socket is bound on the same port.
# (Read whole first: grep -q ending early would fail the pipeline with
# SIGPIPE in ss under pipefail.)
udp=$(ss -uln) tcp=$(ss -tln)
grep -qE "0\.0\.0\.0:$port1\b" <<<"$udp" || fail "no UDP socket on $port1"
grep -qE "127\.0\.0\.1:$port1\b" <<<"$tcp" || fail "no control listener on $port1"
# Restarted with -p0 again: a new random port, and the file follows it.
stop_service "$p1"
((STOP_STATUS == 0)) || fail "stop status $STOP_STATUS"
start_service "$one" 0
p1=$LAST_PID
wait_serving "$one" "$p1"
[[ $(port_of "$one") =~ ^[0-9]+$ ]] || fail "port file after restart"
# SIGINT and SIGQUIT stop as cleanly as SIGTERM.
for sig in INT QUIT; do
  if [[ $sig == INT ]]; then victim=$p1 home=$one; else victim=$p2 home=$two; fi
  kill -"$sig" "$victim"
  status=0
  wait "$victim" || status=$?
  ((status == 0)) || fail "SIG$sig: status $status"
  [[ ! -e $home/kelvorin-one.pid ]] || fail "SIG$sig: pid file left"
done
PIDS=()
check_log_clean "$one.log"
check_log_clean "$two.log"
note "passed"
