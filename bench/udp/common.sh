# Shared by the datagram benchmarks: a dnsmasq answering test.korvel on loopback and the core
# run through brisq-cli, both started in a temporary directory and stopped on exit.
# Source it after setting BUILD; then call start_dnsmasq PORT and start_core YAML WAIT_PORT.
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CLI=$BUILD/tools/brisq-cli/brisq-cli
[ -x "$CLI" ] || { echo "missing $CLI (build the release preset)" >&2; exit 1; }
DNSMASQ=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[ -x "$DNSMASQ" ] || { echo "dnsmasq not installed" >&2; exit 1; }

W=$(mktemp -d ${TMPDIR:-/tmp}/korvel-udp-bench.XXXXXX)
DNS_PID=; CORE_PID=
cleanup() {
  [ -n "$CORE_PID" ] && { kill -TERM -- -"$CORE_PID" 2>/dev/null || true; wait "$CORE_PID" 2>/dev/null || true; }
  [ -n "$DNS_PID" ] && { kill "$DNS_PID" 2>/dev/null || true; wait "$DNS_PID" 2>/dev/null || true; }
  rm -rf "$W"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_dnsmasq() {
  cat > "$W/dnsmasq.conf" <<DC
port=$1
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
address=/test.korvel/10.1.2.3
DC
  "$DNSMASQ" -k -C "$W/dnsmasq.conf" > "$W/dnsmasq.out" 2>&1 &
  DNS_PID=$!
}

# The configuration text, and a TCP port of it to wait for.
start_core() {
  printf '%s\n' "$1" > "$W/korvel.yaml"
  mkdir -p "$W/home"
  setsid env XDG_CONFIG_HOME="$W/home" "$CLI" run "$W/korvel.yaml" > "$W/core.out" 2>&1 < /dev/null &
  CORE_PID=$!
  for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/$2) 2>/dev/null && break; sleep 0.1; done
}

kv() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" | head -1; }
# The median of the figures recorded under KEY in FILE (lines "KEY VALUE").
median() { awk -v k="$2" '$1==k {print $2}' "$1" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
