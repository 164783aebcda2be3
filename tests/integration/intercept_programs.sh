#!/usr/bin/env bash
# Unmodified programs on the test network through "kelvorin-cli run": curl
# fetching 32 MiB from Python's HTTP server on the other leaf (digest
# checked), nc both ways, servers that use threads, fork per connection,
# pre-fork workers on one listener or hand the socket to an exec'd child
# (read by 16 threads at once), sockets handed to exec'd readers, iperf3
# with one and four streams, ssh and parallel scp to an sshd started for
# the test; then the launcher's refusals.
#
# KV_INTERCEPT_STREAMS="THREADS REQUESTS MIB" sizes the readers (the long
# run: "16 5 8").
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
need curl python3 nc iperf3 sha256sum
ports_setup
a_v4=${LEAF_V4[a]}
b_v4=${LEAF_V4[b]}

# run_on LEAF PROGRAM... : the program beside LEAF's service, on the
# network, ended after PROGRAM_LIMIT_S seconds at the latest.
PROGRAM_LIMIT_S=90
run_on() {
  local leaf=$1; shift
  timeout -k 5 "$PROGRAM_LIMIT_S" nsenter -t "${LEAF_PID[$leaf]}" -m -- "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"
}
# serve_on OUT LEAF PROGRAM... : the same in the background (a helper).
serve_on() {
  local out=$1 leaf=$2; shift 2
  in_background "$out" "$leaf" timeout -k 5 "$PROGRAM_LIMIT_S" "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"
}

# curl from a, Python's HTTP server on b.
mkdir -p "$RUN/www"
head -c $((32 << 20)) /dev/urandom >"$RUN/www/blob"
serve_on "$RUN/http.log" b python3 -m http.server 8080 --bind "$b_v4" --directory "$RUN/www"
fetch() { run_on a curl -sS --max-time 60 -o "$RUN/fetched" "http://$b_v4:8080/blob" 2>>"$RUN/curl.log"; }
retry 20 fetch || fail "curl: $(tail -3 "$RUN/curl.log"); server: $(tail -3 "$RUN/http.log")"
check "curl's copy has the server's digest" [ "$(digest "$RUN/fetched")" == "$(digest "$RUN/www/blob")" ]
note "curl fetched 32 MiB from $b_v4:8080, digest matches"

# nc, each way: the listener on one leaf, the connector on the other.
head -c $((4 << 20)) /dev/urandom >"$RUN/nc.in"
serve_on "$RUN/nc-b.out" b nc -l "$b_v4" 7001
nc_b=$LAST_HELPER
retry 20 run_on a nc -N "$b_v4" 7001 <"$RUN/nc.in" 2>>"$RUN/nc.log" || fail "nc a->b: $(tail -3 "$RUN/nc.log")"
wait "$nc_b" || fail "nc listener on b"
check "nc a->b carries the stream" [ "$(digest "$RUN/nc-b.out")" == "$(digest "$RUN/nc.in")" ]
run_on a nc -N -l "$a_v4" 7002 <"$RUN/nc.in" >"$RUN/nc-a.log" 2>&1 &
nc_a=$!
HELPERS+=("$nc_a")
retry 20 run_on b nc -d "$a_v4" 7002 >"$RUN/nc-a.out" 2>>"$RUN/nc.log" || fail "nc b<-a: $(tail -3 "$RUN/nc.log")"
wait "$nc_a" || fail "nc listener on a: $(cat "$RUN/nc-a.log")"
check "nc a->b from the listener carries the stream" [ "$(digest "$RUN/nc-a.out")" == "$(digest "$RUN/nc.in")" ]
note "nc both ways, 4 MiB each, digests match"

# Servers in the shapes real ones take, on b; 16 readers at once on a,
# every byte checked (stream_client.py says how many streams were whole).
programs=$KV_SOURCE_DIR/tests/netcon/programs
read -r threads requests mib <<<"${KV_INTERCEPT_STREAMS:-16 2 1}"
head -c $((mib << 20)) /dev/urandom >"$RUN/served"
port=7100
for mode in threads fork prefork exec; do
  port=$((port + 1))
  serve_on "$RUN/streams-$mode.log" b python3 "$programs/stream_server.py" "$mode" "$b_v4" "$port" "$RUN/served"
  server=$LAST_HELPER
  wait_listening "$RUN/streams-$mode.log"
  if [[ $mode == exec ]]; then
    ask=(file "$b_v4" "$port" "$threads" "$requests" "$RUN/served")
  else
    ask=(raw "$b_v4" "$port" "$threads" "$requests" $((mib << 20)))
  fi
  run_on a python3 "$programs/stream_client.py" "${ask[@]}" >"$RUN/streams-$mode.out" 2>&1 ||
    fail "$mode server: $(tail -3 "$RUN/streams-$mode.out"); server: $(tail -3 "$RUN/streams-$mode.log")"
  kill -TERM "$server" 2>/dev/null || true
  note "$mode server, $threads readers x $requests x $mib MiB: $(tail -1 "$RUN/streams-$mode.out")"
