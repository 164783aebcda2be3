#!/usr/bin/env bash
# The dashboard in the system's Chromium against real services on loopback:
# a root, a controller and two members, each home with the dashboard's
# files. The browser part is tests/browser/dashboard.mjs; screenshots are
# kept in the build directory (dashboard-shots/). Then /metrics of a member
# is read by Prometheus's own parser (promtool, where installed) and its
# counters are checked against the stream that went.
source "$(dirname "$0")/common.bash"

skip() { echo "$TEST_NAME: skipped: $*"; exit 77; }
chromium=${KV_CHROMIUM:-$(command -v chromium || true)}
[[ -n $chromium ]] || skip "no chromium (Debian package chromium)"
command -v npm >/dev/null && command -v node >/dev/null || skip "no node/npm"
# Members' ports need a /tmp each, which only root can give them.
((PRIVATE_TMP)) || skip "not root: members' ports cannot come up side by side"
need curl

# The test's own copy of its npm packages, in the build directory.
tools=$BIN/browser-tests
mkdir -p "$tools"
cp "$KV_SOURCE_DIR/tests/browser/package.json" "$KV_SOURCE_DIR/tests/browser/package-lock.json" \
  "$KV_SOURCE_DIR/tests/browser/dashboard.mjs" "$tools/"
(cd "$tools" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || fail "npm ci in $tools"
shots=$BIN/dashboard-shots
rm -rf "$shots"
mkdir -p "$shots"

root_port=$(random_port)
make_world "$RUN" "$root_port"
start_service "$RUN/root0" "$root_port"; root_pid=$LAST_PID
ctl=$(new_home ctl); a=$(new_home a); b=$(new_home b)
for h in "$ctl" "$a" "$b"; do cp -r "$KV_SOURCE_DIR/ui" "$h/ui"; done
start_service "$ctl" $((root_port + 1)); ctl_pid=$LAST_PID
start_service "$a" $((root_port + 2)); a_pid=$LAST_PID
start_service "$b" $((root_port + 3)); b_pid=$LAST_PID
wait_serving "$RUN/root0" "$root_pid"
for h in "$ctl:$ctl_pid" "$a:$a_pid" "$b:$b_pid"; do wait_serving "${h%%:*}" "${h##*:}"; done
for h in "$ctl" "$a" "$b"; do wait_online "$h"; done

url=$("$CLI" "-D$a" ui) || fail "kelvorin-cli ui: $url"
[[ $url == "http://127.0.0.1:$((root_port + 2))/#token=$(token_of "$a")" ]] || fail "ui printed $url"
# The root's home has no dashboard (and the build tree installs none).
out=$("$CLI" "-D$RUN/root0" ui 2>&1) && fail "ui answered for a home without a dashboard: $out"
[[ $out == *"has no dashboard"* ]] || fail "ui without a dashboard said: $out"

pipe=$BIN/tools/kvtool_StreamPipe
stream="nsenter -t $b_pid -m -- $pipe recv NWID 4100 --timeout 30 >$RUN/b.recv 2>&1 & r=\$!;
  for i in \$(seq 100); do grep -q '^listening' $RUN/b.recv && break; sleep 0.1; done;
  nsenter -t $a_pid -m -- $pipe send NWID 10.79.0.2 4100 1048576 --timeout 30 >$RUN/a.send 2>&1 || { cat $RUN/a.send; exit 1; };
  wait \$r"
json() { printf '"%s": "%s"' "$1" "$2"; }
export KV_DASH="{\"shots\": \"$shots\", \"streamCommand\": $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$stream"),
  \"pid\": {\"a\": $a_pid},
  \"port\": {\"ctl\": $((root_port + 1)), \"a\": $((root_port + 2)), \"b\": $((root_port + 3))},
  \"token\": {$(json ctl "$(token_of "$ctl")"), $(json a "$(token_of "$a")"), $(json b "$(token_of "$b")")},
  \"address\": {$(json root "$(address_of "$RUN/root0")"), $(json ctl "$(address_of "$ctl")"),
                $(json a "$(address_of "$a")"), $(json b "$(address_of "$b")")}}"
KV_CHROMIUM=$chromium NODE_PATH=$tools/node_modules node "$tools/dashboard.mjs" || fail "the browser test failed (screenshots in $shots)"

# The member's counters after a 1 MiB stream to b, read as a scraper would.
metrics=$(curl -sf -H "X-KV1-Auth: $(token_of "$a")" "http://127.0.0.1:$((root_port + 2))/metrics") || fail "GET /metrics"
if command -v promtool >/dev/null; then
  promtool check metrics <<<"$metrics" || fail "promtool refused /metrics"
else
  note "no promtool (Debian package prometheus): the format is checked by the unit tests only"
fi
value() { awk -v s="$1" '$1 == s {print $2}' <<<"$metrics"; }
b_address=$(address_of "$b")
sent=$(value "kelvorin_peer_bytes_sent_total{peer=\"$b_address\",role=\"LEAF\"}")
((${sent:-0} >= 1048576)) || fail "a counts ${sent:-no} bytes sent to b after a 1 MiB stream"
frames=$(grep -o 'kelvorin_network_bytes_sent_total{network="[0-9a-f]*"} [0-9]*' <<<"$metrics" | awk '{print $2}')
((${frames:-0} >= 1048576)) || fail "a's network counts ${frames:-no} bytes sent"
curl -s -o /dev/null -w '%{http_code}' -H "Host: rebound.invalid:$((root_port + 2))" \
  -H "X-KV1-Auth: $(token_of "$a")" "http://127.0.0.1:$((root_port + 2))/metrics" | grep -qx 403 ||
  fail "a foreign Host header was answered"

for h in "$ctl" "$a" "$b"; do check_log_clean "$h.log"; done
note "ok (screenshots in $shots)"
