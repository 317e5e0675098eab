#!/usr/bin/python3
"""Decodes one generated 20 MB configuration document with korvel and with python3-yaml's
C loader (CSafeLoader), each in a fresh process, and prints wall time and peak RSS side by
side. Usage: compare.py --driver PATH/config_bench [--file DOC] [--runs N]"""

import argparse
import os
import random
import resource
import subprocess
import sys
import tempfile
import time

PROXIES = 50_000
RULES = 100_000
TARGET = 20 * 1000 * 1000


def generate(path):
    rnd = random.Random(7)
    kinds = ["DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP", "DST-PORT"]
    # Password length is chosen so that the whole document lands near 20 MB.
    pad = 130
    with open(path, "w") as f:
        f.write("mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n")
        f.write("dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [1.1.1.1]\n")
        f.write("proxies:\n")
        for i in range(PROXIES):
            pw = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(pad))
            f.write(f"  - name: \"node-{i:05d} region-{i % 97:02d}\"\n")
            f.write("    type: ss\n")
            f.write(f"    server: s{i:05d}.nodes.example.net\n")
            f.write(f"    port: {10000 + i % 50000}\n")
            f.write("    cipher: aes-256-gcm\n")
            f.write(f"    password: {pw}\n")
            f.write("    udp: true\n")
            f.write(f"    weight: {1 + (i % 10) / 10:.2f}\n")
        f.write("rules:\n")
        for i in range(RULES):
            k = kinds[i % len(kinds)]
            if k == "IP-CIDR":
                payload = f"10.{i % 256}.{(i // 256) % 256}.0/24"
            elif k == "GEOIP":
                payload = "CN"
            elif k == "DST-PORT":
                payload = str(1000 + i % 60000)
            else:
                payload = f"host{i:06d}.example.org"
            f.write(f"  - {k},{payload},node-{i % PROXIES:05d} region-{i % 97:02d}\n")
        f.write("  - MATCH,DIRECT\n")


PY_LOADER = r"""
import resource, sys, time, yaml
t = time.perf_counter()
with open(sys.argv[1], "rb") as f:
    doc = yaml.load(f, Loader=yaml.CSafeLoader)
ms = (time.perf_counter() - t) * 1000
assert len(doc["proxies"]) == %d and len(doc["rules"]) == %d
print("wall_ms=%%.1f peak_rss_kb=%%d" %% (ms, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
""" % (PROXIES, RULES + 1)


def run(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    fields = dict(kv.split("=") for kv in out.split())
    return float(fields["wall_ms"]), int(fields["peak_rss_kb"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--file")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    path = args.file or os.path.join(tempfile.gettempdir(), "korvel-config-bench.yaml")
    if not os.path.exists(path):
        generate(path)
    size = os.path.getsize(path)

    ours, theirs = [], []
    for _ in range(args.runs):  # interleaved, so both see the same machine load
        ours.append(run([args.driver, path]))
        theirs.append(run(["/usr/bin/python3", "-c", PY_LOADER, path]))
    o_ms = min(r[0] for r in ours)
    t_ms = min(r[0] for r in theirs)
    o_rss = min(r[1] for r in ours)
    t_rss = min(r[1] for r in theirs)
    mb = size / 1e6
    print(f"document: {path} ({mb:.1f} MB, {PROXIES} proxies x 8 keys, {RULES + 1} rules)")
    print(f"{'decoder':<28}{'wall ms (best of %d)' % args.runs:>22}{'peak RSS MB':>14}{'RSS/file':>10}")
    print(f"{'korvel UnmarshalRawConfig':<28}{o_ms:>22.1f}{o_rss / 1024:>14.1f}{o_rss * 1024 / size:>10.2f}")
    print(f"{'python3-yaml CSafeLoader':<28}{t_ms:>22.1f}{t_rss / 1024:>14.1f}{t_rss * 1024 / size:>10.2f}")
    print(f"speed-up: {t_ms / o_ms:.1f}x   RSS ratio (ours/file): {o_rss * 1024 / size:.2f}")


if __name__ == "__main__":
    sys.exit(main())
