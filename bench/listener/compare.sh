#!/bin/bash
# compare.sh BUILD_DIR -- the local proxies side by side with peer proxies, one run, loopback only.
#
# Starts an nginx origin (/small 64 B, /big 2 GiB), microsocks, danted, squid, tinyproxy,
# haproxy (plain TCP relay, the "no protocol" ceiling; and a TLS-terminating one) and the engine
# itself as a user runs it (brisq-cli run from BUILD_DIR: the real core with a configuration
# that opens a mixed, a SOCKS and an HTTP port, and a mixed and an HTTP listener speaking TLS,
# log level warning, every connection DIRECT), then measures, interleaved over ROUNDS:
#   bulk   one-stream download of /big, Gbit/s             (bulk.txt)
#   rate   short connections/s with 128 in flight, p50/p99 (rate.txt)
#   idle   KiB per idle connection with N (5000) held open (idlemem.txt)
#   sys    per connection, over a fixed number of connections (SYSN, 5000, 32 in flight):
#          system calls (perf's raw_syscalls), user and kernel instructions and CPU time of
#          each server, and the core's system calls by name (strace -c)    (syscalls.txt)
#   instr  user-space instructions per connection of the core (valgrind's callgrind, exact
#          and unaffected by the machine's load), INSTRN (2000) connections of each korvel
#          label, 8 in flight, with the functions that cost the most        (instr.txt)
#   prof   a perf profile of the core under the connection-rate load of PROF_LABELS
#          (korvel-s5 korvel-tunnel; base-* labels too), its top symbols                    (profile-LABEL.txt)
# Results go to $OUT (default $TMPDIR/korvel-listener-bench/results). Every load run is capped
# in time. Needs: nginx-light dante-server microsocks squid tinyproxy haproxy openssl, a C
# compiler and libssl-dev. The TLS rows (labels *-tls*) count the handshake into every
# connection.
# Env: ROUNDS (3), SKIP="bulk rate idle" to leave parts out, PORT_BASE (27000),
#      ONLY (a regular expression over labels for the bulk and rate parts, e.g.
#      "^(origin|haproxy|korvel-tls)"), IDLE_ONLY (a regular expression over labels, e.g. "^korvel", for
#      the idle part),
#      KORVEL_THREADS (the core's network threads; default one per processor),
#      SERVER_CPUS (e.g. "0,1": every proxy under test, korvel included, runs on these
#      processors only; the origin and the load client run on the others),
#      BASE_CORE (another build's core binary, e.g. main's: it runs beside as "base", with a
#      SOCKS, an HTTP and a mixed port and the tunnel, rows base-s5, base-connect, base-tunnel,
#      so a change is measured against its base in the same run).
set -u
BUILD=$(cd "${1:-build/release}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${WORK:-${TMPDIR:-/tmp}/korvel-listener-bench}
RUN=$WORK/run; C=$RUN/conf; L=$RUN/log; P=$RUN/pids
OUT=${OUT:-$WORK/results}
ROUNDS=${ROUNDS:-3}
SKIP=${SKIP:-}
B=${PORT_BASE:-27000}
O=$((B + 80)); MS=$((B + 1)); DA=$((B + 2)); SQ=$((B + 3)); TP=$((B + 4)); HA=$((B + 5))
KM=$((B + 10)); KS=$((B + 11)); KH=$((B + 12)); KTM=$((B + 13)); KTH=$((B + 14)); KT=$((B + 15))
HAT=$((B + 6))
KBM=$((B + 20)); KBS=$((B + 21)); KBH=$((B + 22)); KBT=$((B + 25))
BASE_CORE=${BASE_CORE:-}
ORIGIN=127.0.0.1:$O
mkdir -p $C $L $P $RUN/www $RUN/tmp $OUT
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"
PLOAD=$WORK/pload
[ $PLOAD -nt $HERE/../tools/pload.c ] ||
  cc -O2 -pthread -o $PLOAD $HERE/../tools/pload.c -lssl -lcrypto || exit 1
CLI=$BUILD/tools/brisq-cli/brisq-cli
[ -x $CLI ] || { echo "build brisq-cli and core first (release preset)"; exit 1; }

# Processor placement: servers under test on SERVER_CPUS, the origin and the client elsewhere.
SRV=(); CLI_CPU=()
if [ -n "${SERVER_CPUS:-}" ]; then
  rest=$(python3 -c "import os,sys
srv=set()
for p in sys.argv[1].split(','):
    a,_,b=p.partition('-'); srv.update(range(int(a),int(b or a)+1))
print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)-srv)))" "$SERVER_CPUS")
  SRV=(taskset -c "$SERVER_CPUS"); CLI_CPU=(taskset -c "$rest")
