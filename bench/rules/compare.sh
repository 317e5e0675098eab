#!/bin/bash
# A million domains, korvel beside dnsmasq and unbound, in one run:
#   - korvel: a RULE-SET match on 1 and 8 threads while the set is swapped every 100 ms
#     (p50, p99, allocations per match), and loading the list from qbx, text and YAML (time,
#     heap at its peak and after the load, per domain);
#   - dnsmasq (`local=/name/` lines) and unbound (`local-zone: "name." static` lines) loading
#     the same names: start until dig gets its first answer, and resident memory beyond an
#     empty configuration's, per name.
# Peer rounds alternate with each other; korvel's repetitions are interleaved; figures are
# medians.
#
#   bench/rules/compare.sh [BUILD_DIR]      (default build/release)
# Environment: ROUNDS (3).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
BENCH=$BUILD/bench/rules/korvel_ruleset_bench
ROUNDS=${ROUNDS:-3}
[ -x "$BENCH" ] || { echo "missing $BENCH (build target korvel_ruleset_bench)" >&2; exit 1; }
for tool in /usr/sbin/dnsmasq /usr/sbin/unbound dig; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

DIR=$(mktemp -d /tmp/korvel-ruleset-compare.XXXXXX)
trap 'rm -rf "$DIR"' EXIT
"$BENCH" --write "$DIR"
PROBE=$(cat "$DIR/probe")

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# start_peer NAME CONF_LINES_FILE -> "seconds rss_kb"
run_peer() {
  local name=$1 list=$2 port pid start end
  port=$(freeport)
  if [ "$name" = dnsmasq ]; then
    /usr/sbin/dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file="$list" \
      --listen-address=127.0.0.1 --bind-interfaces --port="$port" --pid-file= --user=root \
      >/dev/null 2>&1 &
  else
    cat >"$DIR/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: $port
  do-daemonize: no
  chroot: ""
  username: ""
  directory: "$DIR"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-ip6: no
  num-threads: 1
  include: "$list"
CONF
    /usr/sbin/unbound -d -c "$DIR/unbound.conf" >/dev/null 2>&1 &
  fi
  pid=$!
  start=$(date +%s.%N)
  until dig +short +tries=1 +time=1 @127.0.0.1 -p "$port" "$PROBE" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || { echo "$name ended" >&2; exit 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(rss "$pid")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}
: >"$DIR/empty.conf"
: >"$DIR/peers.txt"
for round in $(seq "$ROUNDS"); do
  for peer in dnsmasq unbound; do
    list=$DIR/dnsmasq.conf
    [ "$peer" = unbound ] && list=$DIR/unbound-zones.conf
    read -r t kb <<<"$(run_peer "$peer" "$list")"
    read -r _ base <<<"$(run_peer "$peer" "$DIR/empty.conf")"
    echo "$peer $t $kb $base" >>"$DIR/peers.txt"
  done
done

KORVEL_RULESET_DIR=$DIR "$BENCH" --benchmark_repetitions="$ROUNDS" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$DIR/korvel.json" --benchmark_out_format=json \
  >/dev/null 2>&1

/usr/bin/python3 - "$DIR/korvel.json" "$DIR/peers.txt" "$HERE/../tools" <<'PY'
import statistics, sys
sys.path.insert(0, sys.argv[3])
from gbench_medians import medians, find as find_in, ms
med = medians(sys.argv[1])
find = lambda prefix: find_in(med, prefix)
N = 1_000_000
peers = {}
for line in open(sys.argv[2]):
    name, t, kb, base = line.split()
    peers.setdefault(name, []).append((float(t), (int(kb) - int(base)) * 1024.0 / N))
print("RULE-SET match, 1M domains, swapped every 100 ms (median of %d rounds)" % find("BM_RuleSetMatch")["repetitions"])
for threads in (1, 8):
    r = find("BM_RuleSetMatch/min_time:1.000/real_time/threads:%d" % threads)
    print("  %d thread%s: p50 %6.0f ns  p99 %6.0f ns  allocations/match %.3f  (goal p99 <= 1000 ns, 0 allocations)"
          % (threads, "" if threads == 1 else "s", r["p50_ns"], r["p99_ns"], r["allocs_per_match"]))
print("Loading the same 1M names")
fastest = None
for name in ("dnsmasq", "unbound"):
    t = statistics.median(x[0] for x in peers[name])
    b = statistics.median(x[1] for x in peers[name])
    fastest = t if fastest is None else min(fastest, t)
    print("  %-18s %8.0f ms   resident %6.1f B/name" % (name + " start->answer", t * 1000, b))
loads = {}
for arg, label in ((0, "qbx"), (1, "text"), (2, "yaml")):
    r = find("BM_Load/qbx0_text1_yaml2:%d" % arg)
    loads[label] = ms(r)
    print("  %-18s %8.0f ms   resident %6.1f B/domain   peak %6.1f B/domain"
          % ("korvel " + label, ms(r), r["resident_B_per_domain"], r["peak_B_per_domain"]))
print("  qbx vs the faster peer  %6.1fx faster (goal >= 10x)" % (fastest * 1000 / loads["qbx"]))
print("  text vs the faster peer %6.2fx the time (goal <= 1.0x)" % (loads["text"] / (fastest * 1000)))
print("  yaml vs text            %6.2fx (goal <= 1.5x)" % (loads["yaml"] / loads["text"]))
print("  goals: resident <= 16 B/domain; peak during a text load <= 100 B/domain")
PY
