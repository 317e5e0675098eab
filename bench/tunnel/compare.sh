#!/bin/bash
# Tunnel DIRECT relay against the same work without the engine, side by side in one run.
# Three processes: an nginx origin (temporary configuration, free loopback port), the engine
# (korvel_tunnel_engine: a plain listener handing every connection to the tunnel, which dials
# the origin DIRECT) and an epoll load client (pload, built here from bench/tools/pload.c).
#
#   bench/tunnel/compare.sh [BUILD_DIR]        (default build/release)
# Environment: ROUNDS (3), DUR (seconds per measurement, 5), THREADS (engine I/O threads, nproc),
#   HOLD_N (idle connections held for the memory figure, 9500: the engine needs two
#   descriptors per relayed connection and the hard descriptor limit here is 20000),
#   LOG_LEVEL (engine log level, warning), ENGINE_WRAP (e.g. "perf record -g -o x --"),
#   PLACEMENT (sharded, the default and what the core does: one single-threaded io_context
#   per thread, each with its own acceptor on the shared port, connections staying where they
#   were accepted; shared: connections on strands of one multi-threaded io_context),
#   REF (haproxy, the default when it is installed, or none): a plain TCP relay measured in
#   the same rounds, what a proxy with no rules adds on this machine.
# Output: one line per figure, direct and tunnel side by side (median of the rounds).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
ENGINE=$BUILD/bench/tunnel/korvel_tunnel_engine
ROUNDS=${ROUNDS:-3}; DUR=${DUR:-5}; THREADS=${THREADS:-$(nproc)}; HOLD_N=${HOLD_N:-9500}
LOG_LEVEL=${LOG_LEVEL:-warning}; PLACEMENT=${PLACEMENT:-sharded}
[ -x "$ENGINE" ] || { echo "missing $ENGINE (build target korvel_tunnel_engine)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx not installed" >&2; exit 1; }

W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-tunnel-bench.XXXXXX)
chmod 755 "$W"
NGINX_PID=; ENGINE_PID=; REF_PID=
cleanup() {
  [ -n "$REF_PID" ] && { kill "$REF_PID" 2>/dev/null || true; wait "$REF_PID" 2>/dev/null || true; }
  [ -n "$ENGINE_PID" ] && { exec 7>&- 2>/dev/null || true; kill "$ENGINE_PID" 2>/dev/null || true; wait "$ENGINE_PID" 2>/dev/null || true; }
  [ -n "$NGINX_PID" ] && { kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; }
  rm -rf "$W"
}
trap cleanup EXIT

cc -O2 -pthread -o "$W/pload" "$HERE/../tools/pload.c" -lssl -lcrypto
PLOAD=$W/pload

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
rss_kib() { awk '/^VmRSS:/ {print $2}' /proc/$1/status; }

# Origin.
mkdir -p "$W/www" "$W/tmp" "$W/logs"
head -c 64 /dev/zero | tr '\0' x > "$W/www/small"
truncate -s 4G "$W/www/big"
OPORT=$(free_port)
cat > "$W/nginx.conf" <<NG
worker_processes 4;
worker_rlimit_nofile 20000;
pid $W/nginx.pid;
error_log $W/logs/error.log crit;
daemon off;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off; sendfile on; tcp_nopush on;
  keepalive_timeout 600s; keepalive_requests 100000; client_header_timeout 600s;
  client_body_temp_path $W/tmp/body; proxy_temp_path $W/tmp/proxy;
  fastcgi_temp_path $W/tmp/fcgi; uwsgi_temp_path $W/tmp/uwsgi; scgi_temp_path $W/tmp/scgi;
  types { } default_type application/octet-stream;
  server { listen 127.0.0.1:$OPORT backlog=4096 reuseport; root $W/www;
           location = /empty { return 204; } }
}
NG
"$NGINX" -p "$W" -c "$W/nginx.conf" -e "$W/logs/error.log" &
NGINX_PID=$!
ORIGIN=127.0.0.1:$OPORT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://$ORIGIN/small" 2>/dev/null && break
  "$PLOAD" rate -t "$ORIGIN" -u /small -n 1 -c 1 -T 1 -d 1 -q 2>/dev/null | grep -q 'ok=1' && break
  sleep 0.1
done

# Reference relay: haproxy in TCP mode in front of the same origin.
REF=${REF:-$(command -v haproxy >/dev/null && echo haproxy || echo none)}
SIDES="direct tunnel"
if [ "$REF" = haproxy ]; then
  RPORT=$(free_port)
  cat > "$W/haproxy.cfg" <<HA
global
  maxconn 9000
defaults
  mode tcp
  timeout connect 10s
  timeout client 600s
  timeout server 600s
frontend fe
  bind 127.0.0.1:$RPORT
  default_backend be
backend be
  server s1 $ORIGIN
HA
  haproxy -db -f "$W/haproxy.cfg" > "$W/logs/haproxy.out" 2>&1 &
  REF_PID=$!
  for _ in $(seq 1 100); do
    "$PLOAD" rate -t "127.0.0.1:$RPORT" -u /small -n 1 -c 1 -T 1 -d 1 -q 2>/dev/null | grep -q 'ok=1' && break
    sleep 0.1
  done
  SIDES="direct tunnel haproxy"
fi