fi
bg() { local n=$1; shift; setsid "$@" > "$L/$n.out" 2>&1 < /dev/null & echo $! > "$P/$n.pid"; }
# Every process of a server started by bg (its session), comma-separated.
pids_of() { pgrep -d, -s "$(cat $P/$1.pid)"; }
stop_one() {
  local f=$P/$1.pid p i
  [ -e "$f" ] || return 0
  p=$(cat "$f")
  kill -TERM -- -"$p" 2>/dev/null
  for i in $(seq 1 100); do kill -0 -- -"$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- -"$p" 2>/dev/null
  rm -f "$f"
}
wait_port() { # PORT: poll until something accepts on it (bounded, 10 s)
  local i
  for i in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 never opened" >&2; return 1
}

write_confs() {
  [ -s $RUN/www/small ] || head -c 64 /dev/zero | tr '\0' x > $RUN/www/small
  [ -s $RUN/www/big ] || head -c 2G /dev/zero > $RUN/www/big
  # One P-256 certificate for every TLS listener (the clients do not check it).
  KH_HOME=$RUN/korvel-home/korvel
  mkdir -p $KH_HOME
  [ -s $KH_HOME/bench.key ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
    -nodes -keyout $KH_HOME/bench.key -out $KH_HOME/bench.pem -days 30 -subj /CN=127.0.0.1 \
    2>/dev/null
  cat $KH_HOME/bench.pem $KH_HOME/bench.key > $C/haproxy-tls.pem
  cat > $C/nginx.conf <<NG
worker_processes 4;
worker_rlimit_nofile 20000;
pid $RUN/nginx.pid;
error_log $L/nginx-error.log crit;
daemon off;
events { worker_connections 16384; multi_accept on; }
http {
  access_log off; sendfile on; tcp_nopush on;
  keepalive_timeout 600s; keepalive_requests 100000; client_header_timeout 600s;
  client_body_temp_path $RUN/tmp/body; proxy_temp_path $RUN/tmp/proxy;
  fastcgi_temp_path $RUN/tmp/fcgi; uwsgi_temp_path $RUN/tmp/uwsgi; scgi_temp_path $RUN/tmp/scgi;
  types { } default_type application/octet-stream;
  server { listen $ORIGIN backlog=4096 reuseport; root $RUN/www; }
}
NG
  cat > $C/danted.conf <<DN
logoutput: $L/danted.log
errorlog: $L/danted.err
internal: 127.0.0.1 port = $DA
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
  cat > $C/squid.conf <<SQC
http_port 127.0.0.1:$SQ
acl localnet src 127.0.0.0/8
acl SSL_ports port $O
acl CONNECT method CONNECT
http_access allow localnet
http_access deny all
cache deny all
cache_mem 8 MB
access_log none
cache_store_log none
cache_log $L/squid-cache.log
pid_filename $RUN/squid.pid
coredump_dir $RUN/tmp
max_filedescriptors 20000
cache_effective_user proxy
shutdown_lifetime 1 seconds
via off
forwarded_for delete
client_persistent_connections on
server_persistent_connections off
SQC
  cat > $C/tinyproxy.conf <<TPC
User nobody
Group nogroup
Port $TP
Listen 127.0.0.1
Timeout 600
MaxClients 12000
LogLevel Critical
Allow 127.0.0.1
ConnectPort $O
DisableViaHeader Yes
TPC
  cat > $C/haproxy.cfg <<HAC
global
  maxconn 9000
defaults
  mode tcp
  timeout connect 10s
  timeout client 600s
  timeout server 600s
frontend fe
  bind 127.0.0.1:$HA
  default_backend be
frontend fe_tls
  bind 127.0.0.1:$HAT ssl crt $C/haproxy-tls.pem
  default_backend be
backend be
  server s1 $ORIGIN
HAC
  cat > $C/korvel.yaml <<KV
mixed-port: $KM
socks-port: $KS
port: $KH
log-level: warning
listeners:
  - {name: tls-mixed, type: mixed, listen: 127.0.0.1, port: $KTM, udp: false,
     certificate: bench.pem, private-key: bench.key}
  - {name: tls-http, type: http, listen: 127.0.0.1, port: $KTH,
     certificate: bench.pem, private-key: bench.key}
tunnels:
  - tcp,127.0.0.1:$KT,$ORIGIN
rules:
  - MATCH,DIRECT
KV
  cat > $C/korvelb.yaml <<KB
mixed-port: $KBM
socks-port: $KBS
port: $KBH
log-level: warning
tunnels:
  - tcp,127.0.0.1:$KBT,$ORIGIN
rules:
  - MATCH,DIRECT
KB
}

start_one() {
  case $1 in
    nginx) bg nginx "${CLI_CPU[@]}" nginx -c $C/nginx.conf; wait_port $O ;;
    microsocks) bg microsocks "${SRV[@]}" microsocks -i 127.0.0.1 -p $MS; wait_port $MS ;;
    danted) bg danted "${SRV[@]}" danted -f $C/danted.conf -N 4; wait_port $DA ;;
    squid) chown proxy $L; touch $L/squid-cache.log; chown proxy $L/squid-cache.log
           rm -f $RUN/squid.pid; bg squid "${SRV[@]}" squid -N -f $C/squid.conf; wait_port $SQ ;;
    tinyproxy) bg tinyproxy "${SRV[@]}" tinyproxy -d -c $C/tinyproxy.conf; wait_port $TP ;;
    haproxy) bg haproxy "${SRV[@]}" haproxy -f $C/haproxy.cfg; wait_port $HA ;;
    korvel) mkdir -p $RUN/korvel-home
            bg korvel env XDG_CONFIG_HOME=$RUN/korvel-home KORVEL_CORE=${KORVEL_CORE:-} \
              "${SRV[@]}" $CLI run $C/korvel.yaml
            wait_port $KM && wait_port $KS && wait_port $KH && wait_port $KTM && wait_port $KTH &&
              wait_port $KT ;;
    korvelb) mkdir -p $RUN/korvelb-home
             bg korvelb env XDG_CONFIG_HOME=$RUN/korvelb-home KORVEL_CORE=$BASE_CORE \
               "${SRV[@]}" $CLI run $C/korvelb.yaml
             wait_port $KBM && wait_port $KBS && wait_port $KBH && wait_port $KBT ;;
  esac
}
ALL="nginx microsocks danted squid tinyproxy haproxy korvel"
[ -n "$BASE_CORE" ] && ALL="$ALL korvelb"
cleanup() { for n in $ALL; do stop_one $n; done; }
trap cleanup EXIT
write_confs
for n in $ALL; do start_one $n || exit 1; done

kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
pload_args() { # TYPE[-tls] ADDR
  local ty=${1%-tls} tls=
  [ "$ty" != "$1" ] && tls=-S
  if [ "$ty" = direct ]; then echo "-t $2 $tls"; else echo "-x $ty -p $2 -t $ORIGIN $tls"; fi
}
TARGETS="origin,direct,$ORIGIN haproxy-tcp,direct,127.0.0.1:$HA
  microsocks-s5,socks5,127.0.0.1:$MS dante-s5,socks5,127.0.0.1:$DA
  squid-connect,http,127.0.0.1:$SQ tinyproxy-connect,http,127.0.0.1:$TP
  squid-fwd,httpfwd,127.0.0.1:$SQ tinyproxy-fwd,httpfwd,127.0.0.1:$TP
  korvel-s5,socks5,127.0.0.1:$KS korvel-mixed-s5,socks5,127.0.0.1:$KM
  korvel-connect,http,127.0.0.1:$KH korvel-fwd,httpfwd,127.0.0.1:$KH
  korvel-tunnel,direct,127.0.0.1:$KT
  haproxy-tls,direct-tls,127.0.0.1:$HAT korvel-tls-s5,socks5-tls,127.0.0.1:$KTM
  korvel-tls-connect,http-tls,127.0.0.1:$KTH"
[ -n "$BASE_CORE" ] && TARGETS="$TARGETS base-s5,socks5,127.0.0.1:$KBS
  base-connect,http,127.0.0.1:$KBH base-tunnel,direct,127.0.0.1:$KBT"

