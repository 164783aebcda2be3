#!/usr/bin/env python3
"""A server that restarts on its port at once, as real servers do (a reload,
a crash and respawn), for tests that run it with the intercept library
preloaded.

    restart_server.py ADDRESS PORT ROUNDS PER_ROUND CLOSER

Each round makes a new listener with SO_REUSEADDR on ADDRESS:PORT, answers
PER_ROUND connections and closes the listener. Each connection sends a line
and gets "ROUND INDEX\\n" back. CLOSER says which end closes first: "server"
(this end, whose connections then wait out TIME_WAIT on its port) or
"client" (this end waits for the client's end of stream). With "held" the
server closes first but keeps the round's last connection open across the
restart, as a forked child of an old server does.

Prints "round N listening" for each round and "done"; a bind that fails
ends the program with its error and status 1.
"""
import socket
import sys

address, port = sys.argv[1], int(sys.argv[2])
rounds, per_round, closer = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
held = []

for r in range(rounds):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((address, port))
        listener.listen(16)
    except OSError as e:
        print("round %d: %s" % (r, e), flush=True)
        sys.exit(1)
    print("round %d listening" % r, flush=True)
    for i in range(per_round):
        conn, _ = listener.accept()
        line = b""
        while not line.endswith(b"\n"):
            got = conn.recv(64)
            if not got:
                break
            line += got
        conn.sendall(b"%d %d\n" % (r, i))
        if closer == "client":
            while conn.recv(64):
                pass
        if closer == "held" and i == per_round - 1:
            held.append(conn)
            continue
        conn.close()
    listener.close()

for conn in held:
    conn.close()
print("done", flush=True)
