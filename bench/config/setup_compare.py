#!/usr/bin/python3
"""setupConfig of a configuration of realistic size, and re-applies of it under load.

    setup_compare.py --core PATH/core [--rounds N] [--reapply] [--pload-src PATH/pload.c]

The configuration: 500 proxies, three file proxy providers of 1,000 proxies, 40 groups,
6,000 rule lines, rule providers of 100,000 domains and 20,000 prefixes (YAML payloads),
DNS with 8 nameservers (a local dnsmasq) and 50 policies, 300 hosts, the sniffer and
5 listeners.

setup: each round starts a fresh core (this script plays the application on its control
channel), times setupConfig from the request to its reply and reads the core's peak RSS;
beside it, in the same round, python3-yaml's C loader reads the main document and the
provider files in a fresh process. Rounds alternate; medians are printed.

--reapply: one core holds 128 idle SOCKS5 connections (pload hold) through its mixed port to
an nginx origin while a probe opens short connections back to back; the configuration is set
up again five times. Printed: re-apply wall time, connections closed, listening sockets
reopened, the longest refusal window the probe saw, peak RSS against the settled RSS.
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PORTS = {}


def free_port():
    """A port free for TCP and UDP on loopback."""
    while True:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        p = s.getsockname()[1]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", p))
            return p
        except OSError:
            pass
        finally:
            s.close()
            u.close()


def start_dnsmasq(d):
    """dnsmasq answering every name with a documentation address (nothing answers there)."""
    proc = subprocess.Popen(["/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                             "--conf-file=/dev/null", "--bind-interfaces", "--user=root", "--pid-file=",
                             "--listen-address=127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4",
                             f"--port={PORTS['upstream']}", "--address=/#/192.0.2.1", "--cache-size=10000"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.4", PORTS["upstream"]), 0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    sys.exit("dnsmasq did not start")


def generate(d):
    rnd = random.Random(11)
    for k in ("mixed", "socks", "http", "named1", "named2", "dns", "upstream"):
        PORTS[k] = free_port()
    os.makedirs(d + "/providers", exist_ok=True)
    os.makedirs(d + "/rules", exist_ok=True)

    def proxy(name, i):
        kind = i % 4
        if kind == 0:
            return (f"  - {{name: \"{name}\", type: ss, server: s{i}.nodes.example.net, port: {10000 + i % 5000}, "
                    f"cipher: aes-256-gcm, password: \"{rnd.getrandbits(96):024x}\", udp: true}}\n")
        if kind == 1:
            return (f"  - {{name: \"{name}\", type: socks5, server: 10.{i % 250}.{i // 250 % 250}.1, port: 1080, "
                    f"username: u{i}, password: p{i}}}\n")
        if kind == 2:
            return (f"  - {{name: \"{name}\", type: http, server: h{i}.nodes.example.net, port: 8080, tls: true, "
                    f"sni: h{i}.nodes.example.net}}\n")
        return (f"  - {{name: \"{name}\", type: ss, server: t{i}.nodes.example.net, port: 8443, "
                f"cipher: chacha20-ietf-poly1305, password: \"{rnd.getrandbits(64):016x}\", "
                f"plugin: obfs, plugin-opts: {{mode: tls, host: t{i}.example.net}}}}\n")

    for p in range(3):
        with open(f"{d}/providers/p{p}.yaml", "w") as f:
            f.write("proxies:\n")
            for i in range(1000):
                f.write(proxy(f"p{p}-node-{i:04d}", p * 1000 + i))
    with open(d + "/rules/domains.yaml", "w") as f:
        f.write("payload:\n")
        for i in range(100_000):
            f.write(f"  - '+.d{i:06d}.example{i % 13}.org'\n")
    with open(d + "/rules/cidrs.yaml", "w") as f:
        f.write("payload:\n")
        for i in range(20_000):
            f.write(f"  - 10.{i // 256 % 256}.{i % 256}.0/24\n" if i % 5 else
                    f"  - 2001:db8:{i:x}::/48\n")

    names = [f"node-{i:03d}" for i in range(500)]
    with open(d + "/config.yaml", "w") as f:
        f.write(f"mixed-port: {PORTS['mixed']}\nsocks-port: {PORTS['socks']}\nport: {PORTS['http']}\n")
        f.write("mode: rule\nlog-level: info\nipv6: true\nfind-process-mode: off\n")
        f.write("profile: {store-selected: true}\n")
        f.write("sniffer:\n  enable: true\n  sniff:\n    HTTP: {ports: [80, 8080-8880]}\n"
                "    TLS: {ports: [443, 8443]}\n    QUIC: {ports: [443]}\n"
                "  skip-domain: ['+.apple.com', '+.push.example.org']\n")
        f.write("hosts:\n")
        for i in range(300):
            f.write(f"  host{i:03d}.lan.example: 192.168.{i // 250}.{i % 250 + 1}\n")
        # The nameservers are a local dnsmasq on four loopback addresses, over UDP and TCP:
        # the health checks that start with the providers resolve the proxies' names.
        up = PORTS["upstream"]
        f.write("dns:\n  enable: true\n  listen: 127.0.0.1:%d\n  enhanced-mode: fake-ip\n"
                "  fake-ip-range: 198.18.0.1/16\n  default-nameserver: [127.0.0.1:%d]\n"
                "  nameserver:\n" % (PORTS["dns"], up))
        for a in range(1, 5):
            f.write(f"    - 'udp://127.0.0.{a}:{up}'\n    - 'tcp://127.0.0.{a}:{up}'\n")
        f.write("  nameserver-policy:\n")
        for i in range(50):
            f.write(f"    '+.zone{i:02d}.example': ['udp://127.0.0.{1 + i % 4}:{up}']\n")
        f.write("proxies:\n")
        for i, n in enumerate(names):
            f.write(proxy(n, 10_000 + i))
        f.write("proxy-providers:\n")
        for p in range(3):
            f.write(f"  p{p}: {{type: file, path: providers/p{p}.yaml, "
                    "health-check: {enable: false, url: 'https://www.gstatic.com/generate_204', interval: 600}}\n")
        f.write("proxy-groups:\n")
        kinds = ["select", "url-test", "fallback", "load-balance"]
        for g in range(40):
            members = ", ".join(f'"{names[(g * 37 + k) % 500]}"' for k in range(30))
            kind = kinds[g % 4]
            extra = "" if kind == "select" else ", lazy: true, interval: 600"
            f.write(f"  - {{name: group-{g:02d}, type: {kind}, proxies: [{members}], use: [p{g % 3}]{extra}}}\n")
        f.write("rule-providers:\n"
                "  domains: {type: file, behavior: domain, format: yaml, path: rules/domains.yaml}\n"
                "  cidrs: {type: file, behavior: ipcidr, format: yaml, path: rules/cidrs.yaml}\n")
        f.write("listeners:\n"
                f"  - {{name: extra-mixed, type: mixed, port: {PORTS['named1']}, listen: 127.0.0.1}}\n"
                f"  - {{name: extra-socks, type: socks, port: {PORTS['named2']}, listen: 127.0.0.1}}\n")
        # Loopback first: the re-apply load's origin is reached directly.
        f.write("rules:\n  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
                "  - RULE-SET,domains,group-01\n  - RULE-SET,cidrs,group-02,no-resolve\n")
        kinds = ["DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "DST-PORT", "PROCESS-NAME"]
        for i in range(6000):
            k = kinds[i % len(kinds)]
            suffix = ""
            if k == "IP-CIDR":
                payload = f"172.{16 + i % 16}.{i // 16 % 256}.0/24"
                suffix = ",no-resolve"
            elif k == "DST-PORT":
                payload = str(1000 + i % 60000)
            elif k == "PROCESS-NAME":
                payload = f"app{i}.exe"
            else:
                payload = f"site{i:05d}.example.com"
            target = ["DIRECT", "REJECT", f"group-{i % 40:02d}"][i % 3]
            f.write(f"  - {k},{payload},{target}{suffix}\n")
        f.write("  - MATCH,DIRECT\n")
    return [d + "/config.yaml"] + [f"{d}/providers/p{p}.yaml" for p in range(3)] + \
        [d + "/rules/domains.yaml", d + "/rules/cidrs.yaml"]


class Core:
    """The application's side of the control channel, for one core process."""

    def __init__(self, binary, home):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(1)
        port = self.srv.getsockname()[1]
        # KORVEL_BENCH_LOG=FILE keeps the core's log lines (its own timings among them).
        log = os.environ.get("KORVEL_BENCH_LOG")
        self.out = open(log, "ab") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen([binary, str(port)], stdout=self.out,
                                     stderr=subprocess.DEVNULL)
        self.srv.settimeout(10)
        self.conn, _ = self.srv.accept()
        self.reader = self.conn.makefile("rb")
        self.next = 0
        self.call("initBrisq", json.dumps({"home-dir": home, "version": 1}))

    def call(self, method, data=None):
        self.next += 1
        rid = str(self.next)
        msg = {"id": rid, "method": method}
        if data is not None:
            msg["data"] = data
        self.conn.sendall((json.dumps(msg) + "\n").encode())
        for line in self.reader:
            obj = json.loads(line)
            if obj.get("id") == rid:
                return obj

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def close(self):
        try:
            self.call("shutdown")
        except OSError:
            pass
        self.conn.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def setup_once(core, config_path):
    cfg = core.call("getConfig", config_path)
    if cfg["code"] != 0:
        sys.exit("getConfig failed: %s" % cfg["data"])
    payload = json.dumps({"config": cfg["data"]})
    t = time.perf_counter()
    r = core.call("setupConfig", payload)
    ms = (time.perf_counter() - t) * 1000
    if r["data"] != "":
        sys.exit("setupConfig failed: %s" % r["data"])
    return ms


