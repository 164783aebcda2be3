#!/usr/bin/env bash
# Servers that fork under "kelvorin-cli run", on leaf b: Python's
# ForkingMixIn (a child per connection) and a pre-fork server (four workers
# accepting on one listener). Clients on leaf a, many at once, each send
# their own bytes and check the echo by its digest: no stray byte, nothing
# lost, no hang. The port names connections by what it made, so children
# and workers mapping the same descriptor numbers do not disturb each other.
source "$(dirname "$0")/common.bash"
source "$(dirname "$0")/ports_common.bash"
need python3
ports_setup
b_v4=${LEAF_V4[b]}
PROGRAM_LIMIT_S=90
serve_on() {
  local out=$1 leaf=$2; shift 2
  in_background "$out" "$leaf" timeout -k 5 "$PROGRAM_LIMIT_S" "$CLI" "-D${LEAF_HOME[$leaf]}" run "$NWID" "$@"
}

cat >"$RUN/forking.py" <<'PY'
import socketserver, sys
class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            b = self.request.recv(65536)
            if not b: break
            self.request.sendall(b)
class Server(socketserver.ForkingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
print("listening", flush=True)
Server((sys.argv[1], int(sys.argv[2])), Echo).serve_forever()
PY
cat >"$RUN/prefork.py" <<'PY'
import os, socket, sys
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2]))); srv.listen(64)
for _ in range(4):
    if os.fork() == 0:
        while True:
            c, _ = srv.accept()
            while True:
                b = c.recv(65536)
                if not b: break
                c.sendall(b)
            c.close()
print("listening", flush=True)
os.wait()
PY
# Each client: its own 1 MiB, sent whole, then the echo read to its end.
cat >"$RUN/client.py" <<'PY'
import hashlib, os, socket, sys, threading
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
results = []
def one(i):
    data = os.urandom(1 << 20)
    try:
        c = socket.create_connection((host, port), timeout=60)
        def send():
            c.sendall(data); c.shutdown(socket.SHUT_WR)
        t = threading.Thread(target=send); t.start()
        got = bytearray()
        while True:
            b = c.recv(65536)
            if not b: break
            got += b
        t.join(); c.close()
        results.append(hashlib.sha256(got).digest() == hashlib.sha256(data).digest())
    except OSError as e:
        print("client", i, e, flush=True); results.append(False)
ts = [threading.Thread(target=one, args=(i,)) for i in range(n)]
for t in ts: t.start()
for t in ts: t.join()
print("ok=%d of %d" % (sum(results), n))
PY

for server in forking prefork; do
  port=$([[ $server == forking ]] && echo 7301 || echo 7302)
  serve_on "$RUN/$server.out" b python3 "$RUN/$server.py" "$b_v4" "$port"
  wait_listening "$RUN/$server.out"
  # Ten client processes of four connections each, at once.
  cpids=()
  for i in $(seq 10); do
    timeout -k 5 "$PROGRAM_LIMIT_S" nsenter -t "${LEAF_PID[a]}" -m -- "$CLI" "-D${LEAF_HOME[a]}" run "$NWID" \
      python3 "$RUN/client.py" "$b_v4" "$port" 4 >"$RUN/$server.client$i" 2>&1 &
    cpids+=("$!")
  done
  for p in "${cpids[@]}"; do wait "$p" || true; done
  for i in $(seq 10); do
    grep -q '^ok=4 of 4$' "$RUN/$server.client$i" || fail "$server: client $i: $(cat "$RUN/$server.client$i")"
  done
  note "$server server: 40 connections from 10 processes, every echo whole"
done
ports_check_services
