#!/usr/bin/env bash
# The package sets of install-deps.sh: each one lists, the run set holds no peer that only
# tests or benchmarks use (servers that would start on a newcomer's machine), and the larger
# sets hold the smaller ones.
set -euo pipefail
deps=$1
run=$(bash "$deps" --list run)
test=$(bash "$deps" --list test)
bench=$(bash "$deps" --list bench)
fail=0
for p in nginx-light nginx dnsmasq-base unbound knot-resolver openvpn dante-server microsocks \
         squid tinyproxy haproxy stunnel4 shadowsocks-libev tor-geoipdb simple-obfs kcptun \
         dnsperf clang-14 curl; do
  if grep -qx "$p" <<<"$run"; then echo "run set holds the peer $p"; fail=1; fi
done
for p in $run; do
  grep -qx "$p" <<<"$test" || { echo "test set lacks $p of the run set"; fail=1; }
done
for p in $test; do
  grep -qx "$p" <<<"$bench" || { echo "bench set lacks $p of the test set"; fail=1; }
done
for p in squid haproxy dnsperf; do
  grep -qx "$p" <<<"$bench" || { echo "bench set lacks $p"; fail=1; }
done
if bash "$deps" --list nonsense >/dev/null 2>&1; then echo "an unknown set is accepted"; fail=1; fi
set +e
bash "$deps" --list nonsense >/dev/null 2>&1
[[ $? -eq 2 ]] || { echo "an unknown set does not exit 2"; fail=1; }
exit $fail
