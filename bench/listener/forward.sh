#!/bin/bash
# forward.sh SERVER [SERVER...] -- one-stream download through the HTTP inbound, plain
# forwarding (absolute-URI GET) and CONNECT side by side, for one or more builds of
# korvel_inbound_server in one run (for example the binary before and after a change).
#
# Starts an nginx origin on loopback serving /big (SIZE, default 2G), then, interleaved over
# ROUNDS (default 3), downloads it with curl through each server: "-x http://" (plain) and
# "-p -x http://" (CONNECT), and directly from the origin. Prints Gbit/s per round and the
# median per label. Every download is capped in time (MAXTIME, default 120 s).
# Env: SIZE, ROUNDS, MAXTIME, PORT_BASE (28000), WORK (scratch directory).
set -u
[ $# -ge 1 ] || { echo "usage: $0 SERVER [SERVER...]" >&2; exit 2; }
WORK=${WORK:-${TMPDIR:-/tmp}/korvel-forward-bench}
SIZE=${SIZE:-2G}
ROUNDS=${ROUNDS:-3}
MAXTIME=${MAXTIME:-120}
B=${PORT_BASE:-28000}
O=$((B + 80))
mkdir -p $WORK/www $WORK/tmp
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT
wait_port() {
  local i
  for i in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 never opened" >&2; return 1
}

[ "$(stat -c %s $WORK/www/big 2>/dev/null)" = "$(numfmt --from=iec $SIZE)" ] ||
  head -c $SIZE /dev/zero > $WORK/www/big
cat > $WORK/nginx.conf <<NG
worker_processes 2; pid $WORK/nginx.pid; error_log $WORK/nginx-error.log crit; daemon off;
events { worker_connections 1024; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_timeout 600s;
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fcgi; uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  types { } default_type application/octet-stream;
  server { listen 127.0.0.1:$O; root $WORK/www; }
}
NG
/usr/sbin/nginx -p $WORK -c $WORK/nginx.conf -e $WORK/nginx-error.log & PIDS+=($!)
wait_port $O || exit 1

LABELS=(direct)
i=0
for s in "$@"; do
  i=$((i + 1))
  port=$((B + i))
  "$s" $port > $WORK/server$i.log 2>&1 & PIDS+=($!)
  wait_port $port || exit 1
  LABELS+=("plain#$i" "connect#$i")
done

gbit() { # curl args...: Gbit/s of one download of /big
  curl -s --max-time $MAXTIME -o /dev/null -w '%{size_download} %{time_total}\n' "$@" \
    http://$ORIGIN/big | awk '{ if ($2 > 0) printf "%.2f\n", $1 * 8 / $2 / 1e9; else print 0 }'
}
ORIGIN=127.0.0.1:$O
declare -A R
for r in $(seq 1 $ROUNDS); do
  R[direct]+="$(gbit) "
  for i in $(seq 1 $#); do
    port=$((B + i))
    R[plain#$i]+="$(gbit -x http://127.0.0.1:$port) "
    R[connect#$i]+="$(gbit -p -x http://127.0.0.1:$port) "
  done
done
i=0
for s in "$@"; do i=$((i + 1)); echo "#$i = $s"; done
for l in "${LABELS[@]}"; do
  med=$(echo ${R[$l]} | tr ' ' '\n' | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf "%-10s median %6s Gbit/s   rounds: %s\n" "$l" "$med" "${R[$l]}"
done
