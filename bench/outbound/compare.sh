#!/bin/bash
# The protocol outbounds against the peers they speak to, side by side in one run:
#   socks5   pload -> korvel (listener whose proxy is a socks5 outbound) -> dante -> nginx
#            against pload -> dante -> nginx;
#   http     the same through squid (CONNECT);
#   ss       pload -> korvel (SOCKS inbound -> ss outbound) -> ss-server -> nginx against
#            pload -> ss-local -> the same ss-server, for aes-128-gcm and chacha20-ietf-poly1305;
#            connections/s against four ss-server processes sharing one port (--reuse-port).
# Figures (medians of interleaved rounds): one-stream bulk Gbit/s, CPU seconds per GiB of the
# client side (korvel's core or ss-local) during the bulk, short connections/s with 128 in
# flight and their p99, and the memory each idle connection holds (5,000 held).
#
#   bench/outbound/compare.sh [BUILD_DIR]     (default build/release)
# Environment: ROUNDS (3), DUR (seconds per measurement, 5), HOLD_N (5000), ROWS (the rows to
# run, default "socks5 http ss-aes ss-chacha").
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
CLI=$BUILD/tools/brisq-cli/brisq-cli
ROUNDS=${ROUNDS:-3}; DUR=${DUR:-5}; HOLD_N=${HOLD_N:-5000}
ROWS=${ROWS:-"socks5 http ss-aes ss-chacha"}
[ -x "$CLI" ] || { echo "missing $CLI" >&2; exit 1; }
for p in nginx danted squid ss-server ss-local; do
  command -v $p >/dev/null || [ -x /usr/sbin/$p ] || { echo "$p not installed (install-deps.sh bench)" >&2; exit 1; }
done
ulimit -n 20000

W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-outbound-bench.XXXXXX)
chmod 755 "$W"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do pkill -TERM -P "$p" 2>/dev/null || true; kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
start() { local name=$1; shift; setsid "$@" > "$W/$name.out" 2>&1 < /dev/null & PIDS+=($!); }

cc -O2 -pthread -o "$W/pload" "$HERE/../tools/pload.c" -lssl -lcrypto
PLOAD=$W/pload
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
cpu_ticks() { awk '{print $14 + $15}' /proc/$1/stat; }
rss_kib() { awk '/^VmRSS:/ {print $2}' /proc/$1/status; }
wait_port() { for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
KEY=bench-password-1

# Origin.
mkdir -p "$W/www" "$W/tmp"
head -c 64 /dev/zero | tr '\0' x > "$W/www/small"
truncate -s 4G "$W/www/big"
OPORT=$(free_port)
cat > "$W/nginx.conf" <<NG
worker_processes 4; worker_rlimit_nofile 20000; pid $W/nginx.pid; error_log $W/nginx.err crit; daemon off;
events { worker_connections 16384; multi_accept on; }
http { access_log off; sendfile on; tcp_nopush on; keepalive_timeout 600s; keepalive_requests 100000;
  client_body_temp_path $W/tmp/b; proxy_temp_path $W/tmp/p; fastcgi_temp_path $W/tmp/f;
  uwsgi_temp_path $W/tmp/u; scgi_temp_path $W/tmp/s; types { } default_type application/octet-stream;
  server { listen 127.0.0.1:$OPORT backlog=4096 reuseport; root $W/www; } }
NG
start nginx nginx -p "$W" -c "$W/nginx.conf" -e "$W/nginx.err"
ORIGIN=127.0.0.1:$OPORT

# Peers.
DPORT=$(free_port); SQPORT=$(free_port); SSA=$(free_port); SSC=$(free_port); SSR=$(free_port)
LA=$(free_port); LC=$(free_port); LR=$(free_port)
cat > "$W/danted.conf" <<DN
logoutput: $W/danted.log
internal: 127.0.0.1 port = $DPORT
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
timeout.negotiate: 30
timeout.io: 0
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: error }
DN
start danted danted -f "$W/danted.conf" -N 4 -p "$W/danted.pid"
mkdir -p "$W/squid"; chown proxy "$W/squid"
cat > "$W/squid.conf" <<SQ
http_port 127.0.0.1:$SQPORT
acl localnet src 127.0.0.0/8
http_access allow localnet
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_log $W/squid/cache.log
pid_filename $W/squid/squid.pid
coredump_dir $W/squid
max_filedescriptors 20000
cache_effective_user proxy
shutdown_lifetime 0 seconds
via off
SQ
start squid squid -N -f "$W/squid.conf"
SS_OPTS=(-t 600 -n 20000)
start ss-aes ss-server -s 127.0.0.1 -p $SSA -k $KEY -m aes-128-gcm "${SS_OPTS[@]}"
start ss-chacha ss-server -s 127.0.0.1 -p $SSC -k $KEY -m chacha20-ietf-poly1305 "${SS_OPTS[@]}"
for i in 1 2 3 4; do
  start ss-rate$i ss-server -s 127.0.0.1 -p $SSR -k $KEY -m aes-128-gcm --reuse-port "${SS_OPTS[@]}"
