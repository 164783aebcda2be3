#!/usr/bin/env python3
"""Hands a connected socket to short-lived children (subprocess, which uses
vfork) over and over while another thread waits in a connect the port never
answers, and checks after each child that this process's socket is still
the one it connected: a vfork child runs in this process's memory, so any
bookkeeping it does is this process's. Last, a child that asks sees the
socket on its standard input as the TCP connection it is.

    vfork_exec.py PEER_ADDRESS ECHO_PORT SILENT_ADDRESS ITERATIONS

Exits 0 when every check held.
"""
import socket
import subprocess
import sys
import threading

peer, port, silent, iterations = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def wait_in_rpc():
    s = socket.socket()
    try:
        s.connect((silent, 9))
    except OSError:
        pass


threading.Thread(target=wait_in_rpc, daemon=True).start()
sock = socket.create_connection((peer, port), timeout=30)
sock.settimeout(None)
for i in range(iterations):
    done = subprocess.run(["cat"], stdin=subprocess.DEVNULL, stdout=sock, timeout=30)
    if done.returncode != 0:
        sys.exit("child %d: status %d" % (i, done.returncode))
    if sock.getpeername() != (peer, port):
        sys.exit("after child %d the socket's peer is %r" % (i, sock.getpeername()))
    if sock.family != socket.AF_INET or sock.getsockopt(socket.SOL_SOCKET, socket.SO_PROTOCOL) != socket.IPPROTO_TCP:
        sys.exit("after child %d the socket is no TCP socket" % i)
    line = b"line %d\n" % i
    sock.sendall(line)
    back = b""
    while len(back) < len(line):
        got = sock.recv(len(line) - len(back))
        if not got:
            sys.exit("echo ended after child %d" % i)
        back += got
    if back != line:
        sys.exit("echo after child %d: %r" % (i, back))
# A child that asks: the socket moved onto its standard input (dup2 in the
# vfork child) is still the TCP connection there.
probe = "import socket; s = socket.socket(fileno=0); print(s.getpeername()[0], s.getpeername()[1])"
done = subprocess.run([sys.executable, "-c", probe], stdin=sock, stdout=subprocess.PIPE, timeout=30)
if done.stdout.decode().split() != [peer, str(port)]:
    sys.exit("the exec'd child sees its standard input as %r" % done.stdout)
sock.close()
print("ok %d children" % iterations)
