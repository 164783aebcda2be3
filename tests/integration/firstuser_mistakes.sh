#!/usr/bin/env bash
# Mistakes a new user makes, and what they see: each row is a command, the
# exit status it must end with, and a text its standard error (or output)
# must hold. Rows run against real processes on loopback; the state each
# mistake must not destroy is checked after the table.
source "$(dirname "$0")/common.bash"
IDTOOL=$BIN/kelvorin-idtool

port_a=$(random_port)
home=$(new_home first)
# The log at info level shows the start-up facts and the state changes.
KELVORIN_LOG_LEVEL=info "$EXE" -U "-p$port_a" "$home" >>"$home.log" 2>&1 &
first_pid=$!
PIDS+=("$first_pid")
wait_serving "$home" "$first_pid"
address=$(address_of "$home")

damaged=$(new_home damaged)
printf 'not an identity\n' >"$damaged/identity.secret"
echo trace >"$damaged/loglevel"
"$IDTOOL" generate "$RUN/mine.secret" "$RUN/mine.public" >/dev/null
cp "$RUN/mine.secret" "$RUN/mine.secret.before"
touch "$RUN/plainfile"

# run_row LABEL STATUS TEXT COMMAND... : COMMAND must exit with STATUS and
# print TEXT (a fixed string) on standard error or standard output.
rows=0
run_row() {
  local label=$1 want_status=$2 want_text=$3; shift 3
  local status=0
  "$@" >"$RUN/row.out" 2>"$RUN/row.err" </dev/null || status=$?
  ((status == want_status)) || fail "$label: status $status, not $want_status: $(cat "$RUN/row.err")"
  grep -qF -- "$want_text" "$RUN/row.err" "$RUN/row.out" ||
    fail "$label: no \"$want_text\" in: $(cat "$RUN/row.err" "$RUN/row.out")"
  rows=$((rows + 1))
}

port_b=$((port_a + 2))
run_row "second service on the same home" 1 \
  "another service is already running on $home (pid $first_pid)" \
  "$EXE" -U "-p$port_b" "$home"
run_row "port already in use" 1 "UDP 0.0.0.0/$port_a: Address already in use" \
  "$EXE" -U "-p$port_a" "$(new_home busy)"
run_row "daemon on a port in use reports the failure" 1 "fatal error: cannot bind to port" \
  "$EXE" -d -U "-p$port_a" "$(new_home busyd)"
run_row "home below a plain file" 1 "cannot create $RUN/plainfile/home: Not a directory" \
  "$EXE" -U "$RUN/plainfile/home"
run_row "unknown switch" 2 "unknown switch --port=9993; see $EXE -h" "$EXE" --port=9993
run_row "service switch typo" 2 "unknown switch -x; see $EXE -h" "$EXE" -x
run_row "port that is no number" 1 "bad port \"abc\": give a number from 0 to 65535" "$EXE" -U -pabc "$RUN/typo-home"
run_row "negative port" 1 "bad port \"-1\"" "$EXE" -U -p-1 "$RUN/typo-home"
run_row "port past 65535" 1 "bad port \"65536\"" "$EXE" -U -p 65536 "$RUN/typo-home"
run_row "two homes" 2 "two home directories given ($RUN/typo-home and extra)" "$EXE" -U "$RUN/typo-home" extra
[[ ! -e $RUN/typo-home ]] || fail "a refused start created its home"
run_row "query command typo" 2 "unknown command \"listnetwork\" (did you mean listnetworks?); see $CLI -h" \
  "$CLI" "-D$home" listnetwork
run_row "query switch typo" 2 "unknown switch -J; see $CLI -h" "$CLI" "-D$home" -J info
run_row "home given with a space" 0 "200 info $address " "$CLI" -D "$home" info
run_row "port given with a space" 0 "200 info $address " "$CLI" -D "$home" -p "$port_a" info
run_row "JSON mode error is JSON" 2 '{"status": 0, "message": "unknown command \"listnetwork\"' \
  "$CLI" -j "-D$home" listnetwork
run_row "JSON mode refusal is JSON" 1 '{"status": 404, "message": "network 8056c2e21c000009 is not joined' \
  "$CLI" -j "-D$home" leave 8056c2e21c000009
run_row "controller help without a service" 0 "routes=<net/bits>" "$CLI" "-D$RUN/nothing" controller help
run_row "generate over an existing identity" 1 "$RUN/mine.secret already exists; not overwriting it" \
  "$IDTOOL" generate "$RUN/mine.secret" "$RUN/mine.public"
run_row "join with a short network id" 2 "a network id is 16 hexadecimal digits" \
  "$CLI" "-D$home" join 8056c2e21c
