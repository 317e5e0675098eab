#!/bin/bash
# The Shadowsocks plugins side by side in one run: korvel (SOCKS inbound -> ss with the
# plugin) against ss-local with the plugin's own client (obfs-local, ss-v2ray-plugin,
# kcptun-client), both towards the same plugin server (obfs-server tls, ss-v2ray-plugin
# server with mux, kcptun-server), ss-server (chacha20-ietf-poly1305) and nginx. Rounds
# interleave korvel and the peer; medians.
#
#   bench/plugins/compare.sh [BUILD_DIR]        (default build/release)
# Environment: ROUNDS (3), DUR (seconds per bulk, 5), HOLD_N (idle connections for the
#   memory figure, 1000), PLUGINS ("obfs v2ray kcptun"; "none" adds plain ss), KCP_OPTS (more kcptun keys for korvel,
#   e.g. "acknodelay: true").
# Figures per plugin and side: one-stream bulk Gbit/s; CPU seconds per GiB of the client
# side (korvel's core; ss-local and its plugin process); KiB per idle connection (PSS growth
# of the client side with HOLD_N connections held, each after one request, measured first on
# fresh processes). Each plugin has a core of its own.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
CLI=$BUILD/tools/brisq-cli/brisq-cli
ROUNDS=${ROUNDS:-3}; DUR=${DUR:-5}; HOLD_N=${HOLD_N:-1000}; PLUGINS=${PLUGINS:-"obfs v2ray kcptun"}
[ -x "$CLI" ] || { echo "missing $CLI (build brisq-cli and core)" >&2; exit 1; }
for p in nginx ss-server ss-local obfs-server obfs-local ss-v2ray-plugin kcptun-server kcptun-client; do
  command -v $p >/dev/null || [ -x /usr/sbin/$p ] || { echo "missing $p" >&2; exit 1; }
done

W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-plugins-bench.XXXXXX)
chmod 755 "$W"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
start() { "$@" >"$W/log.$(basename "$1").$RANDOM" 2>&1 & PIDS+=($!); }

cc -O2 -pthread -o "$W/pload" "$HERE/../tools/pload.c" -lssl -lcrypto
PLOAD=$W/pload
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
wait_tcp() { for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done; return 1; }
wait_udp() { local h; h=$(printf '0100007F:%04X' "$1"); for _ in $(seq 1 100); do grep -q "$h" /proc/net/udp && return 0; sleep 0.1; done; return 1; }
# CPU seconds of processes and their children (ss-local's plugin runs as its child).
cpu() {
  local total=0 p
  for p in $(for q in $1; do echo "$q"; pgrep -P "$q" || true; done); do
    total=$(awk -v t="$total" '{print t + ($14 + $15) / 100}' "/proc/$p/stat")
  done
  echo "$total"
}
pss_kib() {
  local total=0 p
  for p in $(for q in $1; do echo "$q"; pgrep -P "$q" || true; done); do
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")))
  done
  echo "$total"
}

# Origin: one nginx port per plugin, so korvel's rules can pick the proxy by destination port.
mkdir -p "$W/www" "$W/tmp"
truncate -s 8G "$W/www/big"
echo small > "$W/www/small"
declare -A OPORT SPORT KPORT LPORT
LISTEN=""
for p in $PLUGINS; do OPORT[$p]=$(free_port); LISTEN="$LISTEN listen 127.0.0.1:${OPORT[$p]};"; done
cat > "$W/nginx.conf" <<NG
worker_processes 2; pid $W/nginx.pid; error_log $W/error.log crit; daemon off;
events { worker_connections 8192; }
http { access_log off; sendfile on; keepalive_timeout 600s; keepalive_requests 100000;
  client_body_temp_path $W/tmp; proxy_temp_path $W/tmp; fastcgi_temp_path $W/tmp;
  uwsgi_temp_path $W/tmp; scgi_temp_path $W/tmp; default_type application/octet-stream;
  server { $LISTEN root $W/www; } }
NG
start "$(command -v nginx || echo /usr/sbin/nginx)" -p "$W" -c "$W/nginx.conf" -e "$W/error.log"

SS=$(free_port)
start ss-server -s 127.0.0.1 -p "$SS" -k bench-pass -m chacha20-ietf-poly1305 -t 600
wait_tcp "$SS"
KEY=bench-kcp-key
for p in $PLUGINS; do
  SPORT[$p]=$(free_port)
  case $p in
    none) SPORT[$p]=$SS ;;
    obfs) start obfs-server -s 127.0.0.1 -p "${SPORT[$p]}" --obfs tls -r "127.0.0.1:$SS" -t 600; wait_tcp "${SPORT[$p]}" ;;
    v2ray) start ss-v2ray-plugin -server -localAddr 127.0.0.1 -localPort "${SPORT[$p]}" -remoteAddr 127.0.0.1 -remotePort "$SS" -loglevel none; wait_tcp "${SPORT[$p]}" ;;
    kcptun) start kcptun-server -l "127.0.0.1:${SPORT[$p]}" -t "127.0.0.1:$SS" --key "$KEY" --smuxver 2 --quiet; wait_udp "${SPORT[$p]}" ;;
  esac
done

