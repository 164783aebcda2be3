"""Connects to HOST PORT, then until the stream ends (at most ~10 s) sends
one byte every 100 ms and reads whatever arrives; prints how the first read
at the end and the read after it came out ("eof" or an errno name), e.g.
"ECONNRESET eof". Which read call is used is the first argument; with a
fifth, "shut", the program ends its own direction first and sends nothing."""
import errno
import os
import select
import socket
import sys
import time

how, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.create_connection((host, port), timeout=10)
s.settimeout(None)
shut = len(sys.argv) > 4 and sys.argv[4] == "shut"
if shut:
    s.shutdown(socket.SHUT_WR)


def read_once():
    try:
        if how == "read":
            data = os.read(s.fileno(), 4096)
        elif how == "recv":
            data = s.recv(4096)
        elif how == "recvfrom":
            data = s.recvfrom(4096)[0]
        elif how == "recvmsg":
            data = s.recvmsg(4096)[0]
        else:
            data = os.readv(s.fileno(), [bytearray(4096)]) and b"x"
        return "data" if data else "eof"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


for _ in range(100):
    readable, _, _ = select.select([s], [], [], 0.1)
    if readable:
        first = read_once()
        if first == "data":
            continue
        print(first, read_once(), flush=True)
        sys.exit(0)
    if shut:
        continue
    try:
        s.send(b"x")
    except OSError as e:
        print("send", errno.errorcode.get(e.errno, str(e.errno)), flush=True)
        sys.exit(0)
print("no end", flush=True)
sys.exit(1)
