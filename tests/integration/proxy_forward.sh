#!/usr/bin/env bash
# Programs that are not run under the launcher reach the test network
# through "kelvorin-cli proxy" (SOCKS5) and "kelvorin-cli forward": curl
# fetching 32 MiB through the proxy (digest checked), by address and by a
# member's node address; a statically linked Go program; ssh through
# ProxyCommand with nc; a local python3 -m http.server published with
# forward and fetched from the other leaf under the launcher; a published service that is down; a local port
# that reaches a server on the network; and a proxy and a forward flooded
# with connections, which stay within their limits while the services go
# on answering.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
need curl python3 nc sha256sum
ports_setup
a_v4=${LEAF_V4[a]}
b_v4=${LEAF_V4[b]}
LIMIT_S=90

# run_on LEAF PROGRAM... : under the launcher beside LEAF.
run_on() {
  local leaf=$1; shift
  timeout -k 5 "$LIMIT_S" nsenter -t "${LEAF_PID[$leaf]}" -m -- "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"
}
serve_on() {
  local out=$1 leaf=$2; shift 2
  in_background "$out" "$leaf" timeout -k 5 "$LIMIT_S" "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

read -r proxy_port forward_port flood_port local_port _ < <(p=$(random_port); echo "$p $((p + 1)) $((p + 2)) $((p + 3))")

# curl on this host through the proxy beside a, Python's server on b.
mkdir -p "$RUN/www"
head -c $((32 << 20)) /dev/urandom >"$RUN/www/blob"
serve_on "$RUN/http-b.log" b python3 -m http.server 8080 --bind "$b_v4" --directory "$RUN/www"
front_end "$RUN/proxy.out" a proxy "$NWID" "127.0.0.1:$proxy_port" --max-connections 32
proxy_helper=$LAST_HELPER
proxy_pid=$(child_of "$LAST_HELPER")
fetch() { curl -sS --max-time 60 -x "socks5h://127.0.0.1:$proxy_port" -o "$RUN/fetched" "$1" 2>>"$RUN/curl.log"; }
retry 20 fetch "http://$b_v4:8080/blob" || fail "curl through the proxy: $(tail -3 "$RUN/curl.log"); $(cat "$RUN/proxy.out")"
check "curl's copy through the proxy has the server's digest" [ "$(digest "$RUN/fetched")" == "$(digest "$RUN/www/blob")" ]
note "curl fetched 32 MiB through the proxy from $b_v4:8080, digest matches"
b_node=$(address_of "${LEAF_HOME[b]}")
rm -f "$RUN/fetched"
fetch "http://$b_node.kelvorin:8080/blob" || fail "curl by node address: $(tail -3 "$RUN/curl.log")"
check "a member's node address names it" [ "$(digest "$RUN/fetched")" == "$(digest "$RUN/www/blob")" ]
status=0
curl -sS --max-time 20 -x "socks5h://127.0.0.1:$proxy_port" -o /dev/null "http://192.168.77.7/" 2>"$RUN/outside.log" ||
  status=$?
check "a destination outside the network is refused at once, not timed out" [ "$status" != 0 ] && [ "$status" != 28 ]
check "the proxy says why" grep -q "outside the network" "$RUN/proxy.out"

# A statically linked Go program (out of the launcher's reach) fetching
# through the proxy, which net/http takes from HTTP_PROXY.
if command -v go >/dev/null; then
  mkdir -p "$RUN/go"
  cat >"$RUN/go/fetch.go" <<'GO'
package main

import (
	"crypto/sha256"
	"fmt"
	"io"
	"net/http"
	"os"
)

func main() {
	resp, err := http.Get(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "fetch:", err)
		os.Exit(1)
	}
	defer resp.Body.Close()
	h := sha256.New()
	if _, err := io.Copy(h, resp.Body); err != nil || resp.StatusCode != 200 {
		fmt.Fprintln(os.Stderr, "fetch:", resp.Status, err)
		os.Exit(1)
	}
	fmt.Printf("%x\n", h.Sum(nil))
}
GO
  (cd "$RUN/go" && GOCACHE=$RUN/go/cache GOPATH=$RUN/go/path GOPROXY=off CGO_ENABLED=0 go build -o fetch fetch.go) \
    >"$RUN/go.log" 2>&1 || fail "go build: $(tail -5 "$RUN/go.log")"
  out=$(HTTP_PROXY="socks5://127.0.0.1:$proxy_port" timeout 60 "$RUN/go/fetch" "http://$b_v4:8080/blob" 2>>"$RUN/go.log") ||
    fail "the Go program through the proxy: $(tail -3 "$RUN/go.log")"
  check "the Go program's copy has the server's digest" [ "$out" == "$(digest "$RUN/www/blob")" ]
  note "a statically linked Go program fetched 32 MiB through the proxy (HTTP_PROXY=socks5://...), digest matches"