case " $SKIP " in *" bulk "*) ;; *)
  out=$(mktemp)
  for r in $(seq 1 $ROUNDS); do
    for t in $TARGETS; do
      IFS=, read -r label ty addr <<< "$t"
      [[ -z "${ONLY:-}" || "$label" =~ ${ONLY} ]] || continue
      line=$("${CLI_CPU[@]}" $PLOAD bulk $(pload_args $ty $addr) -u /big -c 1 -T 1 -d ${BULK_MAX_S:-30})
      echo "round=$r $label $line" >&2
      case "$line" in *" err=0 "*) echo "$label $(echo "$line" | kv gbps) $r" >> $out ;; esac
    done
  done
  { echo "# bulk Gbit/s, 1 stream, median of $ROUNDS interleaved rounds"
    python3 $HERE/../tools/med.py < $out
    echo "# against the origin in the same round"
    python3 $HERE/../tools/med.py --ratio origin < $out; } | tee $OUT/bulk.txt
  rm -f $out ;;
esac

case " $SKIP " in *" rate "*) ;; *)
  out=$(mktemp)
  for r in $(seq 1 $ROUNDS); do
    for t in $TARGETS; do
      IFS=, read -r label ty addr <<< "$t"
      [[ -z "${ONLY:-}" || "$label" =~ ${ONLY} ]] || continue
      line=$("${CLI_CPU[@]}" $PLOAD rate $(pload_args $ty $addr) -u /small -c 128 -T 8 -d ${DUR:-5} -n 400000 -w 10)
      echo "round=$r $label $line" >&2
      for k in cps p50_ms p99_ms err; do echo "$label $(echo "$line" | kv $k)" >> $out.$k; done
      sleep 1  # let TIME_WAIT and backlogs settle between runs
    done
  done
  { echo "# connections/s, 128 in flight, 8 client threads, median of $ROUNDS rounds"
    python3 $HERE/../tools/med.py < $out.cps
    echo "# p50 ms"; python3 $HERE/../tools/med.py < $out.p50_ms
    echo "# p99 ms"; python3 $HERE/../tools/med.py < $out.p99_ms
    echo "# failed connections per run"; python3 $HERE/../tools/med.py < $out.err
    echo "# connections/s against haproxy's in the same round (median of the rounds' ratios)"
    python3 $HERE/../tools/med.py --ratio haproxy-tcp < $out.cps
    echo "# p99 against the origin's in the same round"
    python3 $HERE/../tools/med.py --ratio origin < $out.p99_ms; } | tee $OUT/rate.txt
  rm -f $out.* ;;
esac

case " $SKIP " in *" idle "*) ;; *)
  N=${N:-5000}
  out=$(mktemp)
  IDLE="haproxy-tcp,direct,127.0.0.1:$HA,haproxy microsocks-s5,socks5,127.0.0.1:$MS,microsocks
    dante-s5,socks5,127.0.0.1:$DA,danted squid-connect,http,127.0.0.1:$SQ,squid
    tinyproxy-connect,http,127.0.0.1:$TP,tinyproxy korvel-s5,socks5,127.0.0.1:$KS,korvel
    korvel-connect,http,127.0.0.1:$KH,korvel haproxy-tls,direct-tls,127.0.0.1:$HAT,haproxy
    korvel-tls-s5,socks5-tls,127.0.0.1:$KTM,korvel korvel-tls-connect,http-tls,127.0.0.1:$KTH,korvel"
  [ -n "$BASE_CORE" ] && IDLE="$IDLE base-s5,socks5,127.0.0.1:$KBS,korvelb
    base-connect,http,127.0.0.1:$KBH,korvelb"
  for r in $(seq 1 $ROUNDS); do
    for t in $IDLE; do
      IFS=, read -r label ty addr name <<< "$t"
      [[ -z "${IDLE_ONLY:-}" || "$label" =~ ${IDLE_ONLY} ]] || continue
      stop_one $name; start_one $name || continue   # every round on a fresh process
      sleep 1
      pid=$(cat $P/$name.pid)
      base=$(python3 $HERE/memof.py $pid)
      f=$(mktemp)
      "${CLI_CPU[@]}" $PLOAD hold $(pload_args $ty $addr) -u /small -n $N -c 200 -T 4 -d 60 -s 6 > $f &
      hp=$!
      for i in $(seq 1 620); do grep -q READY $f && break; sleep 0.1; done
      sleep 1
      held=$(python3 $HERE/memof.py $pid)
      wait $hp
      idle=$(grep READY $f | kv idle); rm -f $f
      echo "round=$r $label base: $base | idle=$idle | held: $held" >&2
      if [ "${idle:-0}" -gt 0 ]; then
        for k in rss pss; do
          b=$(echo "$base" | kv ${k}_kib); h=$(echo "$held" | kv ${k}_kib)
          echo "$label.$k $(( (h - b) * 1000 / idle ))e-3" >> $out
        done
      fi
    done
  done
  { echo "# KiB per idle connection (N=$N), fresh process each round, median of $ROUNDS"
    python3 $HERE/../tools/med.py < $out; } | tee $OUT/idlemem.txt
  rm -f $out ;;
