#!/usr/bin/env bash
# Garbage datagrams on the service's UDP port at a bounded high rate (count
# and time bounded, loopback only) while the control API keeps answering.
source "$(dirname "$0")/common.bash"
need python3

root_port=$(random_port)
make_world "$RUN" "$root_port"
home=$(new_home leaf)
port=$((root_port + 1))
start_service "$home" "$port"
pid=$LAST_PID
wait_serving "$home" "$pid"

# At most 200,000 datagrams within at most 10 s, from a few source ports,
# shaped like nothing, like fragments and like packet headers.
python3 - "$port" >"$RUN/flood.out" <<'PY' &
import os, random, socket, sys, time
port = int(sys.argv[1])
rnd = random.Random(int(os.environ.get("KV_SEED", "1")))
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
start, sent = time.time(), 0
while sent < 200000 and time.time() - start < 10:
    kind = sent % 4
    n = rnd.choice((1, 15, 16, 27, 28, 29, 100, 1444, 1500))
    data = bytearray(rnd.getrandbits(8) for _ in range(min(n, 64))) + bytes(max(0, n - 64))
    if kind == 1 and n > 13:
        data[13] = 0xff          # fragment indicator position
    elif kind == 2 and n > 8:
        data[8:13] = b"\x00" * 5  # addressed to nobody
    try:
        socks[sent % 4].sendto(bytes(data), ("127.0.0.1", port))
    except OSError:
        pass
    sent += 1
    if sent % 5000 == 0:
        time.sleep(0.01)
print(sent, "%.1f" % (time.time() - start))
PY
flood=$!
answered=0
while kill -0 "$flood" 2>/dev/null; do
  out=$("$CLI" "-D$home" info 2>&1) || fail "control API stopped answering during the flood: $out"
  answered=$((answered + 1))
  sleep 0.2
done
wait "$flood" || fail "flood client failed"
read -r sent secs <"$RUN/flood.out"
note "sent $sent garbage datagrams in ${secs}s; $answered info answers meanwhile"
((answered > 0)) || fail "no request answered during the flood"
kill -0 "$pid" || fail "service died"
"$CLI" "-D$home" info >/dev/null || fail "no answer after the flood"
stop_service "$pid"
((STOP_STATUS == 0)) || fail "stop status $STOP_STATUS"
check_log_clean "$home.log"
note "passed"