# Engine: standard input is a pipe it reads until closed.
mkfifo "$W/engine.in"
${ENGINE_WRAP:-} "$ENGINE" "$ORIGIN" "$THREADS" "$LOG_LEVEL" "$PLACEMENT" < "$W/engine.in" > "$W/engine.out" 2> "$W/engine.err" &
ENGINE_PID=$!
exec 7> "$W/engine.in"
for _ in $(seq 1 100); do grep -q '^PORT=' "$W/engine.out" 2>/dev/null && break; sleep 0.1; done
EPORT=$(sed -n 's/^PORT=//p' "$W/engine.out")
[ -n "$EPORT" ] || { echo "engine did not start" >&2; cat "$W/engine.err" >&2; exit 1; }
ENGINE_ADDR=127.0.0.1:$EPORT
# The real engine process (ENGINE_WRAP may put a parent in front).
EPID=$(pgrep -P "$ENGINE_PID" -f korvel_tunnel_engine | head -1 || true); EPID=${EPID:-$ENGINE_PID}

OUT=$W/figures
: > "$OUT"
note() { echo "$1 $2" >> "$OUT"; }
run() { "$PLOAD" "$@" -q 2>/dev/null || true; }

for r in $(seq 1 "$ROUNDS"); do
  for side in $SIDES; do
    addr=$ORIGIN; [ $side = tunnel ] && addr=$ENGINE_ADDR
    [ $side = haproxy ] && addr=127.0.0.1:$RPORT
    l=$(run rate -t "$addr" -u /small -c 1 -T 1 -d "$DUR" -n 1000000)
    note "$side.lat1.p50_us" "$(echo "$l" | kv p50_ms | awk '{printf "%.0f", $1*1000}')"
    note "$side.lat1.p99_us" "$(echo "$l" | kv p99_ms | awk '{printf "%.0f", $1*1000}')"
    # Eight client threads, as the listener comparison: with four the load client itself was
    # the limit of the direct figure.
    l=$(run rate -t "$addr" -u /small -c 128 -T 8 -d "$DUR" -n 10000000)
    note "$side.cps128" "$(echo "$l" | kv cps)"
    note "$side.cps128.p99_us" "$(echo "$l" | kv p99_ms | awk '{printf "%.0f", $1*1000}')"
    l=$(run bulk -t "$addr" -u /big -c 1 -T 1 -d "$DUR")
    note "$side.bulk1_gbit" "$(echo "$l" | kv gbps)"
    echo "round $r $side done: $(tail -5 "$OUT" | tr '\n' ' ')" >&2
  done
done

# Idle memory: HOLD_N connections through the engine, each after one keep-alive GET.
sleep 1
base=$(rss_kib "$EPID")
f=$W/hold.out
"$PLOAD" hold -t "$ENGINE_ADDR" -u /small -n "$HOLD_N" -c 200 -T 4 -d 60 -s 8 -q > "$f" 2>/dev/null &
hp=$!
for _ in $(seq 1 700); do grep -q READY "$f" && break; sleep 0.1; done
sleep 1
held=$(rss_kib "$EPID")
idle=$(kv idle < <(grep READY "$f") || true)
wait $hp || true
sleep 2
after=$(rss_kib "$EPID")
if [ "${idle:-0}" -gt 0 ]; then
  note "tunnel.idle_kib_per_conn" "$(awk -v b="$base" -v h="$held" -v n="$idle" 'BEGIN{printf "%.2f", (h-b)/n}')"
  note "tunnel.idle_held" "$idle"
  note "tunnel.idle_retained_kib_per_conn" "$(awk -v b="$base" -v a="$after" -v n="$idle" 'BEGIN{printf "%.2f", (a-b)/n}')"
fi

echo "# median of $ROUNDS rounds, ${DUR}s each; engine threads=$THREADS placement=$PLACEMENT log=$LOG_LEVEL; origin nginx; load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$OUT" <<'PY'
import sys, statistics, collections
vals = collections.OrderedDict()
for line in open(sys.argv[1]):
    k, _, v = line.strip().partition(' ')
    try: vals.setdefault(k, []).append(float(v))
    except ValueError: pass
med = {k: statistics.median(v) for k, v in vals.items()}
rows = [("connect+GET+close, 1 in flight, p50 (us)", "lat1.p50_us"),
        ("connect+GET+close, 1 in flight, p99 (us)", "lat1.p99_us"),
        ("connections/s, 128 in flight", "cps128"),
        ("  p99 at 128 in flight (us)", "cps128.p99_us"),
        ("bulk, one stream (Gbit/s)", "bulk1_gbit")]
ref = any(k.startswith('haproxy.') for k in med)
head = f"{'figure':44} {'direct':>10} {'tunnel':>10} {'ratio':>7}"
if ref: head += f" {'haproxy':>10} {'ratio':>7}"
print(head)
for title, k in rows:
    d, t = med.get('direct.' + k), med.get('tunnel.' + k)
    if d is None or t is None: continue
    line = f"{title:44} {d:10.1f} {t:10.1f} {t / d if d else 0:7.2f}"
    h = med.get('haproxy.' + k)
    if h is not None: line += f" {h:10.1f} {h / d if d else 0:7.2f}"
    print(line)
for k in ("lat1.p50_us", "lat1.p99_us"):
    for side in ("tunnel", "haproxy"):
        if 'direct.' + k in med and side + '.' + k in med:
            print(f"  added by {side}, {k}: {med[side + '.' + k] - med['direct.' + k]:.0f}")
for k in ("tunnel.idle_kib_per_conn", "tunnel.idle_retained_kib_per_conn", "tunnel.idle_held"):
    if k in med: print(f"{k}: {med[k]}")
PY
