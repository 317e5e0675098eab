#!/usr/bin/env python3
"""med.py [--ratio REF]: read 'LABEL VALUE [ROUND]' lines on stdin (one per label per round,
rounds in order when ROUND is absent); print median, min, max, n per label (input order kept). With --ratio REF, print instead
the median over rounds of each label's value divided by REF's value in the same round: on a
shared, noisy machine a ratio taken within one round moves far less than the raw figures."""
import sys, statistics
ref = None
if len(sys.argv) == 3 and sys.argv[1] == "--ratio":
    ref = sys.argv[2]
vals = {}
rounds = {}  # label -> {round: value}; the round is an optional third field, else the count
for line in sys.stdin:
    p = line.split()
    if len(p) >= 2:
        try: x = float(p[1])
        except ValueError: continue
        vals.setdefault(p[0], []).append(x)
        r = rounds.setdefault(p[0], {})
        r[p[2] if len(p) >= 3 else str(len(r))] = x
if ref is not None:
    base = rounds.get(ref, {})
    for k in vals:
        rs = [x / base[r] for r, x in rounds[k].items() if base.get(r)]
        if not rs: continue
        m = statistics.median(rs)
        print(f"{k:28s} ratio={m:.3g} min={min(rs):.3g} max={max(rs):.3g} n={len(rs)}")
    sys.exit(0)
for k, v in vals.items():
    m = statistics.median(v)
    print(f"{k:28s} median={m:.4g} min={min(v):.4g} max={max(v):.4g} spread={(max(v)-min(v))/m*100 if m else 0:.0f}% n={len(v)}")
