#!/usr/bin/env bash
# The query tool against a live service and against a stopped one.
source "$(dirname "$0")/common.bash"

root_port=$(random_port)
make_world "$RUN" "$root_port"
start_service "$RUN/root0" "$root_port"
root_pid=$LAST_PID
home=$(new_home leaf)
cp -r "$KV_SOURCE_DIR/ui" "$home/ui"
start_service "$home" $((root_port + 1))
pid=$LAST_PID
wait_serving "$RUN/root0" "$root_pid"
wait_serving "$home" "$pid"
root_address=$(address_of "$RUN/root0")
nwid=8056c2e21c0000aa

out=$("$CLI" "-D$home" info) || fail "info status"
[[ $out =~ ^200\ info\ [0-9a-f]{10}\ (ONLINE|OFFLINE)\ 1\.1\.0$ ]] || fail "info line: $out"
out=$("$CLI" "-D$home" -j info) || fail "info -j status"
[[ $out == "{"*'"version": "1.1.0"'* ]] || fail "raw info: $out"
out=$("$CLI" "-D$home" /config) || fail "path command"
[[ $out == "{}" ]] || fail "path command body: $out"

wait_online "$home"
out=$("$CLI" "-D$home" listpeers) || fail "listpeers status"
[[ $(head -1 <<<"$out") == "200 listpeers <kvaddr> <paths> <latency> <version> <role>" ]] || fail "listpeers header: $out"
grep -qE "^200 listpeers $root_address 127\.0\.0\.1/$root_port;[0-9-]+;[0-9-]+;active [0-9]+ 1\.1\.0 ROOT$" <<<"$out" ||
  fail "listpeers lacks the root: $out"

out=$("$CLI" "-D$home" join $nwid) || fail "join status"
[[ $out == "200 join OK" ]] || fail "join: $out"
out=$("$CLI" "-D$home" listnetworks) || fail "listnetworks status"
# The device column names the network's port once it is up ("-" before).
grep -qE "^200 listnetworks $nwid - [0-9a-f:]{17} [A-Z_]+ PRIVATE (-|/tmp/\.kvnc_$nwid) -$" <<<"$out" || fail "listnetworks: $out"
out=$("$CLI" "-D$home" leave $nwid) || fail "leave status"
[[ $out == "200 leave OK" ]] || fail "leave: $out"
status=0; out=$("$CLI" "-D$home" leave $nwid) || status=$?
[[ $status == 1 && $out == "404 leave "* ]] || fail "second leave: $status $out"

# ui open hands the browser a page of the user's own that carries the
# token; when no browser could start, that page is not left behind.
url="http://127.0.0.1:$(port_of "$home")/#token=$(cat "$home/authtoken.secret")"
mkdir "$RUN/fakebin"
while IFS='|' read -r browser_status want_status want_left; do
  printf '#!/bin/sh\ncp "$1" "%s/opened.html"\nexit %s\n' "$RUN" "$browser_status" >"$RUN/fakebin/xdg-open"
  chmod +x "$RUN/fakebin/xdg-open"
  rm -rf "$RUN/runtime" "$RUN/opened.html"
  mkdir -m 0700 "$RUN/runtime"
  status=0
  out=$(PATH=$RUN/fakebin:$PATH XDG_RUNTIME_DIR=$RUN/runtime "$CLI" "-D$home" ui open 2>"$RUN/err") || status=$?
  [[ $status == "$want_status" && $out == "$url" ]] || fail "ui open, browser $browser_status: $status [$out] $(cat "$RUN/err")"
  grep -qF "content=\"0;url=$url\"" "$RUN/opened.html" || fail "ui open gave the browser: $(cat "$RUN/opened.html")"
  left=$(find "$RUN/runtime" -mindepth 1 -printf '%P %m;' | sed 's/kelvorin-ui-[^/ ]*/kelvorin-ui-X/g')
  [[ $left == "$want_left" ]] || fail "ui open, browser $browser_status, left: [$left]"
done <<'ROWS'
0|0|kelvorin-ui-X 700;kelvorin-ui-X/open.html 600;
3|1|
ROWS

# Wrong token: the server's status, the command and its error body.
status=0; out=$("$CLI" "-D$home" -Twrong info) || status=$?
[[ $status == 1 && $out == '401 info {"error": "a valid auth token is required"}' ]] || fail "wrong token: $status [$out]"
# Port given explicitly, token detected.
out=$("$CLI" "-D$home" "-p$(port_of "$home")" info) || fail "explicit port"

stop_service "$pid"
((STOP_STATUS == 0)) || fail "stop status $STOP_STATUS"
# Stopped: connection failure, status 1.
status=0; out=$("$CLI" "-D$home" info) || status=$?
[[ $status == 1 && $out =~ ^0\ info\ connection\ failed ]] || fail "stopped service: $status [$out]"
# No port file and no switch: status 2.
rm -f "$home/kelvorin-one.port"
status=0; "$CLI" "-D$home" info >/dev/null 2>"$RUN/err" || status=$?
[[ $status == 2 ]] && grep -q "missing port and kelvorin-one.port not found in $home" "$RUN/err" || fail "no port file: $status"
check_log_clean "$home.log"
check_log_clean "$RUN/root0.log"
note "passed"
