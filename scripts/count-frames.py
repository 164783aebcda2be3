#!/usr/bin/env python3
"""Counts the IPv4 UDP frames from SOURCE to DESTINATION:PORT that pass each
INTERFACE, until SIGTERM or SECONDS have passed, then prints one line per
interface: "INTERFACE frames N dropped D" (D: frames the kernel could not
queue to this counter, so N is exact only when D is 0).

    count-frames.py SOURCE DESTINATION PORT SECONDS INTERFACE...

A packet socket sees each frame as the device sends or receives it, after
the kernel has cut a segmented (GSO) send into its datagrams, so N counts
datagrams on the wire, where a filter hook on the sender counts one per
send call.
"""
import select
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003  # frames a device sends reach only sockets of every protocol
SOL_PACKET = 263
PACKET_STATISTICS = 6

source = socket.inet_aton(sys.argv[1])
destination = socket.inet_aton(sys.argv[2])
port = int(sys.argv[3])
deadline = time.monotonic() + float(sys.argv[4])
interfaces = sys.argv[5:]

sockets = {}
for name in interfaces:
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((name, 0))
    s.setblocking(False)
    sockets[s] = name
counts = {name: 0 for name in interfaces}
dropped = {name: 0 for name in interfaces}
stop = False


def on_term(signum, frame):
    global stop
    stop = True


signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, on_term)


def matches(frame):
    # Ethernet header (14 bytes), then IPv4 with its header length.
    if len(frame) < 14 + 20 + 4 or frame[12:14] != b"\x08\x00":
        return False
    ip = frame[14:]
    header = (ip[0] & 0x0F) * 4
    if ip[9] != 17 or ip[12:16] != source or ip[16:20] != destination or len(ip) < header + 4:
        return False
    return struct.unpack("!H", ip[header + 2:header + 4])[0] == port


def drain(s):
    name = sockets[s]
    while True:
        try:
            frame = s.recv(128)  # headers are enough; the rest is cut off
        except BlockingIOError:
            return
        if matches(frame):
            counts[name] += 1


print("counting", flush=True)
while not stop and time.monotonic() < deadline:
    try:
        ready, _, _ = select.select(list(sockets), [], [], 0.2)
    except InterruptedError:
        continue
    for s in ready:
        drain(s)
for s, name in sockets.items():
    drain(s)
    dropped[name] = struct.unpack("II", s.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))[1]
    print("%s frames %d dropped %d" % (name, counts[name], dropped[name]), flush=True)
