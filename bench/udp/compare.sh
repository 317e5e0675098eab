#!/bin/bash
# Datagram relaying side by side in one run: DNS queries to a dnsmasq on loopback, asked
# directly, through a UDP forwarder of the core (a `tunnels` entry) and through the core's
# SOCKS5 UDP association, each with 32 and 128 queries in flight (one per socket).
#
#   bench/udp/compare.sh [BUILD_DIR]        (default build/release)
# Environment: ROUNDS (3), DUR (seconds per measurement, 3).
# Needs dnsmasq and python3; the core runs through brisq-cli from BUILD_DIR.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
CLI=$BUILD/tools/brisq-cli/brisq-cli
ROUNDS=${ROUNDS:-3}; DUR=${DUR:-3}
LOAD="python3 $HERE/../tools/udpload.py"
[ -x "$CLI" ] || { echo "missing $CLI (build the release preset)" >&2; exit 1; }
DNSMASQ=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[ -x "$DNSMASQ" ] || { echo "dnsmasq not installed" >&2; exit 1; }

W=$(mktemp -d /tmp/korvel-udp-bench.XXXXXX)
DNS_PID=; CORE_PID=
cleanup() {
  [ -n "$CORE_PID" ] && { kill -TERM -- -"$CORE_PID" 2>/dev/null || true; wait "$CORE_PID" 2>/dev/null || true; }
  [ -n "$DNS_PID" ] && { kill "$DNS_PID" 2>/dev/null || true; wait "$DNS_PID" 2>/dev/null || true; }
  rm -rf "$W"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

DNS=$(free_port); FWD=$(free_port); SOCKS=$(free_port)
cat > "$W/dnsmasq.conf" <<DC
port=$DNS
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
address=/test.korvel/10.1.2.3
DC
"$DNSMASQ" -k -C "$W/dnsmasq.conf" > "$W/dnsmasq.out" 2>&1 &
DNS_PID=$!
cat > "$W/korvel.yaml" <<KC
socks-port: $SOCKS
log-level: warning
tunnels:
  - {network: [udp], address: "127.0.0.1:$FWD", target: "127.0.0.1:$DNS"}
rules:
  - MATCH,DIRECT
KC
mkdir -p "$W/home"
setsid env XDG_CONFIG_HOME="$W/home" "$CLI" run "$W/korvel.yaml" > "$W/core.out" 2>&1 < /dev/null &
CORE_PID=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$SOCKS) 2>/dev/null && break; sleep 0.1; done

kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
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
      row+=("$(awk -v k="$side.$n.$f" '$1==k {print $2}' "$OUT" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')")
    done
    printf '%-34s %10s %10s %10s\n' "$f, $n in flight" "${row[@]}"
  done
done
