#!/bin/bash
# The Shadowsocks cipher codec against `openssl speed -evp` on 16 KiB blocks, interleaved in
# one run (medians of ROUNDS, default 3). Sealing and opening are the AEAD calls the stream
# makes for each chunk; "stream" adds the framing (length records, nonces) both ways.
#   bench/outbound/cipher_compare.sh [BUILD_DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../../build/release}
BENCH=$BUILD/bench/outbound/korvel_ss_cipher_bench
[ -x "$BENCH" ] || { echo "missing $BENCH" >&2; exit 1; }
ROUNDS=${ROUNDS:-3}
W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
for r in $(seq 1 "$ROUNDS"); do
  for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
    # "<cipher> ... <bytes per second in thousands>k" on the last line
    openssl speed -evp $c -bytes 16384 -seconds 2 2>/dev/null | tail -1 |
      awk -v c=$c '{v=$NF; sub("k","",v); printf "openssl.%s %.3f\n", c, v*1000/1073741824}' >> "$W/f"
  done
  "$BENCH" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR>1 && $1 ~ /BM_/ {gsub("\"","",$1); gsub("\"","",$8); split($1,a,"/"); printf "%s.%s %.3f\n", a[1], $8, $6/1073741824}' >> "$W/f" || true
done
python3 - "$W/f" <<'PY'
import sys, statistics, collections
v = collections.defaultdict(list)
for line in open(sys.argv[1]):
    k, x = line.split()
    v[k].append(float(x))
med = {k: statistics.median(x) for k, x in v.items()}
names = {"aes-128-gcm": "aes-128-gcm", "aes-256-gcm": "aes-256-gcm",
         "chacha20-ietf-poly1305": "chacha20-poly1305"}
print(f"{'method':24} {'openssl GiB/s':>14} {'seal':>8} {'ratio':>6} {'open':>8} {'ratio':>6} {'stream':>8}")
for ours, theirs in names.items():
    o = med.get("openssl." + theirs)
    s, p, st = (med.get(f"BM_{x}.{ours}") for x in ("Seal", "Open", "Stream"))
    if not o or s is None: continue
    print(f"{ours:24} {o:14.2f} {s:8.2f} {s/o:6.2f} {p:8.2f} {p/o:6.2f} {st:8.2f}")
PY