esac

# The cost of one connection in each server: system calls, instructions and CPU time, counted
# by perf over a fixed number of connections (the servers' background work is counted over
# an idle stretch of the same length and taken off). For the core also each system call by
# name (strace -c -f, a separate run: strace slows the server but not what it calls).
case " $SKIP " in *" sys "*) ;; *)
  SYSN=${SYSN:-5000}
  SYS="haproxy-tcp,direct,127.0.0.1:$HA,haproxy microsocks-s5,socks5,127.0.0.1:$MS,microsocks
    dante-s5,socks5,127.0.0.1:$DA,danted korvel-s5,socks5,127.0.0.1:$KS,korvel
    korvel-connect,http,127.0.0.1:$KH,korvel korvel-tunnel,direct,127.0.0.1:$KT,korvel"
  [ -n "$BASE_CORE" ] && SYS="$SYS base-s5,socks5,127.0.0.1:$KBS,korvelb
    base-connect,http,127.0.0.1:$KBH,korvelb base-tunnel,direct,127.0.0.1:$KBT,korvelb"
  EV=raw_syscalls:sys_enter,instructions:u,instructions:k,task-clock
  out=$(mktemp)
  count() { # PIDS OUTFILE CMD...: perf's counts for PIDS while CMD runs
    local pids=$1 f=$2; shift 2
    perf stat -x, -e $EV -p "$pids" -o "$f" -- "$@"
  }
  field() { awk -F, -v e="$1" '$3 ~ "^"e { print ($1 ~ /^[0-9.]+$/) ? $1 : 0 }' "$2" | head -1; }
  for r in $(seq 1 $ROUNDS); do
    for t in $SYS; do
      IFS=, read -r label ty addr name <<< "$t"
      [[ -z "${ONLY:-}" || "$label" =~ ${ONLY} ]] || continue
      pids=$(pids_of $name)
      f=$(mktemp); g=$(mktemp)
      line=$(count "$pids" $f "${CLI_CPU[@]}" $PLOAD rate $(pload_args $ty $addr) -u /small \
        -c 32 -T 4 -d 60 -n $SYSN -w 10)
      secs=$(echo "$line" | kv secs); ok=$(echo "$line" | kv ok)
      count "$pids" $g sleep "$secs" > /dev/null
      echo "round=$r $label $line" >&2
      if [ "${ok:-0}" -gt 0 ]; then
        for e in raw_syscalls instructions:u instructions:k task-clock; do
          a=$(field $e $f); b=$(field $e $g)
          v=$(python3 -c "print(f'{max(0.0, ($a - $b) / $ok):.3f}')")
          echo "$label.${e%%:sys_enter} $v" >> $out
        done
      fi
      rm -f $f $g
      sleep 1
    done
  done
  { echo "# per connection ($SYSN connections, 32 in flight, background taken off), median of $ROUNDS"
    echo "# raw_syscalls: system calls; instructions:u/k: user/kernel; task-clock: CPU ms"
    python3 $HERE/../tools/med.py < $out
    sbys() { # NAME PORT: the system calls of server NAME per SOCKS5 connection to PORT, by name
      local pids s sp
      echo "# $1: system calls per SOCKS5 connection by name (strace -c -f, $SYSN connections)"
      pids=$(pgrep -d' ' -s "$(cat $P/$1.pid)")
      s=$(mktemp)
      strace -c -f -qq -o $s $(for p in $pids; do echo -p $p; done) &
      sp=$!
      sleep 1
      "${CLI_CPU[@]}" $PLOAD rate $(pload_args socks5 127.0.0.1:$2) -u /small -c 32 -T 4 -d 60 \
        -n $SYSN -w 10 > /dev/null
      kill -INT $sp; wait $sp
      awk -v n=$SYSN '$NF ~ /^[a-z_0-9]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" {
          printf "  %-16s %6.2f\n", $NF, $4 / n; t += $4 }
        END { printf "  %-16s %6.2f\n", "total", t / n }' $s
      rm -f $s
    }
    sbys korvel $KS
    [ -n "$BASE_CORE" ] && sbys korvelb $KBS; } | tee $OUT/syscalls.txt
  rm -f $out ;;
