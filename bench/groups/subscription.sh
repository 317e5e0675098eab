#!/bin/bash
# A 10,000-proxy subscription (about 1 MB of YAML), side by side in one run:
#   load      korvel's content parser (parse, filter, override, build every proxy) against
#             python3-yaml's C loader only parsing the same file; interleaved rounds
#   memory    the core's resident memory per loaded proxy (a provider holding the file)
#   check     one health-check round of 10,000 direct proxies against nginx (10 at a time)
#             against our load client doing 10,000 connect-GET-close at 10 in flight
#   busy      while a core's providers run that round: getIsInit p99 and getProxies of
#             10,000 entries
#
#   bench/groups/subscription.sh [BUILD_DIR]     (default build/release)
# Environment: ROUNDS (5), N (10000).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
BENCH=$BUILD/bench/groups/korvel_groups_bench
CORE=$BUILD/src/core/core
ROUNDS=${ROUNDS:-5}; N=${N:-10000}
[ -x "$BENCH" ] && [ -x "$CORE" ] || { echo "build korvel_groups_bench and core first" >&2; exit 1; }
python3 -c 'import yaml; yaml.CSafeLoader' 2>/dev/null || { echo "python3-yaml (with libyaml) is needed" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-subscription-bench.XXXXXX)
chmod 755 "$W"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$W"
}
trap cleanup EXIT
cc -O2 -pthread -o "$W/pload" "$HERE/../tools/pload.c" -lssl -lcrypto
kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The subscriptions: a mix of Shadowsocks, SOCKS5 and HTTP servers, and one of direct ones.
python3 - "$W" "$N" <<'PY'
import sys
w, n = sys.argv[1], int(sys.argv[2])
regions = ["HK", "JP", "US", "SG", "DE", "GB"]
with open(w + "/mixed.yaml", "w") as f:
    f.write("proxies:\n")
    for i in range(n):
        r = regions[i % len(regions)]
        name = "%s %05d | premium node" % (r, i)
        host = "node%05d.%s.example.net" % (i, r.lower())
        k = i % 3
        if k == 0:
            f.write('  - {name: "%s", type: ss, server: %s, port: %d, cipher: aes-128-gcm, '
                    'password: "p%08d", udp: true}\n' % (name, host, 10000 + i % 50000, i))
        elif k == 1:
            f.write('  - {name: "%s", type: socks5, server: %s, port: %d, username: u%d, '
                    'password: "p%d"}\n' % (name, host, 1080 + i % 100, i, i))
        else:
            f.write('  - {name: "%s", type: http, server: %s, port: %d, tls: true, '
                    'skip-cert-verify: false}\n' % (name, host, 443 + i % 100))
with open(w + "/direct.yaml", "w") as f:
    f.write("proxies:\n")
    for i in range(n):
        f.write("  - {name: d%05d, type: direct}\n" % i)
PY
echo "subscription: $(stat -c %s "$W/mixed.yaml") bytes, $N proxies"

# Origin for the checks.
mkdir -p "$W/www" "$W/tmp" "$W/logs"
OPORT=$(free_port)
cat > "$W/nginx.conf" <<NG
worker_processes 2;
pid $W/nginx.pid;
error_log $W/logs/error.log crit;
daemon off;
events { worker_connections 4096; }
http {
  access_log off; keepalive_timeout 0;
  client_body_temp_path $W/tmp/body; proxy_temp_path $W/tmp/proxy;
  fastcgi_temp_path $W/tmp/fcgi; uwsgi_temp_path $W/tmp/uwsgi; scgi_temp_path $W/tmp/scgi;
  server { listen 127.0.0.1:$OPORT backlog=4096; root $W/www; location = /empty { return 204; } }
}
NG
"$NGINX" -p "$W" -c "$W/nginx.conf" -e "$W/logs/error.log" & PIDS+=($!)
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$OPORT/empty" && break; sleep 0.1; done
URL="http://127.0.0.1:$OPORT/empty"

: > "$W/figures"
for r in $(seq 1 "$ROUNDS"); do
  py=$(python3 - "$W/mixed.yaml" <<'PY'
import sys, time, yaml
data = open(sys.argv[1], "rb").read()
t = time.perf_counter()
yaml.load(data, Loader=yaml.CSafeLoader)
print("%.3f" % ((time.perf_counter() - t) * 1000))
PY
)
  ours=$(KORVEL_SUBSCRIPTION=$W/mixed.yaml "$BENCH" --benchmark_filter=BM_LoadSubscription \
           --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null |
         python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.3f" % b["real_time"])')
  check=$(KORVEL_CHECK_URL=$URL KORVEL_CHECK_N=$N "$BENCH" --benchmark_filter=BM_HealthCheckRound \
            --benchmark_format=json 2>/dev/null |
          python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.1f %d" % (b["real_time"], b["alive"]))')
  pl=$("$W/pload" rate -t "127.0.0.1:$OPORT" -u /empty -n "$N" -c 10 -T 1 -d 120 -q)
  plms=$(python3 -c "print('%.1f' % (float('$(echo "$pl" | kv secs)') * 1000))")
  echo "$py $ours $check $plms" >> "$W/figures"
done

mkdir -p "$W/home"
cp "$W/mixed.yaml" "$W/home/mixed.yaml"
cp "$W/direct.yaml" "$W/home/direct.yaml"
echo 'rules: ["MATCH,DIRECT"]' > "$W/base.yaml"
cat > "$W/full.yaml" <<Y
proxy-providers:
  big: {type: file, path: mixed.yaml}
proxy-groups:
  - {name: G, type: select, use: [big]}
Y
cat > "$W/busy.yaml" <<Y
proxy-providers:
  big:
    type: file
    path: direct.yaml
    health-check: {enable: true, url: "$URL", interval: 600}
proxy-groups:
  - {name: G, type: select, use: [big]}
Y
mem=$(python3 "$HERE/app.py" "$CORE" "$W/home" rss "$W/base.yaml" "$W/full.yaml" "$N")
busy=$(python3 "$HERE/app.py" "$CORE" "$W/home" busy "$W/busy.yaml" 2000)

python3 - "$W/figures" "$mem" "$busy" "$N" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
col = lambda i: statistics.median(r[i] for r in rows)
py, ours, check, alive, pl = col(0), col(1), col(2), col(3), col(4)
print("load of %s proxies, median of %d rounds: korvel %.1f ms (parse, filter, override, build) "
      "vs python3-yaml CSafeLoader %.1f ms (parse only): %.2fx faster" % (sys.argv[4], len(rows), ours, py, py / ours))
print("health-check round: %.1f ms (%d alive) vs pload connect-GET-close at 10 in flight %.1f ms: "
      "ratio %.2f" % (check, alive, pl, check / pl))
print("memory: " + sys.argv[2])
print("while the round runs: " + sys.argv[3])
PY
