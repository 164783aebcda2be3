#!/usr/bin/env python3
"""UDP and socket names as programs use them, for runs under the launcher.

  udp_probe.py echo ADDRESS PORT       a UDP echo server (ends after 60 s idle)
  udp_probe.py client ADDRESS PORT     checks against that server; one line
                                       per check, "ok" at the end
  udp_probe.py names ADDRESS PORT      a TCP server that sends back, for each
                                       connection, the peer address accept()
                                       and getpeername() gave (ends after
                                       60 s idle)
  udp_probe.py names-client ADDRESS PORT  checks them against its own name

Every wait is bounded; a failed check exits with status 1 and says what.
"""
import ctypes
import errno
import os
import select
import socket
import subprocess
import sys

WAIT_S = 10


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def fail(what):
    print("FAIL: " + what, flush=True)
    sys.exit(1)


def expect(condition, what):
    if not condition:
        fail(what)


def expect_errno(code, call, what):
    try:
        call()
    except OSError as e:
        expect(e.errno == code, "%s: errno %s, wanted %s" % (what, errno.errorcode.get(e.errno), errno.errorcode[code]))
        return
    fail("%s: no error, wanted %s" % (what, errno.errorcode[code]))


def plain(address):
    """An IPv4-mapped IPv6 address as the IPv4 address it maps."""
    return address[7:] if address.startswith("::ffff:") and "." in address else address


def same_host(a, b):
    a, b = plain(a), plain(b)
    return family_of(a) == family_of(b) and socket.inet_pton(family_of(a), a) == socket.inet_pton(family_of(b), b)


def echo(address, port):
    s = socket.socket(family_of(address), socket.SOCK_DGRAM)
    six = family_of(address) == socket.AF_INET6
    if six:  # asked before the bind, as some servers ask: each datagram says where it was sent to
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
    s.bind((address, port))
    print("listening", flush=True)
    while select.select([s], [], [], 60)[0]:
        data, ancillary, _, peer = s.recvmsg(65535, 64)
        if six:
            sent_to = [d[:16] for level, kind, d in ancillary if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO]
            if sent_to != [socket.inet_pton(socket.AF_INET6, address)]:
                print("FAIL: datagram from %s said it was sent to %r" % (peer[0], sent_to), flush=True)
                continue  # unanswered: the client says so
        s.sendto(data, peer)


def pattern(size, seed):
    return bytes((seed + i) % 251 for i in range(size))


