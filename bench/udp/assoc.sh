#!/bin/bash
# Datagram loss through the core's SOCKS5 UDP relay with 1 and with 6,000 live associations,
# side by side in one run (interleaved rounds, medians): one associated client sends 20,000
# DNS queries to a dnsmasq on loopback at 8,000 a second; the other associations are idle.
# A relay that finds a datagram's association in constant time loses no more with 6,000.
#
#   bench/udp/assoc.sh [BUILD_DIR]        (default build/release)
# Environment: ROUNDS (3), COUNT (20000), RATE (8000), MANY (6000).
# Needs dnsmasq and python3; the core runs through brisq-cli from BUILD_DIR.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
ROUNDS=${ROUNDS:-3}; COUNT=${COUNT:-20000}; RATE=${RATE:-8000}; MANY=${MANY:-6000}
. "$(dirname "$0")/common.sh"
LOAD="python3 $HERE/../tools/udpassoc.py"
# Each idle association is a TCP connection on both sides of loopback.
ulimit -n $((MANY * 2 + 1024)) 2>/dev/null || true

DNS=$(free_port); SOCKS=$(free_port)
start_dnsmasq "$DNS"
start_core "socks-port: $SOCKS
log-level: warning
rules:
  - MATCH,DIRECT" "$SOCKS"

OUT=$W/figures
: > "$OUT"
for r in $(seq 1 "$ROUNDS"); do
  for n in 1 "$MANY"; do
    l=$($LOAD "$SOCKS" "$DNS" "$n" "$COUNT" "$RATE")
    echo "$n.lost_pct $(echo "$l" | kv lost_pct)" >> "$OUT"
  done
  echo "round $r done" >&2
done

echo "# median of $ROUNDS rounds; $COUNT queries at $RATE/s; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %12s %12s\n' figure "1 assoc" "$MANY assoc"
printf '%-28s %12s %12s\n' "datagrams lost, %" "$(median "$OUT" 1.lost_pct)" "$(median "$OUT" "$MANY.lost_pct")"
