#!/bin/bash
# Datagram relaying side by side in one run: DNS queries to a dnsmasq on loopback, asked
# directly, through a UDP forwarder of the core (a `tunnels` entry) and through the core's
# SOCKS5 UDP association, each with 32 and 128 queries in flight (one per socket).
#
#   bench/udp/compare.sh [BUILD_DIR]        (default build/release)
# Environment: ROUNDS (3), DUR (seconds per measurement, 3).
# Needs dnsmasq and python3; the core runs through brisq-cli from BUILD_DIR.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
ROUNDS=${ROUNDS:-3}; DUR=${DUR:-3}
. "$(dirname "$0")/common.sh"
LOAD="python3 $HERE/../tools/udpload.py"

DNS=$(free_port); FWD=$(free_port); SOCKS=$(free_port)
start_dnsmasq "$DNS"
start_core "socks-port: $SOCKS
log-level: warning
tunnels:
  - {network: [udp], address: \"127.0.0.1:$FWD\", target: \"127.0.0.1:$DNS\"}
rules:
  - MATCH,DIRECT" "$SOCKS"

OUT=$W/figures
: > "$OUT"
for r in $(seq 1 "$ROUNDS"); do
  for n in 32 128; do
    for side in direct forwarder socks5; do
      case $side in
        direct) l=$($LOAD "$DNS" "$n" "$DUR") ;;
        forwarder) l=$($LOAD "$FWD" "$n" "$DUR") ;;
        socks5) l=$($LOAD "$DNS" "$n" "$DUR" "$SOCKS") ;;
      esac
      echo "$side.$n.qps $(echo "$l" | kv qps)" >> "$OUT"
      echo "$side.$n.p99_ms $(echo "$l" | kv p99_ms)" >> "$OUT"
      echo "$side.$n.lost $(echo "$l" | kv lost)" >> "$OUT"
    done
  done
  echo "round $r done" >&2
done

echo "# median of $ROUNDS rounds, ${DUR}s each; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %10s %10s %10s\n' figure direct forwarder socks5
for n in 32 128; do
  for f in qps p99_ms lost; do
    row=()
    for side in direct forwarder socks5; do
      row+=("$(median "$OUT" "$side.$n.$f")")
    done
    printf '%-34s %10s %10s %10s\n' "$f, $n in flight" "${row[@]}"
  done
done
