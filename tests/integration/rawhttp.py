"""Raw HTTP helpers for the integration scripts that drive the control API
byte by byte (imported with the script's folder on sys.path)."""
import socket


def read_response(s, buf=b""):
    """One response (headers and Content-Length body) and what follows it."""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            raise SystemExit("connection closed before a response: %r" % buf)
        buf += d
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, v = line.split(b":", 1)
        if k.strip().lower() == b"content-length":
            length = int(v)
    return head, rest, length


def closed(s, wait=5):
    """True when the peer has ended the connection within wait seconds."""
    s.settimeout(wait)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
