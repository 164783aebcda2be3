#!/usr/bin/env python3
"""Reads streams from stream_server.py (or an HTTP server) from many threads
at once and checks every byte.

    stream_client.py raw ADDRESS PORT THREADS REQUESTS SIZE
    stream_client.py file ADDRESS PORT THREADS REQUESTS FILE
    stream_client.py http URL THREADS REQUESTS FILE
    stream_client.py exec ADDRESS PORT REQUESTS SIZE

raw: each thread makes REQUESTS connections and asks each for SIZE bytes
under its own seed. file: the same, but every answer must be FILE's bytes
(a server that sends a file whatever the seed). http: each thread fetches URL REQUESTS times; FILE is
the served file, whose digest each answer must have. exec: each connection
is handed to "wc -c" and "sha256sum" children (subprocess) that read it
from their standard input after the request is sent; the parent keeps its
descriptor until the child is done, or closes it at once (as inetd-style
servers hand a connection on).

Prints one line per bad stream and a summary "whole N of M"; exits 0 only
when every stream arrived whole.
"""
import hashlib
import http.client
import random
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

results = []
results_lock = threading.Lock()


def note(ok, what):
    with results_lock:
        results.append(ok)
        if not ok:
            print("bad stream: " + what, flush=True)


def expected_digest(seed, size):
    return hashlib.sha256(random.Random(seed).randbytes(size)).hexdigest()


def request(address, port, seed, size):
    sock = socket.create_connection((address, port), timeout=60)
    sock.sendall(b"%d %d\n" % (seed, size))
    return sock


def raw_thread(address, port, thread, requests, size, want=None):
    for i in range(requests):
        seed = thread * 1000 + i
        try:
            with request(address, port, seed, size) as sock:
                h = hashlib.sha256()
                got = 0
                while True:
                    chunk = sock.recv(1 << 16)
                    if not chunk:
                        break
                    h.update(chunk)
                    got += len(chunk)
            ok = got == size and h.hexdigest() == (want or expected_digest(seed, size))
            note(ok, "seed %d: %d of %d bytes, digest %s" % (seed, got, size, "ok" if ok else "differs"))
        except OSError as e:
            note(False, "seed %d: %s" % (seed, e))


def http_thread(url, requests, want, size):
    parts = urllib.parse.urlsplit(url)
    for i in range(requests):
        try:
            conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
            conn.request("GET", parts.path)
            answer = conn.getresponse()
            h = hashlib.sha256()
            got = 0
            while True:
                chunk = answer.read(1 << 16)
                if not chunk:
                    break
                h.update(chunk)
                got += len(chunk)
            conn.close()
            ok = answer.status == 200 and got == size and h.hexdigest() == want
            note(ok, "%s #%d: status %d, %d of %d bytes" % (url, i, answer.status, got, size))
        except (OSError, http.client.HTTPException) as e:
            note(False, "%s #%d: %s" % (url, i, e))


def exec_one(address, port, seed, size, program, let_go):
    # The socket is the child's standard input.
    sock = request(address, port, seed, size)
    sock.settimeout(None)  # a socket with a timeout is non-blocking underneath
    if let_go:
        # The child starts reading only after the server has sent all and
        # closed, and after the parent has let its copy go.
        program = ["sh", "-c", "sleep 0.6; exec \"$0\" \"$@\""] + program
    child = subprocess.Popen(program, stdin=sock, stdout=subprocess.PIPE)
    if let_go:
        time.sleep(0.3)
        sock.close()
    out, _ = child.communicate(timeout=60)
    sock.close()
    return out.decode().split()[0] if child.returncode == 0 else "status %d" % child.returncode


def main():
    kind = sys.argv[1]
    threads = []
    if kind == "raw":
        address, port, count, requests, size = sys.argv[2], int(sys.argv[3]), *map(int, sys.argv[4:7])
        threads = [threading.Thread(target=raw_thread, args=(address, port, t, requests, size)) for t in range(count)]
    elif kind == "file":
        address, port, count, requests, path = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
        data = open(path, "rb").read()
        want = hashlib.sha256(data).hexdigest()
        threads = [threading.Thread(target=raw_thread, args=(address, port, t, requests, len(data), want))
                   for t in range(count)]
    elif kind == "http":
        url, count, requests, path = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
        data = open(path, "rb").read()
        want = hashlib.sha256(data).hexdigest()
        threads = [threading.Thread(target=http_thread, args=(url, requests, want, len(data))) for _ in range(count)]
    elif kind == "exec":
        address, port, requests, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        for i in range(requests):
            for let_go in (False, True):
                how = "parent closed its copy" if let_go else "parent kept its copy"
                count = exec_one(address, port, i, size, ["wc", "-c"], let_go)
                note(count == str(size), "wc -c read %s of %d bytes, %s" % (count, size, how))
                digest = exec_one(address, port, i, size, ["sha256sum"], let_go)
                note(digest == expected_digest(i, size), "sha256sum of seed %d: %s, %s" % (i, digest, how))
    else:
        sys.exit("unknown kind " + kind)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("whole %d of %d" % (sum(results), len(results)), flush=True)
    sys.exit(0 if results and all(results) else 1)


main()
