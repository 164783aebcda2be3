#!/usr/bin/env python3
"""Opens CONNECTIONS non-blocking connections at once from one asyncio
event loop to stream_server.py and checks every stream.

    asyncio_client.py ADDRESS PORT CONNECTIONS SIZE [SILENT_ADDRESS]

With SILENT_ADDRESS, a connect to it (where nothing answers) is started
first and must still be in progress when every other stream is done: the
loop never waits on one connect. Prints "whole N of M" and how long the
loop took; exits 0 only when every stream arrived whole.
"""
import asyncio
import hashlib
import random
import sys
import time

address, port, connections, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
silent = sys.argv[5] if len(sys.argv) > 5 else None


async def one(seed):
    reader, writer = await asyncio.open_connection(address, port)
    writer.write(b"%d %d\n" % (seed, size))
    await writer.drain()
    h = hashlib.sha256()
    got = 0
    while True:
        chunk = await reader.read(1 << 16)
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
    writer.close()
    ok = got == size and h.hexdigest() == hashlib.sha256(random.Random(seed).randbytes(size)).hexdigest()
    if not ok:
        print("bad stream: seed %d, %d of %d bytes" % (seed, got, size), flush=True)
    return ok


async def main():
    started = time.monotonic()
    quiet = asyncio.ensure_future(asyncio.open_connection(silent, 9)) if silent else None
    await asyncio.sleep(0)
    results = await asyncio.gather(*(one(seed) for seed in range(connections)), return_exceptions=True)
    if quiet is not None:
        if quiet.done():
            print("the connect to %s ended before the other streams: %r" % (silent, quiet.exception()), flush=True)
            return False
        quiet.cancel()
    for r in results:
        if isinstance(r, BaseException):
            print("failed: %r" % r, flush=True)
    whole = sum(1 for r in results if r is True)
    print("whole %d of %d in %.2f s" % (whole, connections, time.monotonic() - started), flush=True)
    return whole == connections


sys.exit(0 if asyncio.run(main()) else 1)
