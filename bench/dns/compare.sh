#!/bin/bash
# compare.sh [BUILD_DIR] -- the engine's DNS server side by side with unbound, dnsmasq and
# kresd, one run, loopback only:
#   qps      UDP queries/s with dnsperf (-c 8 -T 4 -q 500; the engine also with -T 8, to show
#            the client is not the limit), interleaved over ROUNDS
#   latency  one query in flight (bench/tools/dnsping.c): p50 and p99 in microseconds
# Targets (all answer A for n0..n999 of their zone):
#   korvel-cache   the core (KORVEL_THREADS, default 4), redir-host mode, answers from its
#                  warmed cache (upstream: the dnsmasq below, TTL one hour)
#   korvel-fakeip  the core in fake-ip mode (answers from its pool)
#   unbound-local  unbound num-threads 4, a local zone
#   unbound-cache  the same unbound, a zone forwarded to dnsmasq, from its warmed cache
#   dnsmasq        dnsmasq (one thread), --address answers
#   kresd          kresd (one process), policy answers
# Env: ROUNDS (3), DUR (seconds per dnsperf run, 5), PINGS (queries per latency run, 20000),
#      KORVEL_THREADS (4). Needs dnsperf, unbound, dnsmasq, knot-resolver, a C compiler.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-3}; DUR=${DUR:-5}; PINGS=${PINGS:-20000}
export KORVEL_THREADS=${KORVEL_THREADS:-4}
W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-dns-bench.XXXXXX)
CLI=$BUILD/tools/brisq-cli/brisq-cli
[ -x "$CLI" ] || { echo "build the release preset first ($CLI)" >&2; exit 1; }
for t in dnsperf unbound dnsmasq kresd dig; do
  command -v $t > /dev/null || [ -x /usr/sbin/$t ] || { echo "missing $t" >&2; exit 1; }
done
PING=$W/dnsping
cc -O2 -o "$PING" "$HERE/../tools/dnsping.c" || exit 1

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM -- -"$p" 2>/dev/null; kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
bg() { setsid "$@" > "$W/$(basename "$1").$RANDOM.out" 2>&1 < /dev/null & pids+=($!); }
free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
DM=$(free_port); UB=$(free_port); KR=$(free_port); KC=$(free_port); KF=$(free_port)

# dnsmasq: the engine's upstream, unbound's forward target, and a peer of its own.
bg /usr/sbin/dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces \
  --listen-address=127.0.0.1 --port=$DM --pid-file= --cache-size=10000 --local-ttl=3600 \
  --dns-forward-max=1000 --address=/bench.test/127.0.0.1 --address=/fwd.test/127.0.0.1

cat > "$W/unbound.conf" <<U
server:
  interface: 127.0.0.1@$UB
  num-threads: 4
  so-reuseport: yes
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$W"
  pidfile: "$W/unbound.pid"
  use-syslog: no
  verbosity: 0
  do-ip6: no
  module-config: "iterator"
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  msg-cache-size: 64m
  rrset-cache-size: 128m
  local-zone: "test." nodefault
  local-zone: "bench.test." redirect
  local-data: "bench.test. 3600 IN A 127.0.0.1"
remote-control:
  control-enable: no
forward-zone:
  name: "fwd.test."
  forward-addr: 127.0.0.1@$DM
U
bg /usr/sbin/unbound -d -c "$W/unbound.conf"

mkdir -p "$W/kres"
cat > "$W/kresd.conf" <<K
net.listen('127.0.0.1', $KR, { kind = 'dns' })
cache.size = 64 * MB
policy.add(policy.suffix(policy.ANSWER({ [kres.type.A] = { rdata = kres.str2ip('127.0.0.1'), ttl = 3600 } }), { todname('bench.test.') }))
K
bg /usr/sbin/kresd -n -q -c "$W/kresd.conf" "$W/kres"

