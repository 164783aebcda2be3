#!/usr/bin/env python3
"""UDP programs for the proxy and forward tests and benchmarks.

  echo PORT SECONDS [PREFIX]             answer each datagram on 127.0.0.1:PORT with PREFIX+datagram
  sink PORT SECONDS                      count datagrams on 127.0.0.1:PORT; "count BYTES" on SIGUSR1-free exit
  ask HOST PORT COUNT SIZE [PREFIX]      COUNT datagrams of SIZE bytes, each answered (PREFIX+datagram)
  socks PROXY_PORT HOST PORT COUNT SIZE [PREFIX]   the same through a SOCKS5 UDP ASSOCIATE
  flood HOST PORT SOURCES                one datagram from each of SOURCES sockets of their own
  steady HOST PORT SECONDS               one datagram every 50 ms from one socket; how many were answered
  blast HOST PORT SECONDS SIZE [PROXY_PORT]        send for SECONDS (through the proxy when given)

Every wait is bounded; the exit status is 0 when every datagram was answered.
"""
import os
import select
import socket
import struct
import sys
import time


def bound_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def serve(port, seconds, answer):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("127.0.0.1", port))
    print("listening", flush=True)
    count = size = 0
    end = time.time() + seconds
    while time.time() < end:
        if not select.select([s], [], [], 0.2)[0]:
            continue
        data, peer = s.recvfrom(65535)
        count += 1
        size += len(data)
        answer(s, data, peer)
    print("count", count, size, flush=True)


def header(host, port):
    for family, kind in ((socket.AF_INET, b"\x01"), (socket.AF_INET6, b"\x04")):
        try:
            return b"\0\0\0" + kind + socket.inet_pton(family, host) + struct.pack(">H", port)
        except OSError:
            pass
    name = host.encode()
    return b"\0\0\0\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def associate(proxy_port):
    """The control connection and the relay's address of a new association."""
    c = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    c.sendall(b"\x05\x01\x00" + b"\x05\x03\x00\x01\0\0\0\0\0\0")
    reply = b""
    while len(reply) < 12:
        got = c.recv(12 - len(reply))
        if not got:
            break
        reply += got
    if len(reply) < 12 or reply[:4] != b"\x05\x00\x05\x00" or reply[5] != 1:
        sys.exit("UDP ASSOCIATE refused: %r" % reply)
    relay = (socket.inet_ntoa(reply[6:10]), struct.unpack(">H", reply[10:12])[0])
    return c, relay


def ask(send, receive, count, size, prefix):
    """Each datagram sent until its answer comes (5 tries of 1 s)."""
    answered = 0
    for i in range(count):
        payload = (b"%08d" % i + os.urandom(max(0, size - 8)))[:size]
        for _ in range(5):
            send(payload)
            got = receive(1.0)
            if got == prefix + payload:
                answered += 1
                break
    print("answered %d of %d" % (answered, count), flush=True)
    return answered == count


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "echo":
        prefix = args[2].encode() if len(args) > 2 else b""
        serve(int(args[0]), float(args[1]), lambda s, d, p: s.sendto(prefix + d, p))
    elif cmd == "sink":
        serve(int(args[0]), float(args[1]), lambda s, d, p: None)
    elif cmd in ("ask", "socks"):
        prefix = b""
        s = bound_socket()

        def receive_plain(wait):
            if not select.select([s], [], [], wait)[0]:
                return None
            return s.recv(65535)

        if cmd == "ask":
            host, port, count, size = args[0], int(args[1]), int(args[2]), int(args[3])
            prefix = args[4].encode() if len(args) > 4 else b""
            ok = ask(lambda d: s.sendto(d, (host, port)), receive_plain, count, size, prefix)
        else:
            proxy_port, host, port, count, size = int(args[0]), args[1], int(args[2]), int(args[3]), int(args[4])
            prefix = args[5].encode() if len(args) > 5 else b""
            control, relay = associate(proxy_port)
            lead = header(host, port)

            def receive_led(wait):
                got = receive_plain(wait)
                if got is None or got[:3] != b"\0\0\0" or len(got) < 4 or got[3] not in (1, 4):
                    return None
                return got[10:] if got[3] == 1 else got[22:]  # after the source's IPv4 or IPv6 header

            ok = ask(lambda d: s.sendto(lead + d, relay), receive_led, count, size, prefix)
            control.close()
        sys.exit(0 if ok else 1)
    elif cmd == "flood":
        host, port, sources = args[0], int(args[1]), int(args[2])
        held = []
        for _ in range(sources):
            u = bound_socket()
            u.sendto(b"flood", (host, port))
            held.append(u)
        time.sleep(1)
        print("sent from", len(held), "sources", flush=True)
    elif cmd == "steady":
        host, port, seconds = args[0], int(args[1]), float(args[2])
        s = bound_socket()
        sent = answered = 0
        end = time.time() + seconds
        while time.time() < end:
            s.sendto(b"%08d" % sent, (host, port))
            sent += 1
            wait_until = time.time() + 0.05
            while time.time() < wait_until:
                if select.select([s], [], [], max(0, wait_until - time.time()))[0]:
                    s.recv(65535)
                    answered += 1
        print("answered %d of %d" % (answered, sent), flush=True)
    elif cmd == "blast":
        host, port, seconds, size = args[0], int(args[1]), float(args[2]), int(args[3])
        # Not bound: under the launcher a socket bound to loopback stays the kernel's.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        lead, to = b"", (host, port)
        if len(args) > 4:
            control, to = associate(int(args[4]))
            lead = header(host, port)
        payload = lead + os.urandom(size)
        sent = 0
        end = time.time() + seconds
        while time.time() < end:
            for _ in range(256):
                try:
                    s.sendto(payload, to)
                    sent += 1
                except BlockingIOError:
                    pass
        print("sent", sent, size, flush=True)
    else:
        sys.exit(__doc__)


main()