PY_LOADER = r"""
import resource, sys, time, yaml
t = time.perf_counter()
docs = []
for p in sys.argv[1:]:
    with open(p, "rb") as f:
        docs.append(yaml.load(f, Loader=yaml.CSafeLoader))
ms = (time.perf_counter() - t) * 1000
assert len(docs[0]["proxies"]) == 500 and len(docs[4]["payload"]) == 100000
print(ms, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def python_once(files):
    out = subprocess.run(["/usr/bin/python3", "-c", PY_LOADER] + files, check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1])


def run_setup(args, d, files):
    core_ms, core_rss, py_ms, py_rss = [], [], [], []
    for r in range(args.rounds):
        home = tempfile.mkdtemp(prefix="home-", dir=d)
        for sub in ("providers", "rules"):
            shutil.copytree(f"{d}/{sub}", f"{home}/{sub}")
        order = [0, 1] if r % 2 == 0 else [1, 0]
        for which in order:
            if which == 0:
                core = Core(args.core, home)
                core_ms.append(setup_once(core, files[0]))
                core_rss.append(core.status("VmHWM"))
                core.close()
            else:
                ms, rss = python_once(files)
                py_ms.append(ms)
                py_rss.append(rss)
        shutil.rmtree(home, ignore_errors=True)
    cm, pm = statistics.median(core_ms), statistics.median(py_ms)
    print(f"setupConfig (500 proxies, 3x1000 provider proxies, 40 groups, 6000 rules, "
          f"100k+20k rule-set entries), {args.rounds} rounds, medians:")
    print(f"  korvel setupConfig      {cm:9.1f} ms   peak RSS {statistics.median(core_rss) / 2**20:7.1f} MiB")
    print(f"  python3-yaml C loader   {pm:9.1f} ms   peak RSS {statistics.median(py_rss) / 2**20:7.1f} MiB")
    print(f"  ratio korvel/C loader   {cm / pm:9.2f}   (goal <= 0.5)")


def listen_inodes(ports):
    want = {f"0100007F:{p:04X}" for p in ports}
    out = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[1] in want and parts[3] == "0A":
                out.add((parts[1], parts[9]))
    return out


def start_nginx(d):
    port = free_port()
    root = d + "/www"
    os.makedirs(root, exist_ok=True)
    with open(root + "/small", "w") as f:
        f.write("s" * 64)
    conf = d + "/nginx.conf"
    with open(conf, "w") as f:
        f.write(f"daemon off; master_process off; worker_processes 1; pid {d}/nginx.pid;\n"
                f"error_log {d}/nginx.err;\nevents {{ worker_connections 4096; }}\n"
                f"http {{ access_log off; keepalive_timeout 300s; client_body_temp_path {d}/b; proxy_temp_path {d}/p;"
                f" fastcgi_temp_path {d}/f; uwsgi_temp_path {d}/u; scgi_temp_path {d}/s;\n"
                f"  server {{ listen 127.0.0.1:{port}; root {root}; }} }}\n")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-p", d, "-c", conf, "-e", d + "/nginx.err"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, port


def probe(mixed, origin, stop, results):
    """Short SOCKS5 connections back to back: (start, end, ok) of each."""
    req = b"\x05\x01\x00\x01\x7f\x00\x00\x01" + origin.to_bytes(2, "big")
    while not stop.is_set():
        t0 = time.perf_counter()
        ok = False
        try:
            s = socket.create_connection(("127.0.0.1", mixed), 2)
            s.settimeout(2)
            s.sendall(b"\x05\x01\x00")
            s.recv(2)
            s.sendall(req)
            rep = s.recv(10)
            if len(rep) >= 2 and rep[1] == 0:
                s.sendall(b"GET /small HTTP/1.0\r\n\r\n")
                got = b""
                while True:
                    b = s.recv(4096)
                    if not b:
                        break
                    got += b
                ok = got.startswith(b"HTTP/1.1 200")
            s.close()
        except OSError:
            ok = False
        results.append((t0, time.perf_counter(), ok))


def run_reapply(args, d, files):
    nginx, origin = start_nginx(d)
    pload = d + "/pload"
    subprocess.run(["cc", "-O2", "-pthread", "-o", pload, args.pload_src, "-lssl", "-lcrypto"],
                   check=True)
    home = tempfile.mkdtemp(prefix="home-", dir=d)
    for sub in ("providers", "rules"):
        shutil.copytree(f"{d}/{sub}", f"{home}/{sub}")
    core = Core(args.core, home)
    try:
        setup_once(core, files[0])
        core.call("startListener")
        time.sleep(2)  # settle: background reclamation, first health checks
        settled = core.status("VmRSS")
        ports = [PORTS[k] for k in ("mixed", "socks", "http", "named1", "named2")]
        before = listen_inodes(ports)
        hold = subprocess.Popen([pload, "hold", "-x", "socks5", "-p", f"127.0.0.1:{PORTS['mixed']}",
                                 "-t", f"127.0.0.1:{origin}", "-u", "/small", "-n", "128", "-c", "128",
                                 "-T", "2", "-d", "600", "-s", "600"],
                                stdout=subprocess.PIPE, text=True)
        ready = hold.stdout.readline()
        if not ready.startswith("READY idle=128"):
            sys.exit("pload hold did not get its 128 connections: " + ready)
        stop = threading.Event()
        results = []
        th = threading.Thread(target=probe, args=(PORTS["mixed"], origin, stop, results))
        th.start()
        time.sleep(0.5)
        spans, walls = [], []
        for _ in range(args.reapplies):
            t0 = time.perf_counter()
            walls.append(setup_once(core, files[0]))
            spans.append((t0, time.perf_counter()))
            time.sleep(0.5)
        stop.set()
        th.join()
        after = listen_inodes(ports)
        peak = core.status("VmHWM")
        time.sleep(2)
        resettled = core.status("VmRSS")
        # The held connections that survived, as the core still tracks them (the probe has
        # stopped; pload still holds its own), then pload ends.
        conns = json.loads(core.call("getConnections")["data"]).get("connections") or []
        alive = sum(1 for c in conns if c["metadata"]["destinationPort"] == str(origin))
        hold.terminate()
        hold.wait()
        windows = []
        for (a, b) in spans:
            failed = [(s, e) for (s, e, ok) in results if not ok and e >= a and s <= b + 0.05]
            windows.append((max(e for s, e in failed) - min(s for s, e in failed)) * 1000 if failed else 0.0)
        probes_ok = sum(1 for r in results if r[2])
        print(f"re-apply of the same configuration, {args.reapplies} times, 128 idle SOCKS5 connections held:")
        print(f"  wall time               median {statistics.median(walls):.1f} ms, max {max(walls):.1f} ms")
        print(f"  connections closed      {max(0, 128 - alive)} of 128 (goal 0)")
        print(f"  listening sockets       {len(before - after)} of {len(before)} reopened (goal 0)")
        print(f"  refusal window          max {max(windows):.1f} ms, median {statistics.median(windows):.1f} ms "
              f"(probe: {len(results)} connections, {probes_ok} served) (goal <= 25 ms)")
        print(f"  peak RSS / settled RSS  {peak / 2**20:.1f} / {settled / 2**20:.1f} MiB = {peak / settled:.2f} "
              f"(goal <= 2); {resettled / 2**20:.1f} MiB settled after the re-applies")
    finally:
        core.close()
        nginx.kill()
        nginx.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--reapply", action="store_true")
    ap.add_argument("--reapplies", type=int, default=5)
    ap.add_argument("--pload-src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "..", "tools", "pload.c"))
    args = ap.parse_args()
    d = tempfile.mkdtemp(prefix="korvel-setup-bench-")
    try:
        files = generate(d)
        dnsmasq = start_dnsmasq(d)
        if args.reapply:
            run_reapply(args, d, files)
        else:
            run_setup(args, d, files)
        dnsmasq.kill()
        dnsmasq.wait()
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
