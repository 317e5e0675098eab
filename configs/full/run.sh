#!/usr/bin/env bash
# Runs configs/full.yaml in a home directory of its own: the provider and rule files it names,
# and a local web server (the http provider, the health-check URL, and an origin to fetch;
# HTTPS on 18443 with a certificate made here). Usage: run.sh BUILD_DIR CONFIG (the
# Makefile's run target calls it for this configuration).
set -euo pipefail
build=$(cd "$1" && pwd)
config=$2
cli=$build/tools/brisq-cli/brisq-cli

for tool in python3 openssl; do
  command -v "$tool" >/dev/null || { echo "full.yaml needs $tool" >&2; exit 1; }
done

home=$build/full-home
rm -rf "$home"
mkdir -p "$home/providers" "$home/rule-sets" "$home/www/providers"
cat >"$home/providers/local.yaml" <<'YAML'
proxies:
  - {name: file-socks, type: socks5, server: 127.0.0.1, port: 7891}
  - {name: file-direct, type: direct}
YAML
cat >"$home/www/providers/remote.yaml" <<'YAML'
proxies:
  - {name: remote-http, type: http, server: 127.0.0.1, port: 7892}
  - {name: remote-direct, type: direct}
YAML
printf 'ads.example.com\n+.doubleclick.net\ntracker.example.org\n' >"$home/rule-sets/blocked.txt"
echo "hello from the full.yaml origin" >"$home/www/hello.txt"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=site.test" \
  -addext "subjectAltName=DNS:site.test" \
  -keyout "$home/origin.key" -out "$home/origin.crt" 2>/dev/null

cat >"$home/origin.py" <<'PY'
import http.server, socketserver, ssl, sys, threading
home = sys.argv[1]
class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def __init__(self, *a, **k):
        super().__init__(*a, directory=home + "/www", **k)
    def log_message(self, *a):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
plain = Server(("127.0.0.1", 18098), Handler)
tls = Server(("127.0.0.1", 18443), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(home + "/origin.crt", home + "/origin.key")
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
threading.Thread(target=tls.serve_forever, daemon=True).start()
plain.serve_forever()
PY
python3 "$home/origin.py" "$home" >"$home/origin.log" 2>&1 &
origin=$!
trap 'kill $origin 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', 18098), 0.2)" 2>/dev/null && break
  sleep 0.1
done
echo "full.yaml: home $home, origin http://127.0.0.1:18098 and https://127.0.0.1:18443"
"$cli" run --home "$home" "$config"