def client(address, port):
    family = family_of(address)
    server = (address, port)
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.settimeout(WAIT_S)
    # The first datagram may be lost while the stack learns the peer's
    # link address (as on any network): one round trip, retried, first.
    s.settimeout(2)
    for attempt in range(5):
        s.sendto(b"warm", server)
        try:
            expect(s.recv(100) == b"warm", "the first echo")
            break
        except TimeoutError:
            expect(attempt < 4, "no echo after 5 tries")
    s.settimeout(WAIT_S)
    # Boundaries: several datagrams in flight come back one by one, whole,
    # the larger ones in fragments, up to the largest a datagram carries
    # (over IPv6 the port's stack holds 20 bytes less than a kernel).
    largest = 65507 if family == socket.AF_INET else 65487
    sizes = [0, 1, 1200, 9000, 20000, largest]
    for seed, size in enumerate(sizes):
        s.sendto(pattern(size, seed), server)
    for seed, size in enumerate(sizes):
        data, peer = s.recvfrom(70000)
        expect(data == pattern(size, seed), "datagram %d of %d bytes came back as %d bytes" % (seed, size, len(data)))
        expect(same_host(peer[0], address) and peer[1] == port, "source %s, wanted %s" % (peer, server))
    print("datagram boundaries kept for sizes %s" % sizes, flush=True)
    expect_errno(errno.EMSGSIZE, lambda: s.sendto(b"x" * (largest + 1), server), "a datagram one byte too large")
    local = s.getsockname()
    expect(local[1] != 0, "an implicit bind gave port 0")
    print("implicit bind to port %d" % local[1], flush=True)
    # Peek, then a cut read that says it was cut.
    s.sendto(b"peek-then-trunc", server)
    expect(s.recv(100, socket.MSG_PEEK) == b"peek-then-trunc", "MSG_PEEK")
    data, _, flags, _ = s.recvmsg(4)
    expect(data == b"peek" and flags & socket.MSG_TRUNC, "cut datagram: %r flags %x" % (data, flags))
    # Scattered and gathered.
    s.sendmsg([b"gath", b"ered"], [], 0, server)
    data, _, _, _ = s.recvmsg(100)
    expect(data == b"gathered", "sendmsg with two buffers: %r" % data)
    if family == socket.AF_INET:
        expect_errno(errno.EACCES, lambda: s.sendto(b"b", ("255.255.255.255", port)), "broadcast without SO_BROADCAST")
    print("peek, truncation, sendmsg, EMSGSIZE and EACCES as the kernel gives them", flush=True)

    # Non-blocking, with select and epoll.
    s.setblocking(False)
    expect_errno(errno.EAGAIN, lambda: s.recv(10), "non-blocking recv with nothing there")
    s.sendto(b"select", server)
    expect(select.select([s], [], [], WAIT_S)[0] == [s], "select never saw the echo")
    expect(s.recv(10) == b"select", "after select")
    ep = select.epoll()
    ep.register(s.fileno(), select.EPOLLIN)
    s.sendto(b"epoll", server)
    expect(ep.poll(WAIT_S) == [(s.fileno(), select.EPOLLIN)], "epoll never saw the echo")
    expect(s.recv(10) == b"epoll", "after epoll")
    ep.close()
    s.setblocking(True)
    s.settimeout(WAIT_S)
    print("non-blocking with EAGAIN, select and epoll", flush=True)

    # The socket in a forked child and in an exec'd program.
    pid = os.fork()
    if pid == 0:
        s.sendto(b"from-child", server)
        os._exit(0)
    os.waitpid(pid, 0)
    expect(s.recv(100) == b"from-child", "the forked child's datagram")
    code = ("import socket,sys; s=socket.socket(fileno=%d); s.settimeout(%d); s.sendto(b'from-exec', (%r, %d));"
            "sys.exit(0 if s.recv(100) == b'from-exec' else 3)" % (s.fileno(), WAIT_S, address, port))
    result = subprocess.run([sys.executable, "-c", code], pass_fds=[s.fileno()], timeout=WAIT_S * 2)
    expect(result.returncode == 0, "the exec'd program's datagram: status %d" % result.returncode)
    print("the socket works in a forked child and an exec'd program", flush=True)

    # Connected: send without an address, only the peer's datagrams, names.
    c = socket.socket(family, socket.SOCK_DGRAM)
    c.settimeout(WAIT_S)
    c.connect(server)
    peer = c.getpeername()
    expect(same_host(peer[0], address) and peer[1] == port, "getpeername %s" % (peer,))
    local = c.getsockname()
    expect(local[1] != 0 and local[0] not in ("0.0.0.0", "::"), "connected getsockname %s" % (local,))
    c.send(b"connected")
    expect(c.recv(100) == b"connected", "connected send and recv")
    os.write(c.fileno(), b"written")
    # (A socket with a timeout is non-blocking underneath: wait first.)
    expect(select.select([c], [], [], WAIT_S)[0] == [c], "no echo of the write")
    expect(os.read(c.fileno(), 100) == b"written", "write and read on a connected socket")
    # connect(AF_UNSPEC) ends the association, as the kernel does.
    libc = ctypes.CDLL(None, use_errno=True)
    unspec = ctypes.create_string_buffer(16)
    expect(libc.connect(c.fileno(), unspec, 16) == 0, "connect AF_UNSPEC: errno %d" % ctypes.get_errno())
    expect_errno(errno.ENOTCONN, c.getpeername, "getpeername after AF_UNSPEC")
    expect_errno(errno.EDESTADDRREQ, lambda: c.send(b"nowhere"), "send after AF_UNSPEC")
    c.sendto(b"again", server)
    expect(c.recv(100) == b"again", "sendto after AF_UNSPEC")
    print("connected UDP (%s:%d), read/write, connect AF_UNSPEC" % (local[0], local[1]), flush=True)
    print("ok", flush=True)


def names(address, port):
    s = socket.socket(family_of(address), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(8)
    print("listening", flush=True)
    s.settimeout(60)
    while True:
        try:
            conn, peer = s.accept()
        except TimeoutError:
            return
        with conn:
            seen = conn.getpeername()
            conn.sendall(("%s %d %s %d %s\n" % (peer[0], peer[1], seen[0], seen[1], conn.getsockname()[0])).encode())


def names_client(address, port):
    for _ in range(3):
        c = socket.create_connection((address, port), timeout=WAIT_S)
        with c:
            mine = c.getsockname()
            line = c.makefile().readline().split()
            expect(len(line) == 5, "server said %r" % line)
            expect(same_host(line[0], mine[0]) and int(line[1]) == mine[1],
                   "accept() named %s %s, the client is %s" % (line[0], line[1], mine))
            expect(same_host(line[2], mine[0]) and int(line[3]) == mine[1],
                   "getpeername() named %s %s, the client is %s" % (line[2], line[3], mine))
            expect(same_host(line[4], address), "the server's getsockname() %s, wanted %s" % (line[4], address))
    print("accept and getpeername named the client (%s)" % mine[0], flush=True)
    print("ok", flush=True)


if __name__ == "__main__":
    modes = {"echo": echo, "client": client, "names": names, "names-client": names_client}
    if len(sys.argv) != 4 or sys.argv[1] not in modes:
        sys.exit(__doc__)
    modes[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
