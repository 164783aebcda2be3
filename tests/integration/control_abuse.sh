#!/usr/bin/env bash
# Hostile local clients of the control API against a live service: slow
# senders are cut off, an idle flood does not lock a real client out,
# bodies are refused before they are sent, a link out of "ui" serves
# nothing; and on a full file system a join is refused, not lost.
source "$(dirname "$0")/common.bash"
need python3

port=$(random_port)
home=$(new_home leaf)
mkdir -p "$home/ui"
printf 'page' >"$home/ui/page.html"
ln -s ../identity.secret "$home/ui/id.txt"
start_service "$home" "$port"
pid=$LAST_PID
wait_serving "$home" "$pid"
token=$(token_of "$home")

python3 - "$port" "$token" "$(dirname "$0")" <<'PYEOF'
import socket, sys, time
sys.path.insert(0, sys.argv[3])
from rawhttp import read_response
port, token = int(sys.argv[1]), sys.argv[2]

def connect():
    return socket.create_connection(("127.0.0.1", port), timeout=10)

def response(s):
    head, rest, length = read_response(s)
    while len(rest) < length:
        rest += s.recv(65536)
    return head, rest

def get(path, auth=True):
    s = connect()
    extra = "X-KV1-Auth: %s\r\n" % token if auth else ""
    s.sendall(("GET %s HTTP/1.1\r\n%sConnection: close\r\n\r\n" % (path, extra)).encode())
    head, body = response(s)
    s.close()
    return head, body

def closed_within(s, seconds):
    """True once the service ends the connection, within the deadline."""
    deadline = time.time() + seconds
    s.settimeout(0.5)
    while time.time() < deadline:
        try:
            if s.recv(4096) == b"":
                return True
        except socket.timeout:
            pass
        except ConnectionResetError:
            return True
    return False

# A link out of "ui" serves nothing, with or without the token.
head, body = get("/id.txt", auth=False)
assert head.startswith(b"HTTP/1.1 404"), head
assert b"identity" not in body and b":0:" not in body, body
head, body = get("/page.html", auth=False)
assert body == b"page", body

# Slow headers: one byte a second never completes a request in time.
slow = connect()
slow.sendall(b"GET /status HTTP/1.1\r\n")
deadline = time.time() + 15
ended = False
while time.time() < deadline and not ended:
    try:
        slow.sendall(b"X")
    except (BrokenPipeError, ConnectionResetError):
        ended = True
        break
    ended = closed_within(slow, 1)
assert ended, "a trickle of header bytes kept the connection open"
slow.close()

# An idle flood larger than the cap: a real client is still served.
flood = [connect() for _ in range(400)]
head, body = get("/status")
assert head.startswith(b"HTTP/1.1 200"), head
for s in flood:
    s.close()

# Large bodies are refused from the headers, before they are sent: without
# the token, and with it on a route that takes none or a smaller one.
parallel = []
for i in range(32):
    s = connect()
    s.sendall(b"POST /network/8056c2e21c000001 HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n")
    parallel.append(s)
for s in parallel:
    head, body = response(s)
    assert head.startswith(b"HTTP/1.1 401"), head
    assert body.startswith(b'{"error": '), body
    s.close()
for path, method in (("/status", "PUT"), ("/network/8056c2e21c000001", "POST")):
    s = connect()
    s.sendall(("%s %s HTTP/1.1\r\nX-KV1-Auth: %s\r\nContent-Length: 100000000\r\n\r\n"
               % (method, path, token)).encode())
    head, body = response(s)
    assert head.startswith(b"HTTP/1.1 413"), head
    s.close()

head, body = get("/network")
assert b"8056c2e21c000001" not in body, body
print("abuse checks passed")
PYEOF

expect_status() { [[ $("$CLI" "-D$home" info 2>/dev/null) == "200 info "* ]] || fail "service stopped answering"; }
expect_status
stop_service "$pid"
((STOP_STATUS == 0)) || fail "stop status $STOP_STATUS"
check_log_clean "$home.log"

# ---- a full file system, in a mount namespace of its own ----
if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null || ! command -v nsenter >/dev/null ||
  ! unshare -m --propagation private sh -c "mount -t tmpfs -o size=64k tmpfs '$RUN'" 2>/dev/null; then
  note "no mount namespace with a tmpfs here: full file system check skipped"
  note "passed"
  exit 0
fi
full=$RUN/full
mkdir -p "$full"
fport=$(random_port)
unshare -m --propagation private sh -c 'mount -t tmpfs -o size=4m tmpfs "$1" && exec "$2" -U "-p$3" "$1"' \
  sh "$full" "$EXE" "$fport" >>"$RUN/full.log" 2>&1 &
fpid=$!
PIDS+=("$fpid")
inside() { nsenter -t "$fpid" -m -- "$@"; }
limit=$(( $(date +%s) + 20 ))
until [[ $(inside "$CLI" "-D$full" info 2>/dev/null) == "200 info "* ]]; do
  kill -0 "$fpid" 2>/dev/null || fail "service on tmpfs ended early: $(tail -3 "$RUN/full.log")"
  (( $(date +%s) < limit )) || fail "service on tmpfs did not answer"
  sleep 0.1
done
inside sh -c "cat /dev/zero >'$full/filler' 2>/dev/null" || true
answer=$(inside "$CLI" "-D$full" join 8056c2e21c000001 2>&1 || true)
[[ $answer == "500 join "*"No space left on device"* ]] || fail "join on a full disk answered: $answer"
listed=$(inside "$CLI" "-D$full" listnetworks 2>&1 || true)
[[ $listed != *8056c2e21c000001* ]] || fail "a join that was not stored is still listed: $listed"
inside test ! -e "$full/networks.d/8056c2e21c000001.conf" || fail "half a join left on disk"
grep -q "kelvorin-one: error: unable to write networks.d/8056c2e21c000001.conf: No space left on device" "$RUN/full.log" ||
  fail "the failed write was not logged: $(tail -3 "$RUN/full.log")"
# Room again: the same join is kept.
inside rm -f "$full/filler"
answer=$(inside "$CLI" "-D$full" join 8056c2e21c000001 2>&1 || true)
[[ $answer == "200 join "* ]] || fail "join with room answered: $answer"
inside test -e "$full/networks.d/8056c2e21c000001.conf" || fail "join not stored"
stop_service "$fpid"
((STOP_STATUS == 0)) || fail "stop status $STOP_STATUS on tmpfs"
note "passed"
