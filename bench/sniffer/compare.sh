#!/bin/bash
# End-to-end cost of protocol sniffing, side by side in one run: short connections through
# the core's SOCKS5 port to an address-only destination (connect, a canned TLS client hello or
# a browser's GET head, the origin's fixed answer, close), 128 in flight, with the sniffer off,
# sniffing HTTP and sniffing TLS; beside haproxy routing the same client hellos by
# req.ssl_sni (and a plain haproxy TCP relay as the floor). The origin is nginx: the GET gets
# a 200, the hello a 400 (either is the "fixed answer"; pload -P counts any answer that ends).
#
#   bench/sniffer/compare.sh [BUILD_DIR]      (default build/release)
# Environment: ROUNDS (5), DUR (seconds per measurement, 5), THREADS (load client, 8).
# Output: connections/s and core CPU per connection (µs, user+system of the core process over
# the measurement) per label, medians of the rounds, and the ratios to the sniffer-off runs
# taken within each round.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
CLI=$BUILD/tools/brisq-cli/brisq-cli
ROUNDS=${ROUNDS:-5}; DUR=${DUR:-5}; THREADS=${THREADS:-8}
[ -x "$CLI" ] || { echo "missing $CLI (build the release preset)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)
[ -x "$NGINX" ] && [ -x "$HAPROXY" ] || { echo "needs nginx and haproxy" >&2; exit 1; }

W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-sniff-bench.XXXXXX)
chmod 755 "$W"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM -- -"$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && trap "echo kept $W" EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 not up" >&2; return 1; }
kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
cpu_ticks() { awk '{print $14 + $15}' /proc/$1/stat; }

cc -O2 -pthread -o "$W/pload" "$HERE/../tools/pload.c" -lssl -lcrypto
# The payloads: curl's client hello (as the sniffer's tests carry it) and a browser's GET.
python3 - "$ROOT/src/component/sniffer/testdata.hpp" "$W/hello.bin" <<'PY'
import re, sys
src = open(sys.argv[1]).read()
body = re.search(r"kCurlClientHello\[\] = \{(.*?)\};", src, re.S).group(1)
open(sys.argv[2], "wb").write(bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", body)))
PY
printf 'GET / HTTP/1.1\r\nHost: www.example.com\r\nConnection: close\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: en-US,en;q=0.9\r\n\r\n' > "$W/get.txt"

O=$(free_port); H=$(free_port); HP=$(free_port); K0=$(free_port); K1=$(free_port); K2=$(free_port)
mkdir -p "$W/tmp"
cat > "$W/nginx.conf" <<NG
worker_processes 4;
worker_rlimit_nofile 20000;
pid $W/nginx.pid;
error_log $W/nginx.err crit;
daemon off;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off;
  client_body_temp_path $W/tmp; proxy_temp_path $W/tmp; fastcgi_temp_path $W/tmp;
  uwsgi_temp_path $W/tmp; scgi_temp_path $W/tmp;
  server { listen 127.0.0.1:$O backlog=4096; keepalive_timeout 0; location / { return 200 "ok\n"; } }
}
NG
setsid "$NGINX" -c "$W/nginx.conf" -p "$W" > /dev/null 2>&1 & PIDS+=($!)
cat > "$W/haproxy.cfg" <<HA
global
  maxconn 9000
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend sni
  bind 127.0.0.1:$H
  tcp-request inspect-delay 1s
  tcp-request content accept if { req.ssl_hello_type 1 }
  use_backend origin if { req.ssl_sni -i www.example.com }
  default_backend origin
frontend plain
  bind 127.0.0.1:$HP
  default_backend origin
backend origin
  server o 127.0.0.1:$O
HA
setsid "$HAPROXY" -f "$W/haproxy.cfg" > "$W/haproxy.out" 2>&1 & PIDS+=($!)

