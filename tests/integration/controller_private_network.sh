#!/usr/bin/env bash
# A private network created on one service (the controller), joined by two
# others: refused until authorised, then configured with addresses from the
# pool and certificates from the controller; a revoked member is refused
# again. A sqlite3 shell holding the database's write lock stalls nothing.
# Then the controller is killed with -9 right after an acknowledged change
# and comes back with the change. A node whose controller database
# is garbage keeps running and says so.
source "$(dirname "$0")/common.bash"

root_port=$(random_port)
make_world "$RUN" "$root_port"
start_service "$RUN/root0" "$root_port"
ctl=$(new_home ctl)
a=$(new_home a)
b=$(new_home b)
start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID
start_service "$a" $((root_port + 2)); a_pid=$LAST_PID
start_service "$b" $((root_port + 3)); b_pid=$LAST_PID
for h in "$ctl:$ctl_pid" "$a:$a_pid" "$b:$b_pid"; do wait_serving "${h%%:*}" "${h##*:}"; done
for h in "$ctl" "$a" "$b"; do wait_online "$h"; done
a_address=$(address_of "$a")
b_address=$(address_of "$b")

out=$("$CLI" "-D$ctl" controller create name=it-net ipPools=10.77.0.0/24) || fail "create: $out"
nwid=$(awk '{print $4}' <<<"$out")
[[ $nwid == "$(address_of "$ctl")"?????? ]] || fail "network id $nwid does not start with the controller's address"

# net_field HOME FIELD : status ($6), or addresses ($9), of the network in listnetworks.
net_field() { "$CLI" "-D$1" listnetworks | awk -v n="$nwid" -v f="$2" '$3 == n {print $f}'; }
# wait_for WHAT SECONDS COMMAND... : polls until the command succeeds.
wait_for() {
  local what=$1 limit=$(( $(date +%s) + $2 )); shift 2
  until "$@"; do
    (( $(date +%s) < limit )) || fail "timed out waiting for $what"
    sleep 0.25
  done
}
# Where a member's port cannot come up (no private /tmp without root) its
# network reports PORT_ERROR, which hides ACCESS_DENIED and OK; the
# configuration shows in the member's addresses and stored file, a refusal
# in the controller's record of the request.
configured_with() { [[ $(net_field "$1" 9) == "$2" ]] && [[ $(net_field "$1" 6) =~ ^(OK|PORT_ERROR)$ ]]; }
asked_unauthorized() {
  "$CLI" "-D$ctl" controller member "$nwid" "$1" 2>/dev/null |
    grep -q "^200 controller member $1 unauthorized - - [1-9][0-9]* "
}
unconfigured() { [[ $(net_field "$1" 9) == - && $(stat -c %s "$1/networks.d/$nwid.conf") == 1 ]]; }

for h in "$a" "$b"; do "$CLI" "-D$h" join "$nwid" >/dev/null || fail "join"; done
wait_for "a's refused request recorded" 30 asked_unauthorized "$a_address"
wait_for "b's refused request recorded" 30 asked_unauthorized "$b_address"
unconfigured "$a" || fail "a configured without authorisation"

out=$("$CLI" "-D$ctl" controller authorize "$nwid" "$a_address") || fail "authorize a: $out"
[[ $out == "200 controller authorize $a_address authorized - 10.77.0.1/24 "* ]] || fail "authorize a: $out"
# The refresh makes a ask at once: well inside its 60 s request interval.
wait_for "a configured" 15 configured_with "$a" 10.77.0.1/24
unconfigured "$b" || fail "b configured without authorisation"
"$CLI" "-D$ctl" controller authorize "$nwid" "$b_address" >/dev/null || fail "authorize b"
wait_for "b configured" 15 configured_with "$b" 10.77.0.2/24
for h in "$a" "$b"; do
  grep -q '^com=1:' "$h/networks.d/$nwid.conf" || fail "no certificate in $h's configuration"
  grep -q "^n=it-net$" "$h/networks.d/$nwid.conf" || fail "no name in $h's configuration"
done

# Bytes between the two authorised members, through their ports (each
# service needs a /tmp of its own for its port: root only).
if ((PRIVATE_TMP)); then
  port_up() { [[ $(net_field "$1" 6) == OK ]]; }
  wait_for "a's port up" 20 port_up "$a"
  wait_for "b's port up" 20 port_up "$b"
  pipe=$BIN/tools/kvtool_StreamPipe
  stream_of() { grep -o 'bytes=[0-9]* sha512=[0-9a-f-]*' "$1" | head -1; }
  nsenter -t "$b_pid" -m -- "$pipe" recv "$nwid" 4100 --timeout 30 >"$RUN/b.recv" 2>&1 &
  recv_pid=$!
  wait_for "b listening" 10 grep -q '^listening' "$RUN/b.recv"
  nsenter -t "$a_pid" -m -- "$pipe" send "$nwid" 10.77.0.2 4100 1048576 --timeout 30 >"$RUN/a.send" 2>&1 ||
    fail "a to b: $(cat "$RUN/a.send")"
  wait "$recv_pid" || fail "b's receiver: $(cat "$RUN/b.recv")"
  [[ $(stream_of "$RUN/a.send") == "bytes=1048576 "* ]] || fail "a sent $(cat "$RUN/a.send")"
  [[ $(stream_of "$RUN/a.send") == "$(stream_of "$RUN/b.recv")" ]] || fail "a's bytes did not reach b whole"
