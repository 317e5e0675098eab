#!/usr/bin/env python3
"""Plays the application for the subscription figures: starts the core on a local socket,
loads configurations through getConfig and setupConfig, and measures.

    app.py CORE HOME rss BASE.yaml FULL.yaml N
        resident memory of the core with BASE, then with FULL (N more proxies): KiB per proxy
    app.py CORE HOME busy FULL.yaml COUNT
        right after FULL is set up (its providers' first health-check round running):
        COUNT getIsInit round trips (p50/p99 ms) and one getProxies (ms, entries)

One line of key=value pairs on standard output.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time


class Core:
    def __init__(self, binary, home):
        self.dir = tempfile.mkdtemp(prefix="korvel-app-")
        path = os.path.join(self.dir, "ctl.sock")
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(path)
        self.srv.listen(1)
        self.proc = subprocess.Popen([binary, path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.srv.settimeout(10)
        self.conn, _ = self.srv.accept()
        self.buf = b""
        self.next = 0
        self.call("initBrisq", json.dumps({"home-dir": home, "version": 1}))

    def send(self, method, data=None):
        self.next += 1
        msg = {"id": str(self.next), "method": method}
        if data is not None:
            msg["data"] = data
        self.conn.sendall((json.dumps(msg) + "\n").encode())
        return str(self.next)

    def wait(self, ident):
        while True:
            while b"\n" not in self.buf:
                chunk = self.conn.recv(1 << 20)
                if not chunk:
                    raise SystemExit("the core closed the connection")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            self.received = time.perf_counter()
            # Pushed messages (id "") are passed over unread: what is timed is the core's
            # answer, not this client's JSON parsing of thousands of delay pushes.
            if line.startswith(b'{"id":""'):
                continue
            reply = json.loads(line)
            if reply.get("id") == ident:
                return reply

    def call(self, method, data=None):
        return self.wait(self.send(method, data))

    def setup(self, yaml_path):
        cfg = self.call("getConfig", yaml_path)
        if cfg["code"] != 0:
            raise SystemExit("getConfig: %s" % cfg["data"])
        r = self.call("setupConfig", json.dumps({"config": cfg["data"]}))
        if r["data"]:
            raise SystemExit("setupConfig: %s" % r["data"])

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.send("shutdown")
        self.conn.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        os.unlink(os.path.join(self.dir, "ctl.sock"))
        os.rmdir(self.dir)


def main():
    binary, home, what = sys.argv[1], sys.argv[2], sys.argv[3]
    core = Core(binary, home)
    try:
        if what == "rss":
            base, full, n = sys.argv[4], sys.argv[5], int(sys.argv[6])
            core.setup(base)
            time.sleep(0.5)
            before = core.rss_kib()
            core.setup(full)
            time.sleep(0.5)
            after = core.rss_kib()
            print("rss_base_kib=%d rss_full_kib=%d kib_per_proxy=%.3f" %
                  (before, after, (after - before) / n))
        elif what == "busy":
            full, count = sys.argv[4], int(sys.argv[5])
            core.setup(full)
            lat = []
            for _ in range(count):
                t = time.perf_counter()
                core.call("getIsInit")
                lat.append((time.perf_counter() - t) * 1000)
            # The reply's time is until its last byte is in; this client's parse of it (a few
            # MB of JSON) is shown apart.
            t = time.perf_counter()
            r = core.call("getProxies")
            done = time.perf_counter()
            proxies_ms = (core.received - t) * 1000
            lat.sort()
            print("isinit_p50_ms=%.3f isinit_p99_ms=%.3f getproxies_ms=%.1f entries=%d "
                  "client_parse_ms=%.1f" % (lat[len(lat) // 2], lat[int(len(lat) * 0.99)],
                                            proxies_ms, len(r["data"]),
                                            (done - core.received) * 1000))
    finally:
        core.close()


main()
