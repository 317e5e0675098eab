#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing korvel needs.
# Idempotent: when everything is present it touches nothing and never calls apt.
# With --bench it also installs the peers the benchmarks compare against.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache clang-14 libclang-rt-14-dev llvm-14 pkg-config git
  # libraries (Boost 1.81 by name: the unversioned packages pull 1.74)
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libfmt-dev libexpected-dev libcli11-dev libssl-dev libsodium-dev libfyaml-dev libpcre2-dev
  nlohmann-json3-dev libidn2-dev libpsl-dev liblmdb-dev libldns-dev libmaxminddb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates  # the system authorities the engine's own TLS clients trust
  # peers and data used by the tests
  curl nginx-light dnsmasq-base bind9-dnsutils openvpn openssl iproute2 iputils-ping procps
  python3 python3-yaml publicsuffix tor-geoipdb grepcidr dante-client
)
# Peers that only the benchmarks compare against (`make bench`, `install-deps.sh --bench`).
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(dante-server microsocks haproxy tinyproxy squid)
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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