else
  note "Go program through the proxy skipped: needs go (golang-go)"
fi

# ssh through the proxy, to an sshd of the test's own under the launcher on b.
if command -v sshd >/dev/null && command -v ssh >/dev/null && nc -h 2>&1 | grep -q -- '-X'; then
  sshdir=$RUN/ssh
  ssh_test_sshd "$sshdir" "$b_v4"
  serve_on "$RUN/sshd.log" b "$(command -v sshd)" -D -e -f "$sshdir/sshd_config"
  sshd_pid=$LAST_HELPER
  remote() {
    timeout -k 5 30 ssh -i "$sshdir/user" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
      -o BatchMode=yes -o ConnectTimeout=10 -o LogLevel=ERROR \
      -o "ProxyCommand=nc -X 5 -x 127.0.0.1:$proxy_port %h %p" -p 2222 "$(id -un)@$b_v4" "$@" 2>>"$RUN/ssh.log"
  }
  out=$(retry 20 remote echo hello-through-the-proxy) || fail "ssh: $(tail -5 "$RUN/ssh.log"); sshd: $(tail -5 "$RUN/sshd.log")"
  check "ssh through the proxy ran the command" [ "$out" == "hello-through-the-proxy" ]
  kill -TERM "$sshd_pid" 2>/dev/null || true
  note "ssh with ProxyCommand through the proxy ran a command"
else
  note "ssh through the proxy skipped: needs sshd, ssh and an nc with -X (netcat-openbsd)"
fi

# A local python3 -m http.server beside a, published on the network, fetched
# from b under the launcher.
mkdir -p "$RUN/local-www"
head -c $((8 << 20)) /dev/urandom >"$RUN/local-www/page"
in_background "$RUN/http-a.log" a timeout -k 5 "$LIMIT_S" python3 -m http.server "$local_port" --bind 127.0.0.1 \
  --directory "$RUN/local-www"
down_port=$(random_port)
front_end "$RUN/forward.out" a forward "$NWID" publish 8081 "127.0.0.1:$local_port" publish 8082 "127.0.0.1:$down_port" \
  reach "$b_v4:8080" "127.0.0.1:$forward_port" --max-connections 32
forward_helper=$LAST_HELPER
forward_pid=$(child_of "$LAST_HELPER")
get_from_b() { run_on b curl -sS --max-time 30 -o "$RUN/published" "http://$a_v4:8081/page" 2>>"$RUN/curl.log"; }
retry 20 get_from_b || fail "curl from b: $(tail -3 "$RUN/curl.log"); $(cat "$RUN/forward.out")"
check "the published service's page arrives whole at b" [ "$(digest "$RUN/published")" == "$(digest "$RUN/local-www/page")" ]
note "python3 -m http.server on a's loopback, published on $a_v4:8081, fetched from b: digest matches"

# The service published on 8082 is down: b's request ends at once with no
# answer (curl: empty reply), the forward says so and goes on serving.
status=0
run_on b curl -sS --max-time 20 -o /dev/null "http://$a_v4:8082/" 2>"$RUN/down.log" || status=$?
check "a request to a service that is down ends without an answer, not a timeout ($status)" [ "$status" == 52 ]
check "the forward says the local service refused" grep -q "127.0.0.1:$down_port refused a connection" "$RUN/forward.out"
retry 5 get_from_b || fail "the forward stopped serving after a refusal"

# A local port reaching b's server on the network.
curl -sS --max-time 60 -o "$RUN/reached" "http://127.0.0.1:$forward_port/blob" 2>>"$RUN/curl.log" ||
  fail "curl through the local port: $(tail -3 "$RUN/curl.log")"
check "the local port reaches b's server" [ "$(digest "$RUN/reached")" == "$(digest "$RUN/www/blob")" ]

