#!/usr/bin/env bash
# Start-up failures end at once with a message on stderr and a non-zero
# status: a port in use, a home that cannot be created, a home that cannot
# be written.
source "$(dirname "$0")/common.bash"
need python3 setpriv

root_port=$(random_port)
make_world "$RUN" "$root_port"
port=$((root_port + 1))
first=$(new_home first)
start_service "$first" "$port"
pid=$LAST_PID
wait_serving "$first" "$pid"

# Same port: UDP and the control port are taken.
second=$(new_home second)
status=0
timeout 20 "$EXE" -U "-p$port" "$second" >"$RUN/second.out" 2>&1 || status=$?
((status == 1)) || fail "port in use: status $status"
grep -qx "$EXE: fatal error: cannot bind to port" "$RUN/second.out" || fail "port in use: $(cat "$RUN/second.out")"
[[ ! -e $second/kelvorin-one.pid ]] || fail "pid file left behind"
[[ ! -e $second/identity.secret ]] || fail "an identity was made though nothing could bind"

# Only the control port taken (UDP free): still refused, no retry on a given port.
python3 - "$port" "$first" <<'PY' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]) + 1)); s.listen(1)
open(sys.argv[2] + "/../tcp-held", "w").close()
time.sleep(15)
PY
holder=$!
PIDS+=("$holder")
for _ in $(seq 100); do [[ -e $RUN/tcp-held ]] && break; sleep 0.05; done
status=0
timeout 20 "$EXE" -U "-p$((port + 1))" "$second" >"$RUN/third.out" 2>&1 || status=$?
((status == 1)) && grep -q "cannot bind to port" "$RUN/third.out" || fail "control port in use: $status $(cat "$RUN/third.out")"
kill "$holder" 2>/dev/null || true

# A home below a regular file cannot be created.
: >"$RUN/plain"
status=0
timeout 20 "$EXE" -U "-p$port" "$RUN/plain/home" >"$RUN/plain.out" 2>&1 || status=$?
((status != 0)) && grep -q "home path does not exist, and could not create" "$RUN/plain.out" ||
  fail "home below a file: $status $(cat "$RUN/plain.out")"

# A home that exists but cannot be written: run as an unprivileged user so
# the permission bits count.
ro=$RUN/readonly
mkdir -p "$ro"
cp "$RUN/world" "$ro/world"
chmod 0555 "$ro"
chmod 0755 "$RUN"
status=0
if [[ $(id -u) == 0 ]]; then
  timeout 20 setpriv --reuid=65534 --regid=65534 --clear-groups "$EXE" -U "-p$((port + 2))" "$ro" \
    >"$RUN/ro.out" 2>&1 || status=$?
else
  timeout 20 "$EXE" -U "-p$((port + 2))" "$ro" >"$RUN/ro.out" 2>&1 || status=$?
fi
if ((status == 126 || status == 127)); then
  note "could not start as an unprivileged user; unwritable home not checked"
else
  ((status == 1)) || fail "unwritable home: status $status: $(cat "$RUN/ro.out")"
  grep -q "fatal error: authtoken.secret could not be written" "$RUN/ro.out" || fail "unwritable home: $(cat "$RUN/ro.out")"
fi
chmod 0755 "$ro"

# The first service was not disturbed.
"$CLI" "-D$first" info >/dev/null || fail "first service stopped answering"
stop_service "$pid"
((STOP_STATUS == 0)) || fail "stop status $STOP_STATUS"
check_log_clean "$first.log"
note "passed"
