#!/usr/bin/env python3
"""What the fallback relay holds under clients that hold slots without using them.

Starts build/tools/kvtool_TunnelRelay on a random loopback port (loopback
allowed, default bounds otherwise) and, all on 127.0.0.0/8:
  1. opens 300 connections that never send anything, from 20 addresses;
  2. tries a real client from another address until it is served;
  3. once the idle ones are gone, opens 32 clients that greet, name a node
     and never read, while the node sends them datagrams as fast as it can;
printing the relay's resident memory after each step.

    scripts/relay-memory.py [build dir]
"""
import os
import select
import socket
import struct
import subprocess
import sys
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
HELLO = bytes([0x17, 3, 3, 0, 4, 1, 1, 0, 0])


def frame(ip, port, packet):
    payload = bytes([4]) + socket.inet_aton(ip) + struct.pack(">H", port) + packet
    return bytes([0x17, 3, 3]) + struct.pack(">H", len(payload)) + payload


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(frm, port):
    c = socket.socket()
    c.bind((frm, 0))
    c.connect(("127.0.0.1", port))
    return c


def closed(c, wait):
    r, _, _ = select.select([c], [], [], wait)
    if not r:
        return False
    try:
        return c.recv(65536) == b""
    except OSError:
        return True


def main():
    port = free_port()
    relay = subprocess.Popen([os.path.join(BUILD, "tools", "kvtool_TunnelRelay"), "-l", "-b", "127.0.0.1",
                              "-p", str(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    held = []
    try:
        relay.stdout.readline()
        node = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        node.bind(("127.0.0.1", 0))
        node.setblocking(False)
        node_port = node.getsockname()[1]
        print("relay started: RSS %d KiB" % rss_kib(relay.pid))

        idle = []
        for i in range(300):
            idle.append(connect("127.0.0.%d" % (2 + i % 20), port))
        time.sleep(0.5)
        kept = sum(1 for c in idle if not closed(c, 0))
        print("300 idle connections: %d kept, RSS %d KiB" % (kept, rss_kib(relay.pid)))

        start = time.time()
        served = None
        while served is None and time.time() - start < 30:
            c = connect("127.0.1.1", port)
            c.sendall(HELLO + frame("127.0.0.1", node_port, b"real".ljust(28, b"\0")))
            r, _, _ = select.select([node], [], [], 1.0)
            if r:
                node.recvfrom(65536)
                served = time.time() - start
                held.append(c)
            else:
                c.close()
        print("a real client is served after %s" % ("%.1f s" % served if served is not None else "more than 30 s"))

        deadline = time.time() + 15
        while time.time() < deadline and not all(closed(c, 0.01) for c in idle):
            time.sleep(0.5)
        for c in idle:
            c.close()
        print("idle connections closed by the relay after %.1f s, RSS %d KiB" % (time.time() - start,
                                                                                    rss_kib(relay.pid)))

        relay_sockets = []
        for i in range(32):
            c = connect("127.0.2.%d" % (1 + i), port)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.sendall(HELLO + frame("127.0.0.1", node_port, b"open".ljust(28, b"\0")))
            held.append(c)
        deadline = time.time() + 5
        while len(relay_sockets) < 32 and time.time() < deadline:
            r, _, _ = select.select([node], [], [], 0.5)
            if r:
                relay_sockets.append(node.recvfrom(65536)[1])
        datagram = b"f" * 1400
        sent = 0
        flood_end = time.time() + 5
        while time.time() < flood_end and sent < 2000000:
            for to in relay_sockets:
                try:
                    node.sendto(datagram, to)
                    sent += 1
                except BlockingIOError:
                    time.sleep(0.001)
        print("32 clients that never read, %d datagrams of 1400 bytes sent to them in 5 s: RSS %d KiB"
              % (sent, rss_kib(relay.pid)))
        return 0
    finally:
        for c in held:
            c.close()
        relay.terminate()
        relay.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