# Floods: 400 connections at once to the proxy and to the forward's local
# port, 150 from b to the published port, each held open for 3 s. Each front end holds no more than its limit
# (32) in descriptors and little memory, and serves again once they go.
cat >"$RUN/flood.py" <<'PY'
import socket, sys, time
host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held, failed = [], 0
for _ in range(count):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((host, port))
        s.send(b"\x05\x01\x00")  # a greeting for the proxy, bytes for the forward
        held.append(s)
    except OSError:
        failed += 1
time.sleep(3)
print("held", len(held), "failed", failed)
PY
# The forward's published port is flooded from b, through the ports.
for target in "proxy 127.0.0.1 $proxy_port $proxy_pid 400" "forward 127.0.0.1 $forward_port $forward_pid 400" \
    "published-port $a_v4 8081 $forward_pid 150"; do
  read -r what host port pid count <<<"$target"
  fds0=$(open_fds "$pid")
  if [[ $what == published-port ]]; then
    run_on b python3 "$RUN/flood.py" "$host" "$port" "$count" >"$RUN/flood-$what.out" 2>&1 &
  else
    python3 "$RUN/flood.py" "$host" "$port" "$count" >"$RUN/flood-$what.out" 2>&1 &
  fi
  flood=$!
  HELPERS+=("$flood")
  max_fds=0 max_rss=0
  for _ in $(seq 25); do
    f=$(open_fds "$pid"); r=$(rss_kib "$pid")
    ((f > max_fds)) && max_fds=$f
    ((r > max_rss)) && max_rss=$r
    sleep 0.1
  done
  wait "$flood" || fail "flood of the $what: $(cat "$RUN/flood-$what.out")"
  # Each connection holds at most three descriptors (client, network end,
  # its RPC connection).
  check "the $what held at most its limit under the flood ($max_fds descriptors, $fds0 before)" \
    [ "$max_fds" -le $((fds0 + 3 * 32 + 4)) ]
  check "the $what's memory stayed small under the flood (${max_rss} KiB)" [ "$max_rss" -lt 65536 ]
  note "$what flooded with $count connections ($(cat "$RUN/flood-$what.out")): at most $max_fds descriptors ($fds0 before), ${max_rss} KiB resident"
done
for leaf in a b; do [[ $("$CLI" "-D${LEAF_HOME[$leaf]}" info) == "200 info "* ]] || fail "leaf $leaf stopped answering"; done
rm -f "$RUN/fetched"
retry 20 fetch "http://$b_v4:8080/blob" || fail "the proxy does not serve after the flood: $(tail -3 "$RUN/curl.log")"
check "the proxy serves whole files after the flood" [ "$(digest "$RUN/fetched")" == "$(digest "$RUN/www/blob")" ]
retry 20 get_from_b || fail "the forward does not serve after the flood"
check "the proxy reported the refusals" grep -q "refused: already 32 open" "$RUN/proxy.out"

# Usage errors and a network that is not joined.
status=0; "$CLI" "-D${LEAF_HOME[a]}" forward "$NWID" publish 0 80 2>"$RUN/usage.log" || status=$?
check "a bad rule is a usage error" [ "$status" == 2 ] && grep -q "is not a port" "$RUN/usage.log"
status=0; beside a "$CLI" "-D${LEAF_HOME[a]}" proxy 8056c2e21c0000ac 2>"$RUN/usage.log" || status=$?
check "a network not joined is refused" [ "$status" == 1 ] && grep -q "is not joined" "$RUN/usage.log"
status=0; beside a "$CLI" "-D${LEAF_HOME[a]}" proxy "$NWID" 0.0.0.0:1 2>"$RUN/usage.log" || status=$?
check "a proxy outside loopback without users is refused" [ "$status" == 2 ] && grep -q "needs --users" "$RUN/usage.log"

# SIGTERM ends both, with status 0.
kill -TERM "$proxy_pid" "$forward_pid"
status=0; wait "$proxy_helper" || status=$?
check "the proxy ends on SIGTERM with status 0 ($status)" [ "$status" == 0 ]
status=0; wait "$forward_helper" || status=$?
check "the forward ends on SIGTERM with status 0 ($status)" [ "$status" == 0 ]

ports_check_services
note "ok"
