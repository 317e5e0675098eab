#!/bin/bash
# What a proxy group costs per connection, side by side in one run: short connections per
# second (128 in flight, a 64-byte nginx origin) through korvel's mixed listeners whose rules
# send everything to DIRECT, or to a select, url-test, fallback, load-balance
# (consistent-hashing, round-robin) or three-deep nested group over direct members; and
# haproxy in the same rounds, with one backend and with `balance roundrobin` over four, for
# what balancing costs a plain relay.
#
#   bench/groups/compare.sh [BUILD_DIR]     (default build/release)
# Environment: ROUNDS (5), DUR (seconds per measurement, 4), CONC (128), LOAD_THREADS (8).
# Output: per side the median connections/s and the ratio to korvel DIRECT (haproxy's
# roundrobin against haproxy's single backend).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
CLI=$BUILD/tools/brisq-cli/brisq-cli
ROUNDS=${ROUNDS:-5}; DUR=${DUR:-4}; CONC=${CONC:-128}; LOAD_THREADS=${LOAD_THREADS:-8}
[ -x "$CLI" ] || { echo "missing $CLI" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
command -v haproxy >/dev/null || { echo "haproxy not installed (scripts/install-deps.sh bench)" >&2; exit 1; }

W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-groups-bench.XXXXXX)
chmod 755 "$W"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT

cc -O2 -pthread -o "$W/pload" "$HERE/../tools/pload.c" -lssl -lcrypto
PLOAD=$W/pload
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
wait_rate() {  # args: pload arguments for one connection
  for _ in $(seq 1 100); do
    "$PLOAD" rate "$@" -u /small -n 1 -c 1 -T 1 -d 1 -q 2>/dev/null | grep -q 'ok=1' && return 0
    sleep 0.1
  done
  echo "not answering: $*" >&2; exit 1
}

# Origin.
mkdir -p "$W/www" "$W/tmp" "$W/logs"
head -c 64 /dev/zero | tr '\0' x > "$W/www/small"
OPORT=$(free_port)
cat > "$W/nginx.conf" <<NG
worker_processes 4;
worker_rlimit_nofile 20000;
pid $W/nginx.pid;
error_log $W/logs/error.log crit;
daemon off;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off; keepalive_timeout 0;
  client_body_temp_path $W/tmp/body; proxy_temp_path $W/tmp/proxy;
  fastcgi_temp_path $W/tmp/fcgi; uwsgi_temp_path $W/tmp/uwsgi; scgi_temp_path $W/tmp/scgi;
  server { listen 127.0.0.1:$OPORT backlog=4096 reuseport; root $W/www;
           location = /empty { return 204; } }
}
NG
"$NGINX" -p "$W" -c "$W/nginx.conf" -e "$W/logs/error.log" & PIDS+=($!)
ORIGIN=127.0.0.1:$OPORT
wait_rate -t "$ORIGIN"

# haproxy: one backend, and round robin over four.
H1=$(free_port); H4=$(free_port)
cat > "$W/haproxy.cfg" <<HA
global
  maxconn 9000
defaults
  mode tcp
  timeout connect 10s
  timeout client 60s
  timeout server 60s
frontend one
  bind 127.0.0.1:$H1
  default_backend one
backend one
  server s1 $ORIGIN
frontend four
  bind 127.0.0.1:$H4
  default_backend four
backend four
  balance roundrobin
  server s1 $ORIGIN
  server s2 $ORIGIN
  server s3 $ORIGIN
  server s4 $ORIGIN
HA
haproxy -db -f "$W/haproxy.cfg" > "$W/logs/haproxy.out" 2>&1 & PIDS+=($!)
wait_rate -t "127.0.0.1:$H1"
wait_rate -t "127.0.0.1:$H4"

# korvel: one mixed listener per target, each with a sub-rule sending everything there.
URL="http://$ORIGIN/empty"
TARGETS="DIRECT sel ut fb lbch lbrr nest"
{
  echo "log-level: warning"
  echo "proxies:"
  for i in 1 2 3 4; do echo "  - {name: d$i, type: direct}"; done
  cat <<Y
proxy-groups:
  - {name: sel, type: select, proxies: [d1, d2, d3, d4]}
  - {name: ut, type: url-test, proxies: [d1, d2, d3, d4], url: "$URL", interval: 300}
  - {name: fb, type: fallback, proxies: [d1, d2, d3, d4], url: "$URL", interval: 300}
  - {name: lbch, type: load-balance, proxies: [d1, d2, d3, d4], url: "$URL", interval: 300, strategy: consistent-hashing}
  - {name: lbrr, type: load-balance, proxies: [d1, d2, d3, d4], url: "$URL", interval: 300, strategy: round-robin}
  - {name: nest, type: select, proxies: [n2]}
  - {name: n2, type: select, proxies: [n3]}
  - {name: n3, type: select, proxies: [d1, d2]}
listeners:
Y
  for t in $TARGETS; do
    p=$(free_port); echo "$t $p" >> "$W/ports"
    echo "  - {name: l-$t, type: mixed, listen: 127.0.0.1, port: $p, rule: r-$t}"
  done
  echo "sub-rules:"
  for t in $TARGETS; do echo "  r-$t: [\"MATCH,$t\"]"; done
  echo "rules: [\"MATCH,DIRECT\"]"
} > "$W/groups.yaml"
mkdir -p "$W/home"
"$CLI" run --home "$W/home" "$W/groups.yaml" < /dev/null > "$W/logs/cli.out" 2>&1 & PIDS+=($!)
port_of() { awk -v t="$1" '$1 == t {print $2}' "$W/ports"; }
for t in $TARGETS; do wait_rate -x http -p "127.0.0.1:$(port_of "$t")" -t "$ORIGIN"; done

SIDES="$TARGETS haproxy1 haproxy4"
: > "$W/figures"
for r in $(seq 1 "$ROUNDS"); do
  for s in $SIDES; do
    case $s in
      haproxy1) args=(-t "127.0.0.1:$H1") ;;
      haproxy4) args=(-t "127.0.0.1:$H4") ;;
      *) args=(-x http -p "127.0.0.1:$(port_of "$s")" -t "$ORIGIN") ;;
    esac
    out=$("$PLOAD" rate "${args[@]}" -u /small -n 100000000 -c "$CONC" -T "$LOAD_THREADS" -d "$DUR" -q)
    echo "$s $(echo "$out" | kv cps) $(echo "$out" | kv err)" >> "$W/figures"
  done
done

python3 - "$W/figures" "$ROUNDS" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
by = {}
errs = {}
for s, cps, err in rows:
    by.setdefault(s, []).append(float(cps))
    errs[s] = errs.get(s, 0) + int(err)
med = {s: statistics.median(v) for s, v in by.items()}
print("connections/s through the mixed port, median of %s interleaved rounds" % sys.argv[2])
print("%-10s %10s %8s %8s %8s %6s" % ("side", "median", "min", "max", "ratio", "errors"))
for s, v in by.items():
    base = med["haproxy1"] if s.startswith("haproxy") else med["DIRECT"]
    print("%-10s %10.0f %8.0f %8.0f %8.3f %6d" % (s, med[s], min(v), max(v), med[s] / base, errs[s]))
PY