else
  note "no private /tmp (not root): the stream between members is not tried"
fi

# A node that never asked is not authorised by a typo; the tool says how to
# mean it.
out=$("$CLI" "-D$ctl" controller authorize "$nwid" 0123456789 || true)
[[ $out == "404 controller "*"never asked"*$'\n'"404 controller (to authorise a member before its first request: controller authorize $nwid 0123456789 new)" ]] ||
  fail "a node that never asked was authorised: $out"
out=$("$CLI" "-D$ctl" controller authorize "$nwid" 0123456789 new) || fail "authorise ahead: $out"
[[ $out == "200 controller authorize 0123456789 authorized - 10.77.0.3/24 "* ]] || fail "authorise ahead: $out"
"$CLI" "-D$ctl" controller remove "$nwid" 0123456789 >/dev/null || fail "remove"

out=$("$CLI" "-D$ctl" controller assign "$nwid" "$b_address" 10.77.0.1/24 || true)
[[ $out == "409 controller "*"already assigned"* ]] || fail "a taken address was assigned again: $out"
out=$("$CLI" "-D$ctl" controller set "$nwid" multicastLimit=0 || true)
[[ $out == "400 controller "*multicastLimit* ]] || fail "an out-of-range value was taken: $out"

# With traffic flowing (b pings a's echo server over the network), b is
# revoked: b keeps its configuration and its last certificate and goes on
# sending, and a refuses its frames once the controller's refresh brings a
# the signed revocation. The cut-off is the last reply b got: its ping ends
# PING_WAIT seconds later, when a reply does not come.
if ((PRIVATE_TMP)); then
  PING_WAIT=3
  nsenter -t "$a_pid" -m -- "$pipe" echo "$nwid" 4101 --timeout 120 >"$RUN/a.echo" 2>&1 &
  echo_pid=$!
  PIDS+=("$echo_pid")
  wait_for "a's echo server" 10 grep -q '^listening' "$RUN/a.echo"
  nsenter -t "$b_pid" -m -- "$pipe" ping "$nwid" 10.77.0.1 4101 100000000 --timeout "$PING_WAIT" >"$RUN/b.ping" 2>&1 &
  ping_pid=$!
  PIDS+=("$ping_pid")
  sleep 1
  kill -0 "$ping_pid" 2>/dev/null || fail "b's ping to a did not run: $(cat "$RUN/b.ping")"
fi
revoked_ns=$(date +%s%N)
out=$("$CLI" "-D$ctl" controller revoke "$nwid" "$b_address") || fail "revoke b: $out"
[[ $out == "200 controller revoke $b_address unauthorized - 10.77.0.2/24 "* ]] || fail "revoke b: $out"
if ((PRIVATE_TMP)); then
  # Without the revocation list b would be taken for up to 190 s.
  for _ in $(seq 300); do kill -0 "$ping_pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$ping_pid" 2>/dev/null && fail "a still answers the revoked b 15 s after the revocation"
  ended_ns=$(date +%s%N)
  wait "$ping_pid" 2>/dev/null || true
  kill "$echo_pid" 2>/dev/null || true
  note "revoked member cut off $(( (ended_ns - revoked_ns) / 1000000 - PING_WAIT * 1000 )) ms after 'controller revoke' (traffic flowing; +-50 ms)"
fi

# ---- a sqlite3 shell holds the database's write lock for 10 s ----
# Members are answered from memory meanwhile (a rejoins and is configured
# while the lock is still held), the control API answers without delay,
# a change is refused with 503 and the reason, and once the lock goes the
# controller writes again by itself.
need curl
ctl_api() { curl -s --max-time 3 -H "X-KV1-Auth: $(token_of "$ctl")" "http://127.0.0.1:$(port_of "$ctl")$1"; }
sqlite3 "$ctl/controller.db" "BEGIN IMMEDIATE;" "UPDATE network SET name = name;" ".shell sleep 10" "COMMIT;" \
  >"$RUN/sqlite3.out" 2>&1 &
