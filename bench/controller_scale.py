#!/usr/bin/env python3
"""A controller growing one member at a time through the control API.

Starts one service of the built program in a temporary home on 127.0.0.1
(a World whose only root is a loopback port nobody serves, so nothing leaves
the machine), creates a private network with a pool, then authorises
--members addresses one by one on one keep-alive connection while a second
connection polls /status every 5 ms. Prints the total time, the time per
change (p50, p99, max) and /status's (p50, p99, max). Stops the service by
its pid and removes the home at the end.

    bench/controller_scale.py --build build [--members 5000] [--postgresql CONNINFO]

With --postgresql the controller keeps its state in that PostgreSQL
database (written to the home's controller.conf) instead of SQLite.
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))] if s else float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the build directory")
    ap.add_argument("--members", type=int, default=5000)
    ap.add_argument("--postgresql", help="a libpq connection string; default: SQLite in the home")
    args = ap.parse_args()
    exe = os.path.join(args.build, "kelvorin-one")
    builder = os.path.join(args.build, "tools", "kvtool_WorldBuilder")
    run = tempfile.mkdtemp(prefix="kv-bench-scale-")
    home = os.path.join(run, "ctl")
    os.makedirs(home)
    service = None
    try:
        port = 10000 + os.getpid() % 22000
        for who in ("root", "signer"):
            subprocess.run([builder, "genid", f"{run}/{who}.secret", f"{run}/{who}.public"], check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run([builder, "make", "--out", f"{home}/world", "--id", "77", "--timestamp",
                        str(int(time.time() * 1000)), "--signer", f"{run}/signer.secret", "--root",
                        f"{run}/root.public", f"127.0.0.1/{port + 1}"], check=True, stdout=subprocess.DEVNULL)
        if args.postgresql:
            with open(f"{home}/controller.conf", "w") as conf:
                conf.write(f"postgresql={args.postgresql}\n")
        with open(f"{home}.log", "w") as log:
            service = subprocess.Popen([exe, "-U", f"-p{port}", home], stderr=log)
        deadline = time.time() + 20
        while not os.path.exists(f"{home}/authtoken.secret") or not os.path.exists(f"{home}/kelvorin-one.port"):
            if time.time() > deadline or service.poll() is not None:
                sys.exit("service did not start")
            time.sleep(0.05)
        time.sleep(0.2)
        token = open(f"{home}/authtoken.secret").read().strip()
        headers = {"X-KV1-Auth": token, "Content-Type": "application/json"}

        def connection():
            return http.client.HTTPConnection("127.0.0.1", port, timeout=30)

        api = connection()
        api.request("POST", "/controller/network", json.dumps({"name": "scale", "ipPools": ["10.128.0.0/10"]}),
                    headers)
        r = api.getresponse()
        body = r.read()
        if r.status != 200:
            sys.exit(f"create: {r.status} {body}")
        nwid = json.loads(body)["nwid"]

        stop = threading.Event()
        status_ms = []

        def poll_status():
            c = connection()
            while not stop.is_set():
                t = time.perf_counter()
                c.request("GET", "/status", headers={"X-KV1-Auth": token})
                c.getresponse().read()
                status_ms.append((time.perf_counter() - t) * 1000)
                time.sleep(0.005)

        poller = threading.Thread(target=poll_status)
        poller.start()
        change_ms = []
        start = time.perf_counter()
        body = json.dumps({"authorized": True, "notSeenYet": True})
        for i in range(args.members):
            t = time.perf_counter()
            api.request("POST", f"/controller/network/{nwid}/member/{0x0100000000 + i:010x}", body, headers)
            r = api.getresponse()
            answer = r.read()
            change_ms.append((time.perf_counter() - t) * 1000)
            if r.status != 200:
                stop.set()
                sys.exit(f"member {i}: {r.status} {answer}")
        total = time.perf_counter() - start
        stop.set()
        poller.join()
        api.request("GET", f"/controller/network/{nwid}", headers=headers)
        info = json.loads(api.getresponse().read())
        print(f"back end: {'PostgreSQL' if args.postgresql else 'SQLite'}")
        print(f"{args.members} members authorised one by one in {total:.2f} s "
              f"({info['authorizedMemberCount']} authorised in the network)")
        print(f"per change: p50 {percentile(change_ms, 50):.2f} ms, p99 {percentile(change_ms, 99):.2f} ms, "
              f"max {max(change_ms):.2f} ms")
        print(f"/status during it ({len(status_ms)} polls): p50 {percentile(status_ms, 50):.2f} ms, "
              f"p99 {percentile(status_ms, 99):.2f} ms, max {max(status_ms):.2f} ms")
    finally:
        if service and service.poll() is None:
            service.send_signal(signal.SIGTERM)
            service.wait(timeout=30)
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