done
start ss-local-aes ss-local -s 127.0.0.1 -p $SSA -b 127.0.0.1 -l $LA -k $KEY -m aes-128-gcm "${SS_OPTS[@]}"
start ss-local-chacha ss-local -s 127.0.0.1 -p $SSC -b 127.0.0.1 -l $LC -k $KEY -m chacha20-ietf-poly1305 "${SS_OPTS[@]}"
start ss-local-rate ss-local -s 127.0.0.1 -p $SSR -b 127.0.0.1 -l $LR -k $KEY -m aes-128-gcm "${SS_OPTS[@]}"
IDX=$!

# korvel: one listener per outbound.
KS=$(free_port); KH=$(free_port); KA=$(free_port); KC=$(free_port); KR=$(free_port); KD=$(free_port)
cat > "$W/korvel.yaml" <<KY
log-level: warning
find-process-mode: off
proxies:
  - {name: socks, type: socks5, server: 127.0.0.1, port: $DPORT}
  - {name: http, type: http, server: 127.0.0.1, port: $SQPORT}
  - {name: ss-aes, type: ss, server: 127.0.0.1, port: $SSA, cipher: aes-128-gcm, password: $KEY}
  - {name: ss-chacha, type: ss, server: 127.0.0.1, port: $SSC, cipher: chacha20-ietf-poly1305, password: $KEY}
  - {name: ss-rate, type: ss, server: 127.0.0.1, port: $SSR, cipher: aes-128-gcm, password: $KEY}
listeners:
  - {name: in-socks, type: mixed, listen: 127.0.0.1, port: $KS, proxy: socks}
  - {name: in-http, type: mixed, listen: 127.0.0.1, port: $KH, proxy: http}
  - {name: in-ss-aes, type: socks, listen: 127.0.0.1, port: $KA, proxy: ss-aes, udp: false}
  - {name: in-ss-chacha, type: socks, listen: 127.0.0.1, port: $KC, proxy: ss-chacha, udp: false}
  - {name: in-ss-rate, type: socks, listen: 127.0.0.1, port: $KR, proxy: ss-rate, udp: false}
  - {name: in-direct, type: socks, listen: 127.0.0.1, port: $KD, udp: false}
rules:
  - MATCH,DIRECT
