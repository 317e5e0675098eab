#!/bin/bash
# connect.sh [BUILD_DIR] -- what a name costs a new connection: short connections/s through
# the core's mixed port (SOCKS5, 128 in flight, 8 client threads), the destination given by
# name (resolved by the dns section's resolver, from its cache) and by address, interleaved
# over ROUNDS, side by side in one run. Loopback only: an nginx origin, a dnsmasq that knows
# the name (TTL one hour), the core through brisq-cli.
# Env: ROUNDS (3), DUR (seconds per run, 5), KORVEL_THREADS (the core's; default one per
#      processor). Needs nginx-light, dnsmasq, a C compiler and libssl-dev (the load client).
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-3}; DUR=${DUR:-5}
W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-dns-connect.XXXXXX)
chmod 755 "$W"  # nginx workers read the files
CLI=$BUILD/tools/brisq-cli/brisq-cli
[ -x "$CLI" ] || { echo "build the release preset first ($CLI)" >&2; exit 1; }
PLOAD=$W/pload
cc -O2 -pthread -o "$PLOAD" "$HERE/../tools/pload.c" -lssl -lcrypto || exit 1
ulimit -n 20000 2>/dev/null || true

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- -"$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && trap - EXIT
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 never opened" >&2; return 1
}
O=$(free_port); DM=$(free_port); M=$(free_port)

mkdir -p "$W/www" "$W/tmp"
head -c 64 /dev/zero | tr '\0' x > "$W/www/small"
cat > "$W/nginx.conf" <<NG
worker_processes 4;
worker_rlimit_nofile 20000;
pid $W/nginx.pid;
error_log $W/nginx-error.log crit;
daemon off;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  client_body_temp_path $W/tmp/body; proxy_temp_path $W/tmp/proxy;
  fastcgi_temp_path $W/tmp/fcgi; uwsgi_temp_path $W/tmp/uwsgi; scgi_temp_path $W/tmp/scgi;
  server { listen 127.0.0.1:$O; root $W/www; }
}
NG
setsid nginx -p "$W" -c "$W/nginx.conf" > "$W/nginx.out" 2>&1 < /dev/null & pids+=($!)
setsid /usr/sbin/dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=127.0.0.1 --port=$DM --pid-file= --local-ttl=3600 \
  --address=/origin.bench.test/127.0.0.1 > "$W/dnsmasq.out" 2>&1 < /dev/null & pids+=($!)
mkdir -p "$W/home"
cat > "$W/config.yaml" <<C
mixed-port: $M
log-level: warning
dns:
  enable: true
  nameserver: [127.0.0.1:$DM]
  default-nameserver: [127.0.0.1:$DM]
rules:
  - MATCH,DIRECT
C
setsid env XDG_CONFIG_HOME="$W/home" "$CLI" run "$W/config.yaml" > "$W/core.out" 2>&1 < /dev/null & pids+=($!)
wait_port $O && wait_port $M || exit 1

rate() { # extra pload arguments
  "$PLOAD" rate -x socks5 -p 127.0.0.1:$M -t 127.0.0.1:$O -u /small -c 128 -T 8 -d "$DUR" "$@" 2>/dev/null
}
rate -H origin.bench.test -d 1 > /dev/null  # the name into the cache
OUT=$W/figures; : > "$OUT"
for r in $(seq 1 "$ROUNDS"); do
  for side in by-ip by-name; do
    if [ $side = by-name ]; then l=$(rate -H origin.bench.test); else l=$(rate); fi
    echo "$side.cps $(echo "$l" | sed -n 's/.*\bcps=\([0-9.]*\).*/\1/p')" >> "$OUT"
    echo "$side.p99 $(echo "$l" | sed -n 's/.*\bp99_ms=\([0-9.]*\).*/\1/p')" >> "$OUT"
    echo "$side.err $(echo "$l" | sed -n 's/.*\berr=\([0-9]*\).*/\1/p')" >> "$OUT"
  done
  echo "round $r done" >&2
done
median() { awk -v k="$1" '$1==k {print $2}' "$OUT" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ip=$(median by-ip.cps); name=$(median by-name.cps)
echo "# median of $ROUNDS interleaved rounds, ${DUR}s each; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %12s %10s %8s\n' side "conn/s" "p99 ms" errors
for side in by-ip by-name; do
  printf '%-10s %12s %10s %8s\n' $side "$(median $side.cps)" "$(median $side.p99)" "$(median $side.err)"
done
python3 -c "import sys; a,b=float(sys.argv[1] or 0),float(sys.argv[2] or 0); print('by-name / by-ip: %.3f' % (b/a if a else 0))" "$ip" "$name"
