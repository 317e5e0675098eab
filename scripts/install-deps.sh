#!/usr/bin/env bash
# Installs the Debian 12 packages that korvel needs, in three sets:
#   run    building and running the engine (`make run`)
#   test   run + the peers, tools and data the tests use (`make test`)
#   bench  test + the peers the benchmarks compare against (`make bench`)
# Usage: install-deps.sh [run|test|bench]      (default: test)
#        install-deps.sh --list run|test|bench (print the set, install nothing)
# Idempotent: when everything is present it touches nothing and never calls apt.
# Packages that start a system service on install (squid, haproxy, danted, ...) are
# installed with service starts refused (policy-rc.d); tests and benchmarks start their own
# instances on ports of their own.
set -euo pipefail

run_packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries (Boost 1.81 by name: the unversioned packages pull 1.74)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libfmt-dev libexpected-dev libcli11-dev libssl-dev libsodium-dev libfyaml-dev libpcre2-dev
  nlohmann-json3-dev libidn2-dev libpsl-dev liblmdb-dev libldns-dev libnghttp2-dev libmaxminddb-dev
  libprotobuf-dev libzstd-dev libarchive-dev  # geo lists, rule-set files and their bundle
  libgtest-dev libgmock-dev libbenchmark-dev
  libsnappy-dev libgcrypt20-dev zlib1g-dev  # kcptun: stream compression, packet ciphers, CRC-32
  librust-blake3-dev  # BLAKE3's C sources, built here as a static library
  ca-certificates  # the system authorities the engine's own TLS clients trust
)

test_packages=(
  # sanitizer and fuzz builds
  clang-14 libclang-rt-14-dev llvm-14
  # peers and data used by the tests
  curl nginx-light nftables dnsmasq-base unbound knot-resolver knot-dnsutils bind9-dnsutils openvpn openssl iproute2 iputils-ping procps
  python3 python3-yaml publicsuffix tor-geoipdb grepcidr dante-client
  # upstream proxies for the outbound tests, and the 2022 test server's crypto
  dante-server microsocks squid tinyproxy stunnel4 shadowsocks-libev b3sum
  python3-cryptography python3-nacl apache2-utils
  lmdb-utils python3-msgpack  # independent readers of the cache file (mdb_dump, MessagePack)
  # independent writers and readers of rule-set and geo files
  protobuf-compiler libmaxmind-db-writer-perl mmdb-bin zstd libarchive-tools
  # servers of the Shadowsocks plugins (disguises, websocket, KCP)
  simple-obfs shadowsocks-v2ray-plugin kcptun websockify
  age  # encrypted provider subscriptions made at test time
)

# Peers that only the benchmarks compare against.
bench_packages=(
  dante-server microsocks haproxy tinyproxy squid dnsperf
)

set_name=test
list_only=0
case "${1:-}" in
  --list) list_only=1; set_name=${2:-test} ;;
  --bench) set_name=bench ;;  # older spelling
  "") ;;
  *) set_name=$1 ;;
esac

packages=()
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "install-deps: unknown set '$set_name' (run, test or bench)" >&2; exit 2 ;;
esac

if ((list_only)); then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Refuse service starts while installing, unless the machine already has its own policy.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee $policy >/dev/null
  $SUDO chmod 755 $policy
  own_policy=1
fi
cleanup() { if ((own_policy)); then $SUDO rm -f $policy; fi; }
trap cleanup EXIT

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
