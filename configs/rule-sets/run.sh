#!/usr/bin/env bash
# Runs configs/rule-sets.yaml in a home directory of its own, with a local web server for its
# http rule sets and geo databases. Usage: run.sh BUILD_DIR CONFIG (the Makefile's run target
# calls it for this configuration).
set -euo pipefail
build=$(cd "$1" && pwd)
config=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cli=$build/tools/brisq-cli/brisq-cli
port=18097

# The tools that make the demo's files.
for tool in protoc bsdtar python3; do
  command -v "$tool" >/dev/null || { bash "$root/scripts/install-deps.sh" test; break; }
done
perl -MMaxMind::DB::Writer::Tree -e1 2>/dev/null || bash "$root/scripts/install-deps.sh" test

home=$build/rule-sets-home
rm -rf "$home"
mkdir -p "$home/rule-sets" "$home/www/rules" "$home/www/geo" "$home/bundle"
cp "$here/blocked.txt" "$here/blocked.yaml" "$home/rule-sets/"
"$cli" qbx write --format text "$here/qbx-source.txt" "$home/rule-sets/blocked.qbx"
cp "$here/bundled.txt" "$home/bundle/"
bsdtar --format 7zip -cf "$home/BundleQBX.7z" -C "$home/bundle" bundled.txt
cp "$here/remote-cidr.yaml" "$here/remote-classical.txt" "$home/www/rules/"
"$cli" qbx write --format text "$here/remote-qbx-source.txt" "$home/www/rules/remote.qbx"
protoc --proto_path="$root/scripts/geo" --encode=geotest.GeoSiteList "$root/scripts/geo/geo.proto" \
  <"$here/geosite.txtpb" >"$home/www/geo/GeoSite.dat"
protoc --proto_path="$root/scripts/geo" --encode=geotest.GeoIPList "$root/scripts/geo/geo.proto" \
  <"$here/geoip.txtpb" >"$home/www/geo/GeoIP.dat"
perl "$root/scripts/geo/write_mmdb.pl" country "$here/country.ranges" "$home/www/geo/Country.mmdb"
perl "$root/scripts/geo/write_mmdb.pl" asn "$here/asn.ranges" "$home/www/geo/ASN.mmdb"

python3 -m http.server "$port" --bind 127.0.0.1 --directory "$home/www" >"$home/www.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done
echo "rule-sets demo: home $home, web server 127.0.0.1:$port (log $home/www.log)"
"$cli" run --home "$home" "$config"