lock_pid=$!
PIDS+=("$lock_pid")
sleep 0.5
kill -0 "$lock_pid" || fail "the sqlite3 shell did not hold the lock: $(cat "$RUN/sqlite3.out")"
"$CLI" "-D$a" leave "$nwid" >/dev/null || fail "leave"
"$CLI" "-D$a" join "$nwid" >/dev/null || fail "join again"
out=$("$CLI" "-D$ctl" controller authorize "$nwid" "$b_address" || true)
[[ $out == "503 controller "*"locked"* ]] || fail "a change under the lock: $out"
out=$(ctl_api /controller)
[[ $out == *'"databaseFailing":true'*'"databaseLastError":"'*locked* ]] || fail "status under the lock: $out"
polls=0 configured_locked=0
while kill -0 "$lock_pid" 2>/dev/null && ((polls < 400)); do
  # A stalled control API would miss this generous limit (the lock lasts 10 s).
  timeout 3 "$CLI" "-D$ctl" info | grep -q '^200 info ' || fail "/status stalled or failed under the lock"
  if ((!configured_locked)) && configured_with "$a" 10.77.0.1/24 && kill -0 "$lock_pid" 2>/dev/null; then
    configured_locked=1
  fi
  polls=$((polls + 1))
  sleep 0.05
done
((configured_locked)) || fail "a was not configured again while the database was locked"
wait "$lock_pid" || fail "the sqlite3 shell failed: $(cat "$RUN/sqlite3.out")"
authorized_again() { "$CLI" "-D$ctl" controller authorize "$nwid" "$b_address" | grep -q '^200 controller authorize '; }
wait_for "changes accepted after the lock" 5 authorized_again
out=$(ctl_api /controller)
[[ $out == *'"databaseFailing":false'* && $out != *'"databaseFailures":0,'* ]] || fail "status after the lock: $out"
grep -q "WARNING: controller database refuses writes" "$ctl.log" || fail "the locked database went unreported"
"$CLI" "-D$ctl" controller revoke "$nwid" "$b_address" >/dev/null || fail "revoke b again"
note "under a 10 s write lock: $polls /status polls answered, a member configured, changes refused with 503"

# ---- a change is answered once committed: a request behind it on the same
# connection waits for that answer and sees the change; a client that goes
# before its answer leaves the change standing and the service serving ----
python3 - "$(port_of "$ctl")" "$(token_of "$ctl")" "$nwid" "$(dirname "$0")" <<'PY' || fail "changes over a raw connection"
import socket, sys, time
sys.path.insert(0, sys.argv[4])
from rawhttp import read_response
port, token, nwid = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def request(method, path, body=""):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KV1-Auth: %s\r\nContent-Length: %d\r\n\r\n%s"
            % (method, path, token, len(body), body)).encode()

def answer(s, buf):
    head, rest, n = read_response(s, buf)
    while len(rest) < n:
        rest += s.recv(65536)
    return head, rest[:n], rest[n:]

net = "/controller/network/" + nwid
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(request("POST", net, '{"name":"piped"}') + request("GET", net))
head, body, rest = answer(s, b"")
assert head.startswith(b"HTTP/1.1 200"), head
assert b'"name":"piped"' in body, body
head, body, rest = answer(s, rest)
assert head.startswith(b"HTTP/1.1 200"), head
assert b'"name":"piped"' in body, "the request behind the change did not see it: %r" % body
s.close()

s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(request("POST", net, '{"name":"left"}'))
s.close()
for _ in range(100):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request("GET", net))
    head, body, rest = answer(s, b"")
    s.close()
    assert head.startswith(b"HTTP/1.1 200"), head
    if b'"name":"left"' in body:
        break
    time.sleep(0.05)
else:
    raise SystemExit("the change of a client that left was not applied: %r" % body)
PY
kill -0 "$ctl_pid" || fail "the controller's service ended after a client left before its answer"

# ---- kill -9 right after an acknowledged change ----
out=$("$CLI" "-D$ctl" controller set "$nwid" name=renamed) || fail "rename: $out"
kill9_service "$ctl_pid"
start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID
wait_serving "$ctl" "$ctl_pid"
out=$("$CLI" "-D$ctl" controller show "$nwid") || fail "show after restart: $out"
[[ $out == "200 controller show $nwid renamed PRIVATE 2 1 "* ]] || fail "change lost after kill -9: $out"
"$CLI" "-D$ctl" -j controller members "$nwid" | grep -q "\"address\":\"$a_address\",\"authorized\":true" ||
  fail "a's authorisation lost after kill -9"
wait_online "$ctl"
wait_for "a renamed" 90 bash -c "grep -q '^n=renamed$' '$a/networks.d/$nwid.conf'"

# ---- a controller database that is not one: the node runs on without it ----
bad=$(new_home bad)
head -c 8192 /dev/urandom >"$bad/controller.db"
start_service "$bad" $((root_port + 4)); bad_pid=$LAST_PID
wait_serving "$bad" "$bad_pid"
out=$("$CLI" "-D$bad" controller list || true)
[[ $out == "503 controller "*"controller unavailable"* ]] || fail "a broken database answered: $out"
grep -q "network controller disabled" "$bad.log" || fail "the broken database went unreported"
kill -0 "$bad_pid" || fail "the service with a broken database ended"

for h in "$ctl" "$a" "$b"; do check_log_clean "$h.log"; done
note "ok"