# korvel: a core of its own per plugin (a SOCKS port, one proxy).
korvel_opts() {
  case $1 in
    none) echo "udp: false" ;;
    obfs) echo "plugin: obfs, plugin-opts: {mode: tls, host: www.example.com}" ;;
    v2ray) echo "plugin: v2ray-plugin, plugin-opts: {mode: websocket, mux: true}" ;;
    kcptun) echo "plugin: kcptun, plugin-opts: {key: $KEY${KCP_OPTS:+, $KCP_OPTS}}" ;;
  esac
}
declare -A KSOCKS CORE PEER
for p in $PLUGINS; do
  KSOCKS[$p]=$(free_port)
  cat > "$W/korvel-$p.yaml" <<Y
socks-port: ${KSOCKS[$p]}
log-level: warning
proxies:
  - {name: $p, type: ss, server: 127.0.0.1, port: ${SPORT[$p]}, cipher: chacha20-ietf-poly1305, password: bench-pass, $(korvel_opts "$p")}
rules:
  - MATCH,$p
Y
  "$CLI" run "$W/korvel-$p.yaml" >"$W/korvel-$p.log" 2>&1 &
  cli=$!; PIDS+=($cli)
  wait_tcp "${KSOCKS[$p]}"
  CORE[$p]=$(pgrep -P "$cli" | head -1)
done

# ss-local with each plugin's own client: obfs-local and ss-v2ray-plugin as its plugins (its
# children); kcptun-client, which does not read the plugin environment, as a tunnel of its own
# that ss-local dials.
for p in $PLUGINS; do
  LPORT[$p]=$(free_port)
  popts=(); server=${SPORT[$p]}; extra=
  case $p in
    none) ;;
    obfs) popts=(--plugin obfs-local --plugin-opts "obfs=tls;obfs-host=www.example.com") ;;
    v2ray) popts=(--plugin ss-v2ray-plugin --plugin-opts "mux=1") ;;
    kcptun)
      server=$(free_port)
      start kcptun-client -l "127.0.0.1:$server" -r "127.0.0.1:${SPORT[$p]}" --key "$KEY" --smuxver 2 --quiet
      extra=${PIDS[-1]}
      wait_tcp "$server" ;;
  esac
  start ss-local -s 127.0.0.1 -p "$server" -l "${LPORT[$p]}" -b 127.0.0.1 -k bench-pass \
    -m chacha20-ietf-poly1305 -t 600 "${popts[@]}"
  PEER[$p]="${PIDS[-1]} $extra"
  wait_tcp "${LPORT[$p]}"
done

med() { sort -g | awk '{a[NR]=$1} END {if (NR==0) {print "-"; exit} m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.2f\n", m}'; }
side_of() { if [ "$2" = korvel ]; then echo "127.0.0.1:${KSOCKS[$1]} ${CORE[$1]}"; else echo "127.0.0.1:${LPORT[$1]} ${PEER[$1]}"; fi; }

declare -A R
# Idle memory first, while every process is fresh (later bulk rounds leave heaps that a
# second measurement would reuse).
for p in $PLUGINS; do
  for side in korvel peer; do
    read -r proxy pid <<< "$(side_of "$p" "$side")"
    m0=$(pss_kib "$pid")
    "$PLOAD" hold -x socks5 -p "$proxy" -t "127.0.0.1:${OPORT[$p]}" -u /small -n "$HOLD_N" -c 64 \
      -s 4 -d 60 > "$W/hold.out" 2>&1 &
    hp=$!
    for _ in $(seq 1 300); do grep -q READY "$W/hold.out" && break; sleep 0.1; done
    sleep 1  # settle: the request's buffers released, the relays idle
    m1=$(pss_kib "$pid")
    wait $hp || true
    R[$p.$side.idle]="$(awk -v a="$m0" -v b="$m1" -v n="$HOLD_N" 'BEGIN{printf "%.1f", (b-a)/n}')"
  done
done
for round in $(seq 1 "$ROUNDS"); do
  for p in $PLUGINS; do
    for side in korvel peer; do
      read -r proxy pid <<< "$(side_of "$p" "$side")"
      c0=$(cpu "$pid")
      out=$("$PLOAD" bulk -x socks5 -p "$proxy" -t "127.0.0.1:${OPORT[$p]}" -u /big -c 1 -d "$DUR")
      c1=$(cpu "$pid")
      bytes=$(echo "$out" | kv bytes); gbps=$(echo "$out" | kv gbps)
      R[$p.$side.gbps]+="$gbps "
      R[$p.$side.cpu]+="$(awk -v a="$c0" -v b="$c1" -v n="$bytes" 'BEGIN{ if (n>0) printf "%.3f", (b-a)/(n/1073741824); else print 0}') "
    done
  done
done

printf '%-8s %-26s %10s %10s %8s\n' plugin figure korvel peer ratio
for p in $PLUGINS; do
  for f in gbps cpu idle; do
    k=$(echo "${R[$p.korvel.$f]}" | tr ' ' '\n' | grep . | med)
    s=$(echo "${R[$p.peer.$f]}" | tr ' ' '\n' | grep . | med)
    case $f in gbps) name="bulk Gbit/s" ;; cpu) name="client CPU s per GiB" ;; idle) name="KiB per idle connection" ;; esac
    printf '%-8s %-26s %10s %10s %8s\n' "$p" "$name" "$k" "$s" "$(awk -v a="$k" -v b="$s" 'BEGIN{ if (b>0) printf "%.2f", a/b; else print "-"}')"
  done
done
