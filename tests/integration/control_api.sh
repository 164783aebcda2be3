#!/usr/bin/env bash
# The control API over real HTTP against a live service: every route and
# status rule, the token in header or parameter, the source check, static
# files, and the connection handling (keep-alive, two requests in one read,
# Connection: close, HEAD, bodies refused from the headers).
source "$(dirname "$0")/common.bash"
need curl python3

root_port=$(random_port)
port=$((root_port + 1))
make_world "$RUN" "$root_port"
start_service "$RUN/root0" "$root_port"
home=$(new_home leaf)
mkdir -p "$home/ui"
printf '<html>kv</html>' >"$home/ui/index.html"
printf 'body{}' >"$home/ui/site.css"
printf 'outside' >"$home/secret.txt"
start_service "$home" "$port"
pid=$LAST_PID
wait_serving "$home" "$pid"
token=$(token_of "$home")
root_address=$(address_of "$RUN/root0")
base=http://127.0.0.1:$port

# req METHOD PATH [curl args...]: prints the status; body in $RUN/body,
# headers in $RUN/headers.
req() {
  local method=$1 path=$2; shift 2
  curl -s -o "$RUN/body" -D "$RUN/headers" -w '%{http_code}' -X "$method" --max-time 10 "$@" "$base$path"
}
auth=(-H "X-KV1-Auth: $token")
expect() {  # expect STATUS METHOD PATH [curl args...]
  local want=$1; shift
  local got
  got=$(req "$@")
  [[ $got == "$want" ]] || fail "$* gave $got, wanted $want: $(head -c 200 "$RUN/body")"
}
body_is() { [[ $(cat "$RUN/body") == "$1" ]] || fail "body was [$(head -c 300 "$RUN/body")], wanted [$1]"; }
header_has() { grep -qi "^$1" "$RUN/headers" || fail "no header line '$1' in: $(cat "$RUN/headers")"; }

nwid=8056c2e21c000001
# ---- routes and statuses ----
expect 401 GET /status
body_is '{"error": "a valid auth token is required"}'
header_has "Content-Type: application/json"
expect 200 GET /status "${auth[@]}"
header_has "Content-Type: application/json"
header_has "Cache-Control: no-cache"
header_has "Pragma: no-cache"
grep -q '"address": "'"$(address_of "$home")"'"' "$RUN/body" || fail "status without the address"
expect 200 GET "/status?auth=$token"
expect 200 GET "/status?auth=$token" -H "X-KV1-Auth: wrong"
expect 200 GET /status -H "x-kv1-AUTH: $token"
expect 401 GET "/status?auth=${token}x"
expect 200 GET /status/extra "${auth[@]}"
expect 200 GET /config "${auth[@]}"; body_is "{}"
expect 200 GET /network "${auth[@]}"; [[ $(cat "$RUN/body") == $'[\n\n]' ]] || fail "empty list: $(cat "$RUN/body" | od -c | head)"
expect 404 GET "/network/$nwid" "${auth[@]}"
expect 200 POST "/network/$nwid" "${auth[@]}"
grep -q '"status": "' "$RUN/body" || fail "join answer without a status"
grep -q '"nwid": "'$nwid'"' "$RUN/body" || fail "join answer without the id"
expect 200 GET "/network/$nwid" "${auth[@]}"
[[ $(head -c 1 "$RUN/body") == "{" ]] || fail "single network object is indented"
expect 200 PUT "/network/$nwid" "${auth[@]}"
expect 404 GET "/network/$nwid/x" "${auth[@]}"
expect 404 POST /network "${auth[@]}"
expect 401 POST "/network/$nwid"
expect 401 DELETE "/network/$nwid"
expect 200 GET /peer "${auth[@]}"
grep -q '"address": "'"$root_address"'"' "$RUN/body" || fail "root missing from the peers"
expect 200 GET "/peer/$root_address" "${auth[@]}"
grep -q '"role": "ROOT"' "$RUN/body" || fail "root without its role"
expect 404 GET /peer/0000000001 "${auth[@]}"
expect 200 GET /newIdentity "${auth[@]}"
header_has "Content-Type: text/plain"
"$BIN/kelvorin-idtool" validate "$RUN/body" >/dev/null 2>&1 || fail "new identity does not validate: $(cat "$RUN/body")"
expect 404 GET /nothing "${auth[@]}"
expect 200 GET "/status?auth=$token&jsonp=cb"
header_has "Content-Type: application/javascript"
[[ $(head -c 4 "$RUN/body") == "cb({" && $(tail -c 2 "$RUN/body") == ");" ]] || fail "jsonp body: $(head -c 50 "$RUN/body")"
expect 400 OPTIONS /status "${auth[@]}"; body_is "Method not supported."
expect 200 DELETE "/network/$nwid" "${auth[@]}"; body_is "true"
expect 404 DELETE "/network/$nwid" "${auth[@]}"
[[ ! -e $home/networks.d/$nwid.conf ]] || fail "left network kept its configuration file"

