#!/usr/bin/python3
"""Writes random configuration documents for the cross-check: every key of the defaults
(DEFAULTS, the engine's rendering of its default record) may appear with a random value of
its type, sections only partly set, enumerations in random case, plus unknown keys.
With JSONDIR, each document is also written there in the JSON form.
Usage: gen_docs.py DEFAULTS OUTDIR COUNT SEED [JSONDIR]"""

import json
import os
import random
import sys

import yaml

PREFIX_LISTS = {"skip-auth-prefixes", "lan-allowed-ips", "lan-disallowed-ips", "inet6-address",
                "route-address", "route-exclude-address", "inet4-route-address",
                "inet6-route-address", "inet4-route-exclude-address",
                "inet6-route-exclude-address"}
UINT_LISTS = {"include-uid", "exclude-uid", "exclude-src-port", "exclude-dst-port"}
INT_LISTS = {"include-android-user"}
ADDR_LISTS = {"loopback-address"}
ENUMS = {
    "mode": ["global", "rule", "direct"],
    "log-level": ["debug", "info", "warning", "error", "silent"],
    "find-process-mode": ["strict", "always", "off"],
    "enhanced-mode": ["normal", "fake-ip", "redir-host"],
    "fake-ip-filter-mode": ["blacklist", "whitelist", "rule"],
    "stack": ["gVisor", "System", "Mixed"],
}
WORDS = ["alpha", "beta", "gamma", "node", "example.com", "1.2.3.4", "tcp://8.8.8.8:53",
         "x y", "a:b", "yes", "on", "0755", "1.5", "null", "~", "#hash", "ü-ñ", "", "-dash"]


def rand_case(r, s):
    return "".join(c.upper() if r.random() < 0.5 else c.lower() for c in s)


def prefix(r):
    if r.random() < 0.5:
        return f"10.{r.randrange(256)}.{r.randrange(256)}.0/24"
    return f"fd{r.randrange(16, 256):02x}::/{r.choice([8, 16, 64])}"


def scalar(r):
    return r.choice([r.choice(WORDS), r.randrange(0, 70000), r.random() < 0.5,
                     round(r.uniform(0, 100), 2)])


def free_map(r):
    return {r.choice(["name", "type", "server", "port", "udp", "weight", "tags", "opts"]) +
            str(i): (scalar(r) if r.random() < 0.8 else [scalar(r) for _ in range(2)])
            for i in range(r.randrange(1, 6))}


def value_for(r, key, default, path):
    if key in ENUMS and isinstance(default, str):
        return rand_case(r, r.choice(ENUMS[key]))
    if key in PREFIX_LISTS:
        return [prefix(r) for _ in range(r.randrange(0, 3))]
    if key in UINT_LISTS:
        return [r.randrange(0, 65536) for _ in range(r.randrange(0, 3))]
    if key in INT_LISTS:
        return [r.randrange(0, 100) for _ in range(r.randrange(0, 3))]
    if key in ADDR_LISTS:
        return [f"10.0.0.{r.randrange(1, 255)}" for _ in range(r.randrange(0, 3))]
    if key in ("proxies", "proxy-groups", "listeners"):
        return [free_map(r) for _ in range(r.randrange(0, 3))]
    if key in ("proxy-providers", "rule-providers"):
        return {f"p{i}": free_map(r) for i in range(r.randrange(0, 3))}
    if key in ("hosts", "nameserver-policy", "proxy-server-nameserver-policy"):
        return {f"h{i}.example": (r.choice(WORDS[:5]) if r.random() < 0.5 else
                                  [r.choice(WORDS[:5]) for _ in range(2)])
                for i in range(r.randrange(0, 3))}
    if key == "sub-rules":
        return {f"s{i}": [f"DOMAIN,{r.choice(WORDS[:4])},DIRECT"] for i in range(r.randrange(3))}
    if key == "users":
        return {f"u{i}": r.choice(WORDS[:4]) for i in range(r.randrange(3))}
    if key == "sniff":
        return {r.choice(["HTTP", "TLS", "QUIC"]):
                {"ports": [r.randrange(1, 65536)], "override-destination": r.random() < 0.5}}
    if key == "tunnels":
        return [{"network": ["tcp"], "address": "127.0.0.1:1", "target": "a:2"}]
    if key == "rules":
        return [f"MATCH,{r.choice(WORDS[:3])}"]
    if isinstance(default, bool):
        return r.random() < 0.5
    if isinstance(default, int):
        return r.randrange(0, 65536)
    if isinstance(default, str):
        return r.choice(WORDS)
    if isinstance(default, list):
        return [r.choice(WORDS) for _ in range(r.randrange(0, 3))]
    if isinstance(default, dict) or default is None:
        return section(r, default or {}, path)
    return None


def section(r, defaults, path):
    out = {}
    for key, default in defaults.items():
        if r.random() < 0.4:
            k = "rules" if (path == () and key == "rule") else key
            out[k] = value_for(r, k, default, path + (key,))
    if r.random() < 0.3:
        out["unknown-" + str(r.randrange(100))] = scalar(r)
    return out


def main():
    defaults_path, outdir, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    jsondir = sys.argv[5] if len(sys.argv) > 5 else None
    if jsondir:
        os.makedirs(jsondir, exist_ok=True)
    with open(defaults_path) as f:
        defaults = json.load(f)
    r = random.Random(seed)
    os.makedirs(outdir, exist_ok=True)
    for i in range(count):
        doc = section(r, defaults, ())
        if jsondir:
            # The same document in the JSON form: the rule list is keyed "rule" there.
            form = {("rule" if k == "rules" else k): v for k, v in doc.items()}
            with open(os.path.join(jsondir, f"random-{i:03d}.json"), "w") as f:
                json.dump(form, f)
        with open(os.path.join(outdir, f"random-{i:03d}.yaml"), "w") as f:
            if r.random() < 0.5:
                yaml.safe_dump(doc, f, allow_unicode=True, sort_keys=False)
            else:
                yaml.safe_dump(doc, f, allow_unicode=True, sort_keys=False,
                               default_flow_style=True)


if __name__ == "__main__":
    main()