run_row "leave with a network id that is not hexadecimal" 2 'got "8056c2e21c00000x"' \
  "$CLI" "-D$home" leave 8056c2e21c00000x
run_row "leave of a network never joined" 1 "network 8056c2e21c000009 is not joined" \
  "$CLI" "-D$home" leave 8056c2e21c000009
run_row "wrong token" 1 "refused the token given with -T" "$CLI" "-D$home" -Twrong info
run_row "no service in that home" 2 "missing port and kelvorin-one.port not found in $RUN/nothing" \
  "$CLI" "-D$RUN/nothing" info

# What the mistakes must not have touched.
[[ $(port_of "$home") == "$port_a" ]] || fail "the second service rewrote the first one's port file"
[[ $(cat "$home/kelvorin-one.pid") == "$first_pid" ]] || fail "the first one's pid file changed"
cmp -s "$RUN/mine.secret" "$RUN/mine.secret.before" || fail "generate replaced an identity"
"$CLI" "-D$home" info >/dev/null || fail "the first service stopped answering"

# "-d" returns once the service answers, not before.
daemon_home=$(new_home daemon)
port_d=$((port_a + 4))
check "daemon start" "$EXE" -d -U "-p$port_d" "$daemon_home"
daemon_pid=$(cat "$daemon_home/kelvorin-one.pid")
PIDS+=("$daemon_pid")
[[ $("$CLI" "-D$daemon_home" info) == "200 info "* ]] || fail "the daemon was not serving when its parent returned"

# A damaged identity is kept under a new name, and a new one is made.
start_service "$damaged" $((port_a + 6))
wait_serving "$damaged" "$LAST_PID"
[[ $(cat "$damaged/identity.secret.damaged") == "not an identity" ]] || fail "damaged identity not kept"
grep -qF "identity.secret is not a secret identity; moved it to $damaged/identity.secret.damaged" "$damaged.log" ||
  fail "no line about the damaged identity: $(cat "$damaged.log")"
"$IDTOOL" validate "$damaged/identity.secret" >/dev/null || fail "no valid new identity"

# A typo in a network's .port file: the network reports PORT_ERROR with the
# reason beside the number, listnetworks says it, and run names it.
mkdir -p "$damaged/networks.d"
echo tpa >"$damaged/networks.d/8056c2e21c000002.port"
"$CLI" "-D$damaged" join 8056c2e21c000002 >/dev/null || fail "join with a bad .port file"
json=$("$CLI" "-D$damaged" /network/8056c2e21c000002)
[[ $json == *'"portError": -999,'* &&
   $json == *"\"portErrorReason\": \"$(sed 's#/#\\/#g' <<<"$damaged")\\/networks.d\\/8056c2e21c000002.port: unknown port kind \\\"tpa\\\""* ]] ||
  fail "no port error reason in the network object: $json"
run_row "listnetworks names the port error" 0 \
  "network 8056c2e21c000002: port error: $damaged/networks.d/8056c2e21c000002.port: unknown port kind \"tpa\"" \
  "$CLI" "-D$damaged" listnetworks
grep -qE '^200 listnetworks 8056c2e21c000002 .* PORT_ERROR ' "$RUN/row.out" || fail "row: $(cat "$RUN/row.out")"
run_row "run on a network whose port failed" 1 \
  "its status is PORT_ERROR: $damaged/networks.d/8056c2e21c000002.port: unknown port kind \"tpa\"" \
  "$CLI" "-D$damaged" run 8056c2e21c000002 true

# At the trace level (set by the file in the home) a dropped datagram says why.
printf 'garbage' >/dev/udp/127.0.0.1/$((port_a + 6))
deadline=$(( $(date +%s) + 10 ))
until grep -qF "trace: dropped datagram: too short or of no known kind" "$damaged.log"; do
  (( $(date +%s) < deadline )) || fail "no trace of the dropped datagram: $(tail -5 "$damaged.log")"
  sleep 0.2
done

# The log says what happened, at info level.
"$CLI" "-D$home" join 8056c2e21c000001 >/dev/null || fail "join"
deadline=$(( $(date +%s) + 10 ))
until grep -qF "joined network 8056c2e21c000001" "$home.log"; do
  (( $(date +%s) < deadline )) || fail "no join in the log: $(cat "$home.log")"
  sleep 0.2
done
grep -qF "node $address serving on UDP port $port_a" "$home.log" || fail "no start-up line: $(cat "$home.log")"

# With the service gone, the query tool says where it looked.
stop_service "$first_pid"
run_row "query with the service stopped" 1 "nothing answered at 127.0.0.1 port $port_a (home $home): is the service running?" \
  "$CLI" "-D$home" info
note "$rows mistakes answered as expected"