# Three cores: the same rules, the sniffer off, on for HTTP, on for TLS (override off: the
# sniffed name decides the rule, the dial stays on the address).
core_pid=()
start_core() { # NAME PORT SNIFFER-SECTION
  mkdir -p "$W/$1-home"
  cat > "$W/$1.yaml" <<KV
mixed-port: $2
log-level: warning
find-process-mode: off
sniffer:
$3
rules:
  - DOMAIN,www.example.com,DIRECT
  - MATCH,DIRECT
KV
  setsid env XDG_CONFIG_HOME="$W/$1-home" "$CLI" run "$W/$1.yaml" > "$W/$1.out" 2>&1 < /dev/null &
  PIDS+=($!)
  local cli=$!
  wait_port "$2"
  core_pid+=("$(pgrep -P "$cli" | head -1)")
}
start_core off "$K0" "  enable: false"
start_core http "$K1" "  enable: true
  override-destination: false
  sniff: {HTTP: {ports: [$O]}}"
start_core tls "$K2" "  enable: true
  override-destination: false
  sniff: {TLS: {ports: [$O]}}"
wait_port "$O"; wait_port "$H"; wait_port "$HP"
TICK=$(getconf CLK_TCK)

# LABEL PLOAD-TARGET-ARGS PAYLOAD CORE-INDEX(-1: none)
measure() {
  local label=$1 args=$2 payload=$3 idx=$4 before=0 after=0
  [ "$idx" -ge 0 ] && before=$(cpu_ticks "${core_pid[$idx]}")
  local line
  line=$("$W/pload" rate -t 127.0.0.1:$O $args -P "$W/$payload" -c 128 -T "$THREADS" -d "$DUR" -n 2000000 -w 10 -q)
  local ok cps
  ok=$(echo "$line" | kv ok); cps=$(echo "$line" | kv cps)
  echo "$label $cps $r" >> "$W/cps"
  echo "$label $(echo "$line" | kv err) $r" >> "$W/err"
  if [ "$idx" -ge 0 ]; then
    after=$(cpu_ticks "${core_pid[$idx]}")
    python3 -c "print('$label', ($after-$before)/$TICK/max($ok,1)*1e6, '$r')" >> "$W/cpu"
  fi
}

for r in $(seq 1 "$ROUNDS"); do
  measure off-get "-x socks5 -p 127.0.0.1:$K0" get.txt 0
  measure http-get "-x socks5 -p 127.0.0.1:$K1" get.txt 1
  measure off-hello "-x socks5 -p 127.0.0.1:$K0" hello.bin 0
  measure tls-hello "-x socks5 -p 127.0.0.1:$K2" hello.bin 2
  measure haproxy-sni "-x direct -t 127.0.0.1:$H -p 127.0.0.1:$H" hello.bin -1
  measure haproxy-plain "-x direct -t 127.0.0.1:$HP -p 127.0.0.1:$HP" hello.bin -1
done

echo "== connections/s (medians over $ROUNDS rounds, 128 in flight)"
python3 "$HERE/../tools/med.py" < "$W/cps"
echo "== errors per measurement"
python3 "$HERE/../tools/med.py" < "$W/err"
echo "== core CPU per connection, µs"
python3 "$HERE/../tools/med.py" < "$W/cpu"
echo "== rate ratio to the sniffer off (same payload, same round)"
grep -E '^(off-get|http-get) ' "$W/cps" | python3 "$HERE/../tools/med.py" --ratio off-get
grep -E '^(off-hello|tls-hello|haproxy-sni|haproxy-plain) ' "$W/cps" | python3 "$HERE/../tools/med.py" --ratio off-hello
echo "== CPU per connection, sniffing minus off (µs, same round)"
python3 - "$W/cpu" <<'PY'
import sys, statistics
rows = {}
for line in open(sys.argv[1]):
    k, v, r = line.split()
    rows.setdefault(r, {})[k] = float(v)
for a, b in (("http-get", "off-get"), ("tls-hello", "off-hello")):
    d = [x[a] - x[b] for x in rows.values() if a in x and b in x]
    if d: print(f"{a:28s} +{statistics.median(d):.2f} µs (min {min(d):.2f}, max {max(d):.2f}, n={len(d)})")
PY