KY
mkdir -p "$W/home"
start korvel "$CLI" run "$W/korvel.yaml" --home "$W/home"
KCLI=${PIDS[-1]}
for p in $OPORT $DPORT $SQPORT $SSA $SSC $SSR $LA $LC $LR $KS $KH $KA $KC $KR $KD; do
  wait_port $p || { echo "port $p did not open" >&2; tail -5 "$W"/*.out >&2; exit 1; }
done
CORE=$(pgrep -P "$KCLI" core || pgrep -P "$(pgrep -P "$KCLI" | head -1)" core || true)
[ -n "$CORE" ] || { echo "core process not found" >&2; exit 1; }
pid_of() { pgrep -f "ss-local -s 127.0.0.1 -p $1 " | head -1; }

OUT=$W/figures
: > "$OUT"
note() { echo "$1 $2" >> "$OUT"; }
run() { "$PLOAD" "$@" -q 2>/dev/null || true; }

# side -> "proxy-type proxy-addr client-pid"
side_args() {
  case $1 in
    socks5.peer) echo "socks5 127.0.0.1:$DPORT -" ;;
    socks5.korvel) echo "socks5 127.0.0.1:$KS $CORE" ;;
    http.peer) echo "http 127.0.0.1:$SQPORT -" ;;
    http.korvel) echo "http 127.0.0.1:$KH $CORE" ;;
    ss-aes.peer) echo "socks5 127.0.0.1:$LA $(pid_of $SSA)" ;;
    ss-aes.korvel) echo "socks5 127.0.0.1:$KA $CORE" ;;
    ss-chacha.peer) echo "socks5 127.0.0.1:$LC $(pid_of $SSC)" ;;
    ss-chacha.korvel) echo "socks5 127.0.0.1:$KC $CORE" ;;
    ss-rate.peer) echo "socks5 127.0.0.1:$LR $(pid_of $SSR)" ;;
    ss-rate.korvel) echo "socks5 127.0.0.1:$KR $CORE" ;;
  esac
}
HZ=$(getconf CLK_TCK)

for r in $(seq 1 "$ROUNDS"); do
  for row in $ROWS; do
    for who in peer korvel; do
      read -r typ addr pid < <(side_args $row.$who)
      t0=0; [ "$pid" != - ] && t0=$(cpu_ticks "$pid")
      l=$(run bulk -x "$typ" -p "$addr" -t "$ORIGIN" -u /big -c 1 -T 1 -d "$DUR")
      note "$row.$who.bulk_gbit" "$(echo "$l" | kv gbps)"
      if [ "$pid" != - ]; then
        t1=$(cpu_ticks "$pid"); bytes=$(echo "$l" | kv bytes)
        note "$row.$who.cpu_s_per_gib" "$(awk -v a=$t0 -v b=$t1 -v hz=$HZ -v n=${bytes:-0} 'BEGIN{ if (n>0) printf "%.3f", (b-a)/hz/(n/1073741824) }')"
      fi
      # connections/s: the ss rows use the four-process server.
      rrow=$row; case $row in ss-*) rrow=ss-rate ;; esac
      read -r rtyp raddr _ < <(side_args $rrow.$who)
      l=$(run rate -x "$rtyp" -p "$raddr" -t "$ORIGIN" -u /small -c 128 -T 8 -d "$DUR" -n 10000000)
      note "$row.$who.cps128" "$(echo "$l" | kv cps)"
      note "$row.$who.cps128_p99_us" "$(echo "$l" | kv p99_ms | awk '{printf "%.0f", $1*1000}')"
    done
    echo "round $r $row done" >&2
  done
done

# Idle memory per connection: HOLD_N through a fresh korvel whose only listener goes through
# the ss outbound, through one that relays DIRECT (the engine's floor under the ss figure),
# and through ss-local (restarted first), each measured alone.
hold() { # addr pid label
  local base held idle f=$W/hold.$3
  sleep 1; base=$(rss_kib "$2")
  "$PLOAD" hold -x socks5 -p "$1" -t "$ORIGIN" -u /small -n "$HOLD_N" -c 200 -T 4 -d 60 -s 6 -q > "$f" 2>/dev/null &
  local hp=$!
  for _ in $(seq 1 600); do grep -q READY "$f" && break; sleep 0.1; done
  sleep 1; held=$(rss_kib "$2")
  idle=$(grep READY "$f" | kv idle || true)
  wait $hp || true
  [ "${idle:-0}" -gt 0 ] && note "idle.$3.kib_per_conn" "$(awk -v b=$base -v h=$held -v n=$idle 'BEGIN{printf "%.2f", (h-b)/n}')"
  return 0
}
fresh_korvel() { # label port proxy-line
  local port=$2 dir=$W/mem-$1
  mkdir -p "$dir/home"
  cat > "$dir/k.yaml" <<MY
log-level: warning
find-process-mode: off
proxies:
  - {name: ss-aes, type: ss, server: 127.0.0.1, port: $SSA, cipher: aes-128-gcm, password: $KEY}
listeners:
  - {name: in, type: socks, listen: 127.0.0.1, port: $port, udp: false$3}
rules:
  - MATCH,DIRECT
MY
  setsid "$CLI" run "$dir/k.yaml" --home "$dir/home" > "$dir/out" 2>&1 < /dev/null &
  MEMCLI=$!
  PIDS+=($MEMCLI)
  wait_port "$port"
  MEMCORE=$(pgrep -P "$MEMCLI" core || true)
}
stop_pid() { pkill -TERM -P "$1" 2>/dev/null || true; kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
for side in ss direct; do
  p=$(free_port)
  extra=""; [ $side = ss ] && extra=", proxy: ss-aes"
  fresh_korvel $side "$p" "$extra"
  hold "127.0.0.1:$p" "$MEMCORE" "korvel-$side"
  stop_pid "$MEMCLI"
done
p=$(free_port)
setsid ss-local -s 127.0.0.1 -p $SSA -b 127.0.0.1 -l $p -k $KEY -m aes-128-gcm "${SS_OPTS[@]}" > "$W/ss-local-mem.out" 2>&1 < /dev/null &
MEMSS=$!; PIDS+=($MEMSS)
wait_port "$p"
hold "127.0.0.1:$p" "$MEMSS" ss-local

echo "# median of $ROUNDS rounds, ${DUR}s each; origin nginx; load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$OUT" "$ROWS" <<'PY'
import sys, statistics, collections
vals = collections.OrderedDict()
for line in open(sys.argv[1]):
    k, _, v = line.strip().partition(' ')
    try: vals.setdefault(k, []).append(float(v))
    except ValueError: pass
med = {k: statistics.median(v) for k, v in vals.items()}
peer = {"socks5": "dante", "http": "squid", "ss-aes": "ss-local", "ss-chacha": "ss-local"}
print(f"{'row':10} {'figure':28} {'peer':>10} {'korvel':>10} {'ratio':>7}")
for row in sys.argv[2].split():
    for k, title in (("bulk_gbit", "bulk Gbit/s"), ("cpu_s_per_gib", "client CPU s/GiB"),
                     ("cps128", "connections/s (128)"), ("cps128_p99_us", "  p99 us")):
        p, q = med.get(f"{row}.peer.{k}"), med.get(f"{row}.korvel.{k}")
        if p is None or q is None: continue
        print(f"{row:10} {title:28} {p:10.2f} {q:10.2f} {q / p if p else 0:7.2f}   ({peer[row]})")
for k in ("idle.korvel-ss.kib_per_conn", "idle.ss-local.kib_per_conn",
          "idle.korvel-direct.kib_per_conn"):
    if k in med: print(f"{k}: {med[k]}")
PY