esac

# User-space instructions of the core per connection, counted exactly by callgrind on a core
# started for this part (collection switched on only around each label's connections).
case " $SKIP " in *" instr "*) ;; *)
  INSTRN=${INSTRN:-2000}
  cat > $RUN/core-callgrind.sh <<W
#!/bin/sh
exec valgrind -q --tool=callgrind --instr-atstart=no --callgrind-out-file=$RUN/callgrind.%p \
  $BUILD/src/core/core "\$@"
W
  chmod +x $RUN/core-callgrind.sh
  stop_one korvel
  rm -f $RUN/callgrind.*
  KORVEL_CORE=$RUN/core-callgrind.sh start_one korvel || exit 1
  vg=$(pgrep -s "$(cat $P/korvel.pid)" -f core-callgrind\|valgrind | head -1)
  { echo "# user-space instructions per connection (callgrind, $INSTRN connections, 8 in flight)"
    for t in korvel-s5,socks5,127.0.0.1:$KS korvel-connect,http,127.0.0.1:$KH \
             korvel-tunnel,direct,127.0.0.1:$KT; do
      IFS=, read -r label ty addr <<< "$t"
      callgrind_control -z $vg > /dev/null; callgrind_control -i on $vg > /dev/null
      line=$("${CLI_CPU[@]}" $PLOAD rate $(pload_args $ty $addr) -u /small -c 8 -T 1 -d 120 \
        -n $INSTRN -w 30)
      callgrind_control -i off $vg > /dev/null; callgrind_control -d $label $vg > /dev/null
      ok=$(echo "$line" | kv ok)
      f=$(ls -t $RUN/callgrind.$vg.* 2>/dev/null | head -1)
      ir=$(callgrind_annotate "$f" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
      echo "$label $(( ${ir:-0} / ${ok:-1} )) instructions ($ok connections)"
      callgrind_annotate --inclusive=no "$f" 2>/dev/null | awk -v n=${ok:-1} '
        /^-+$/ { sep++; next } sep >= 3 && $1 ~ /^[0-9,]+$/ && c < '${INSTR_TOP:-15}' {
          x = $1; gsub(",", "", x); $1 = ""; printf "  %8.0f %s\n", x / n, substr($0, 1, 110); c++ }'
    done; } | tee $OUT/instr.txt
  stop_one korvel
  start_one korvel || exit 1 ;;
esac

# Where the core's time goes under the connection-rate load (perf record, flat profile).
case " $SKIP " in *" prof "*) ;; *)
  for label in ${PROF_LABELS:-korvel-s5 korvel-tunnel}; do
    for t in $TARGETS; do
      IFS=, read -r l ty addr <<< "$t"
      [ "$l" = "$label" ] || continue
      name=korvel; case $label in base-*) name=korvelb ;; esac
      pids=$(pids_of $name)
      perf record -q -F 999 -g -p "$pids" -o $RUN/perf-$label.data -- \
        "${CLI_CPU[@]}" $PLOAD rate $(pload_args $ty $addr) -u /small -c 128 -T 8 -d ${DUR:-5} \
        -n 400000 -w 10 >&2
      { echo "# $label: the core's samples by symbol (self), under 128 in flight"
        perf report -i $RUN/perf-$label.data --no-children -g none --sort dso,sym --percent-limit 0.7 \
          --stdio 2>/dev/null | grep -v '^$' | grep -v '^#' | grep '%' | head -${PROF_TOP:-40}
        echo "# by binary"
        perf report -i $RUN/perf-$label.data --no-children -g none --sort dso --stdio 2>/dev/null |
          grep '%' | grep -v '^#' | head -8; } | tee $OUT/profile-$label.txt
    done
  done ;;
esac

# STAY=1: keep every server running (for profiling by hand) until interrupted.
if [ -n "${STAY:-}" ]; then
  trap "exit 0" INT TERM
  echo "servers running; Ctrl-C ends them" >&2
  while :; do sleep 1; done
fi