core() { # NAME PORT MODE
  mkdir -p "$W/$1/home"
  cat > "$W/$1/config.yaml" <<C
log-level: warning
dns:
  enable: true
  listen: 127.0.0.1:$2
  enhanced-mode: $3
  fake-ip-range: 198.18.0.1/16
  nameserver: [127.0.0.1:$DM]
  default-nameserver: [127.0.0.1:$DM]
rules:
  - MATCH,DIRECT
C
  setsid env XDG_CONFIG_HOME="$W/$1/home" "$CLI" run "$W/$1/config.yaml" > "$W/$1/out" 2>&1 < /dev/null &
  pids+=($!)
}
core cache $KC redir-host
core fakeip $KF fake-ip

for i in $(seq 0 999); do echo "n$i.bench.test A"; done > "$W/q.bench"
for i in $(seq 0 999); do echo "n$i.fwd.test A"; done > "$W/q.fwd"

TARGETS="korvel-cache,$KC,bench korvel-fakeip,$KF,bench unbound-local,$UB,bench unbound-cache,$UB,fwd dnsmasq,$DM,bench kresd,$KR,bench"
# Every target must answer with an address (dig prints its failures on standard output too)
# before anything is measured; a peer that did not start stops the run.
answers() { dig +short +time=1 +tries=1 -p "$1" @127.0.0.1 "n7.$2.test" A 2>/dev/null | grep -qE '^[0-9]'; }
deadline=$((SECONDS + 60))
for t in $TARGETS; do
  IFS=, read -r label port zone <<< "$t"
  until answers "$port" "$zone"; do
    [ $SECONDS -lt $deadline ] || { echo "$label (port $port) never answered" >&2; tail -n 5 "$W"/*/out "$W"/*.out >&2; exit 1; }
    sleep 0.1
  done
done
for t in $TARGETS; do  # a pass over the names warms every cache
  IFS=, read -r label port zone <<< "$t"
  echo "warm $label: $(dig +short +time=2 +tries=1 -p $port @127.0.0.1 n7.$zone.test A) $(timeout 60 dnsperf -s 127.0.0.1 -p $port -d "$W/q.$zone" -n 1 -l 30 2>&1 | grep -E 'Queries completed' | xargs)" >&2
done

OUT=$W/figures; : > "$OUT"
RUNS="$TARGETS korvel-cache-T8,$KC,bench"
for r in $(seq 1 "$ROUNDS"); do
  for t in $RUNS; do
    IFS=, read -r label port zone <<< "$t"
    opts="-c 8 -T 4 -q 500"
    [[ $label == *-T8 ]] && opts="-c 8 -T 8 -q 500"
    res=$(timeout $((DUR + 30)) dnsperf -s 127.0.0.1 -p $port -d "$W/q.$zone" -l "$DUR" $opts 2>&1)
    echo "$label.qps $(echo "$res" | awk '/Queries per second/{print $4}')" >> "$OUT"
    echo "$label.lost $(echo "$res" | awk '/Queries lost/{print $3}')" >> "$OUT"
  done
  for t in $TARGETS; do
    IFS=, read -r label port zone <<< "$t"
    l=$("$PING" -s 127.0.0.1 -p $port -d "$W/q.$zone" -n "$PINGS")
    echo "$label.p50_us $(echo "$l" | sed -n 's/.*p50_us=\([0-9]*\).*/\1/p')" >> "$OUT"
    echo "$label.p99_us $(echo "$l" | sed -n 's/.*p99_us=\([0-9]*\).*/\1/p')" >> "$OUT"
  done
  echo "round $r done" >&2
done

median() { awk -v k="$1" '$1==k {print $2}' "$OUT" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "# median of $ROUNDS interleaved rounds; dnsperf -l $DUR; KORVEL_THREADS=$KORVEL_THREADS; load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %12s %8s %10s %10s\n' target "queries/s" lost "p50 us" "p99 us"
for t in $RUNS; do
  IFS=, read -r label port zone <<< "$t"
  p50=$(median "$label.p50_us"); p99=$(median "$label.p99_us")
  printf '%-18s %12s %8s %10s %10s\n' "$label" "$(median "$label.qps")" "$(median "$label.lost")" "${p50:--}" "${p99:--}"
done