# ---- static files, no token needed, never outside "ui" ----
expect 200 GET /; body_is "<html>kv</html>"; header_has "Content-Type: text/html"
expect 200 GET /site.css; header_has "Content-Type: text/css"
expect 404 GET /missing.html
expect 401 GET /../secret.txt --path-as-is
expect 401 GET /ui/../secret.txt --path-as-is
expect 404 GET /..%2fsecret.txt --path-as-is

# ---- source check: loopback only, the token does not help ----
if curl -s -o /dev/null --interface 127.0.0.2 --max-time 5 "$base/" 2>/dev/null; then
  expect 403 GET /status "${auth[@]}" --interface 127.0.0.2
  body_is '{"error": "only loopback clients are served"}'
  expect 403 GET / --interface 127.0.0.2
else
  note "127.0.0.2 not usable as a source here; source check left to the unit tests"
fi
# IPv6 loopback listener, when the host has ::1.
if curl -s -o /dev/null --max-time 5 "http://[::1]:$port/" 2>/dev/null; then
  [[ $(curl -s -o /dev/null -w '%{http_code}' "${auth[@]}" "http://[::1]:$port/status") == 200 ]] || fail "::1 listener"
fi

# ---- connection handling, with a raw client ----
python3 - "$port" "$token" "$(dirname "$0")" <<'EOF'
import socket, sys, time
sys.path.insert(0, sys.argv[3])
from rawhttp import read_response, closed
port, token = int(sys.argv[1]), sys.argv[2]

def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s

def request(path, method="GET", extra=""):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-KV1-Auth: %s\r\n%s\r\n" % (method, path, token, extra)).encode()

# Keep-alive: two requests one after the other on one connection.
s = connect()
for path in ("/status", "/config"):
    s.sendall(request(path))
    head, rest, n = read_response(s)
    assert head.startswith(b"HTTP/1.1 200 OK"), head
    while len(rest) < n:
        rest += s.recv(65536)
    assert b"Connection: close" not in head, head
assert rest == b"{}", rest
s.close()

# Two requests in one read: both answered, in order, nothing torn.
s = connect()
s.sendall(request("/config") + request("/nothing"))
head1, rest, n1 = read_response(s)
while len(rest) < n1:
    rest += s.recv(65536)
assert head1.startswith(b"HTTP/1.1 200"), head1
head2, rest2, n2 = read_response(s, rest[n1:])
assert head2.startswith(b"HTTP/1.1 404"), head2
s.close()

# Connection: close is echoed and the server closes after the answer.
s = connect()
s.sendall(request("/config", extra="Connection: close\r\n"))
head, rest, n = read_response(s)
assert b"\r\nConnection: close" in head, head
assert closed(s), "connection left open after Connection: close"
s.close()

# HEAD: 400 with the length of the body that is not sent.
s = connect()
s.sendall(request("/status", method="HEAD") + request("/config"))
head, rest, n = read_response(s)
assert head.startswith(b"HTTP/1.1 400 Bad Request"), head
assert b"Content-Length: 21" in head, head
# The next bytes are the next response, not a body.
assert rest == b"" or rest.startswith(b"HTTP/1.1 200"), rest[:40]
head, rest, n = read_response(s, rest)
assert head.startswith(b"HTTP/1.1 200"), head
s.close()

# A parse error ends the connection without an answer.
s = connect()
s.sendall(b"GARBAGE\x01\x02 / HTTP/1.1\r\n\r\n")
assert closed(s), "bad request left the connection open"
s.close()

# A body larger than the route takes is refused from the headers alone,
# before a byte of it is sent, and the connection closed.
s = connect()
limit = 64 * 1024 * 1024
s.sendall(("POST /network/8056c2e21c000009 HTTP/1.1\r\nX-KV1-Auth: %s\r\nContent-Length: %d\r\n\r\n"
           % (token, limit + 1)).encode())
head, rest, n = read_response(s)
assert head.startswith(b"HTTP/1.1 413"), head
while len(rest) < n:
    rest += s.recv(65536)
assert closed(s, wait=10), "refused request left the connection open"
s.close()

# Without the token, a large body is refused the same way, unread.
s = connect()
s.sendall(b"POST /network/8056c2e21c000009 HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n")
head, rest, n = read_response(s)
assert head.startswith(b"HTTP/1.1 401"), head
s.close()

# A route that takes no body refuses one before it is sent; a join's
# small settings body is taken.
s = connect()
s.sendall(request("/config", method="PUT", extra="Content-Length: %d\r\n" % (8 * 1024 * 1024)))
head, rest, n = read_response(s)
assert head.startswith(b"HTTP/1.1 413"), head
assert b"Connection: close" in head, head
s.close()
s = connect()
s.sendall(request("/network/8056c2e21c00000a", method="POST", extra="Content-Length: 2\r\n") + b"{}")
head, rest, n = read_response(s)
assert head.startswith(b"HTTP/1.1 200"), head
s.close()
print("raw client checks passed")
EOF

# The service survived all of it and did not join the oversized request's network.
expect 200 GET /status "${auth[@]}"
expect 404 GET /network/8056c2e21c000009 "${auth[@]}"
expect 200 DELETE /network/8056c2e21c00000a "${auth[@]}"
stop_service "$pid"
((STOP_STATUS == 0)) || fail "stop status $STOP_STATUS"
check_log_clean "$home.log"
note "passed"
