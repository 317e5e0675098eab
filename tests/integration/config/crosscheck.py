#!/usr/bin/python3
"""Independent reading of a configuration document for the cross-check test.

Reads DOC with python3-yaml's safe_load, overlays it on the defaults the engine renders
(DEFAULTS, a JSON file) the way the configuration is specified to overlay (sections key by
key, everything else replaced, unknown keys ignored, the YAML key "rules" stored as "rule"),
and compares the result with the engine's own rendering (OURS). Prints the first difference
and exits 1 when they differ."""

import json
import sys

import yaml

# Enumerations are written case-insensitively and rendered in their canonical spelling.
ENUMS = {
    ("mode",): {"global": "global", "rule": "rule", "direct": "direct"},
    ("log-level",): {k: k for k in ["debug", "info", "warning", "error", "silent"]},
    ("find-process-mode",): {k: k for k in ["strict", "always", "off"]},
    ("dns", "enhanced-mode"): {k: k for k in ["normal", "fake-ip", "redir-host"]},
    ("dns", "fake-ip-filter-mode"): {k: k for k in ["blacklist", "whitelist", "rule"]},
    ("tun", "stack"): {"gvisor": "gVisor", "system": "System", "mixed": "Mixed"},
}

# Sections are records: a present section overlays only its own keys.
SECTIONS = {"external-controller-cors", "dns", "ntp", "tun", "tuic-server", "iptables",
            "experimental", "profile", "geox-url", "sniffer", "tls", "brisq-for-android",
            ("dns", "fallback-filter")}


def overlay(defaults, doc, path):
    out = dict(defaults)
    for key, value in doc.items():
        key = str(key)
        target = "rule" if path == () and key == "rules" else key
        if target not in defaults:
            continue  # unknown keys are ignored
        here = path + (target,)
        current = defaults[target]
        is_section = (here[0] if len(here) == 1 else here) in SECTIONS
        if value is None:
            # null clears lists and maps; scalars and sections keep their value
            if isinstance(current, list):
                out[target] = []
            elif isinstance(current, dict) and not is_section:
                out[target] = {}
            continue
        if is_section and isinstance(value, dict):
            out[target] = overlay(current, value, here)
        elif here == ("tunnels",) and isinstance(value, list):
            # tunnel entries are records: absent keys are empty
            blank = {"network": [], "address": "", "target": "", "proxy": ""}
            out[target] = [dict(blank, **{str(k): v for k, v in e.items()}) for e in value]
        elif here == ("sniffer", "sniff") and isinstance(value, dict):
            # per-protocol records: port texts and an optional override flag
            out[target] = {
                str(name): {"ports": [str(p) for p in (v or {}).get("ports") or []],
                            "override-destination": (v or {}).get("override-destination")}
                for name, v in value.items()}
        elif here in ENUMS:
            out[target] = ENUMS[here][str(value).lower()]
        elif isinstance(current, str) and not isinstance(value, str):
            out[target] = str(value)
        else:
            out[target] = value
    return out


def first_difference(a, b, path="$"):
    if isinstance(a, dict) and isinstance(b, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return f"{path}.{k}: only in {'ours' if k in a else 'expected'}"
            d = first_difference(a[k], b[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} items, expected {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{path}[{i}]")
            if d:
                return d
        return None
    if type(a) is bool or type(b) is bool:
        return None if a is b else f"{path}: {a!r}, expected {b!r}"
    return None if a == b else f"{path}: {a!r}, expected {b!r}"


def main():
    ours_path, defaults_path, doc_path = sys.argv[1:4]
    with open(doc_path, "rb") as f:
        doc = yaml.safe_load(f) or {}
    with open(defaults_path) as f:
        defaults = json.load(f)
    with open(ours_path) as f:
        ours = json.load(f)
    expected = overlay(defaults, doc, ())
    diff = first_difference(ours, expected)
    if diff:
        print(diff)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