done
# Sockets handed to exec'd readers (wc -c, sha256sum), the parent keeping
# its copy or letting it go.
port=$((port + 1))
serve_on "$RUN/streams-exec-readers.log" b python3 "$programs/stream_server.py" threads "$b_v4" "$port"
server=$LAST_HELPER
wait_listening "$RUN/streams-exec-readers.log"
run_on a python3 "$programs/stream_client.py" exec "$b_v4" "$port" 3 $((mib << 20)) >"$RUN/streams-exec-readers.out" 2>&1 ||
  fail "exec'd readers: $(tail -3 "$RUN/streams-exec-readers.out")"
kill -TERM "$server" 2>/dev/null || true
note "exec'd readers: $(tail -1 "$RUN/streams-exec-readers.out")"

# iperf3, one stream then four; CI keeps them short.
seconds=${KV_INTERCEPT_IPERF_SECONDS:-3}
for streams in 1 4; do
  port=$((5200 + streams))
  serve_on "$RUN/iperf-s$streams.log" b iperf3 -s -1 -B "$b_v4" -p "$port"
  server=$LAST_HELPER
  client() { run_on a iperf3 -c "$b_v4" -p "$port" -t "$seconds" -P "$streams" >"$RUN/iperf-c$streams.log" 2>&1; }
  retry 20 client || fail "iperf3 -P $streams: $(tail -5 "$RUN/iperf-c$streams.log")"
  wait "$server" || fail "iperf3 server: $(tail -5 "$RUN/iperf-s$streams.log")"
  note "iperf3 -P $streams: $(grep -E 'receiver' "$RUN/iperf-c$streams.log" | tail -1 | sed 's/  */ /g')"
done

# ssh and scp, to an sshd of the test's own on b (key login as this user).
if command -v sshd >/dev/null && command -v ssh >/dev/null && command -v scp >/dev/null; then
  sshdir=$RUN/ssh
  ssh_test_sshd "$sshdir" "$b_v4" "MaxStartups 100" "Subsystem sftp internal-sftp"
  serve_on "$RUN/sshd.log" b "$(command -v sshd)" -D -e -f "$sshdir/sshd_config"
  sshd_pid=$LAST_HELPER
  ssh_opts=(-i "$sshdir/user" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes
    -o ConnectTimeout=10 -o LogLevel=ERROR)
  remote() { run_on a ssh "${ssh_opts[@]}" -p 2222 "$(id -un)@$b_v4" "$@" 2>>"$RUN/ssh.log"; }
  out=$(retry 20 remote echo hello-from-b) || fail "ssh: $(tail -5 "$RUN/ssh.log"); sshd: $(tail -5 "$RUN/sshd.log")"
  check "ssh ran the command" [ "$out" == "hello-from-b" ]
  head -c $((1 << 20)) /dev/urandom >"$RUN/scp.in"
  run_on a scp "${ssh_opts[@]}" -P 2222 "$RUN/scp.in" "$(id -un)@$b_v4:$RUN/scp.out" 2>>"$RUN/ssh.log" ||
    fail "scp: $(tail -5 "$RUN/ssh.log")"
  check "scp copied the file" [ "$(digest "$RUN/scp.out")" == "$(digest "$RUN/scp.in")" ]
  # Parallel copies: sshd forks a child per connection, all on one listener.
  copies=${KV_INTERCEPT_SCP_COPIES:-6}
  scp_pids=()
  for ((i = 0; i < copies; i++)); do
    run_on a scp "${ssh_opts[@]}" -P 2222 "$RUN/served" "$(id -un)@$b_v4:$RUN/scp.out$i" 2>>"$RUN/ssh.log" &
    scp_pids+=("$!")
  done
  for pid in "${scp_pids[@]}"; do wait "$pid" || fail "parallel scp: $(tail -5 "$RUN/ssh.log")"; done
  for ((i = 0; i < copies; i++)); do
    check "parallel scp $i copied the file" [ "$(digest "$RUN/scp.out$i")" == "$(digest "$RUN/served")" ]
  done
  kill -TERM "$sshd_pid" 2>/dev/null || true
  note "ssh ran a command, scp copied 1 MiB, and $copies parallel copies of $mib MiB"
fi

# The launcher's refusals, each with its line and status 1.
refusal() {
  local what=$1 expect=$2; shift 2
  local status=0 out
  out=$("$@" 2>&1) || status=$?
  [[ $status == 1 && $out == *"$expect"* ]] || fail "$what: status $status, $out"
}
refusal "network not joined" "is not joined" beside a "$CLI" "-D${LEAF_HOME[a]}" run 8056c2e21c0000ac true
stopped=$(new_home stopped)
cp "${LEAF_HOME[a]}/authtoken.secret" "$stopped/"
random_port >"$stopped/kelvorin-one.port"
refusal "service stopped" "the service is not running" "$CLI" "-D$stopped" run "$NWID" true
other=8056c2e21c0000ab
[[ $("$CLI" "-D${LEAF_HOME[a]}" join $other) == "200 join OK" ]] || fail "join $other"
refusal "network without configuration" "is not ready" beside a "$CLI" "-D${LEAF_HOME[a]}" run $other true
status=0; beside a "$CLI" "-D${LEAF_HOME[a]}" run "$NWID" /nonexistent/program 2>/dev/null || status=$?
check "a program that cannot run gives 127" [ "$status" == 127 ]

ports_check_services
note "ok"
