#!/usr/bin/env python3
"""Stream servers in the shapes real servers take, for tests that run them
with the intercept library preloaded.

    stream_server.py MODE ADDRESS PORT [BLOB]

Every connection sends one request line "SEED SIZE\\n" and gets SIZE bytes of
random.Random(SEED).randbytes back, then end of stream (stream_client.py
makes the same bytes to check them). MODE is how connections are served:

    threads     a thread per connection (socketserver.ThreadingMixIn)
    fork        a process per connection (socketserver.ForkingMixIn)
    prefork     four processes forked after listen(), accepting on the
                one listener they share
    exec        a thread per connection whose handler hands the socket to
                a child (subprocess, which uses vfork) that writes BLOB
                into it; the request's SIZE must be BLOB's size

The server prints "listening" once it accepts, and runs until killed.
"""
import os
import random
import signal
import socket
import socketserver
import subprocess
import sys

mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
blob = sys.argv[4] if len(sys.argv) > 4 else None
CHUNK = 1 << 20


def read_request(sock):
    line = b""
    while not line.endswith(b"\n"):
        got = sock.recv(64)
        if not got:
            return None
        line += got
    seed, size = line.split()
    return int(seed), int(size)


def serve(sock):
    request = read_request(sock)
    if request is None:
        return
    seed, size = request
    if mode == "exec":
        # The child writes straight into the socket; this process never
        # touches the bytes.
        subprocess.run(["cat", blob], stdout=sock, check=True)
        return
    data = random.Random(seed).randbytes(size)
    view = memoryview(data)
    for at in range(0, size, CHUNK):
        sock.sendall(view[at:at + CHUNK])


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        serve(self.request)


class ThreadedServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 64


class ForkingServer(socketserver.ForkingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    request_queue_size = 64


def prefork(workers=4):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    children = []
    for _ in range(workers):
        pid = os.fork()
        if pid == 0:
            while True:
                conn, _ = listener.accept()
                try:
                    serve(conn)
                finally:
                    conn.close()
        children.append(pid)

    def stop(*_):
        for pid in children:
            os.kill(pid, signal.SIGKILL)
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    print("listening", flush=True)
    while True:
        signal.pause()


if mode == "prefork":
    prefork()
server_type = {"threads": ThreadedServer, "exec": ThreadedServer, "fork": ForkingServer}[mode]
with server_type((address, port), Handler) as server:
    print("listening", flush=True)
    server.serve_forever()
