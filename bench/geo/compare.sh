#!/bin/bash
# GEOIP beside libmaxminddb's own lookup, in one run: the benchmark program writes a country
# database (libmaxmind-db-writer-perl) and an IP list (protoc) from all of tor-geoipdb's
# ranges, then times MMDB_lookup_sockaddr + MMDB_get_value, an uncached GEOIP rule, the
# second GEOIP rule of a connection and the uncached rule in geodata mode, on a million
# random addresses. Repetitions are interleaved in random order; the figures are medians.
#
#   bench/geo/compare.sh [BUILD_DIR]      (default build/release)
# Environment: ROUNDS (repetitions of each, 9).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
BENCH=$BUILD/bench/geo/korvel_geo_bench
ROUNDS=${ROUNDS:-9}
[ -x "$BENCH" ] || { echo "missing $BENCH (build target korvel_geo_bench)" >&2; exit 1; }
for tool in perl protoc; do command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }; done

OUT=$(mktemp /tmp/korvel-geo-compare.XXXXXX.json)
trap 'rm -f "$OUT"' EXIT
"$BENCH" --benchmark_repetitions="$ROUNDS" --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.3 --benchmark_report_aggregates_only=true --benchmark_format=json \
  --benchmark_out="$OUT" --benchmark_out_format=json >/dev/null 2>&1

/usr/bin/python3 - "$OUT" "$HERE/../tools" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from gbench_medians import medians, find as find_in
med = medians(sys.argv[1])
ns = lambda prefix: find_in(med, prefix)["real_time"]
lib, unc, second, geo = ns("BM_LibraryLookup"), ns("BM_GeoIPUncached"), ns("BM_GeoIPSecondRule"), ns("BM_GeoIPGeodata")
print("GEOIP on 1M random addresses (tor-geoipdb ranges), median of interleaved rounds")
print("  %-46s %8.1f ns" % ("libmaxminddb lookup_sockaddr + get_value", lib))
print("  %-46s %8.1f ns   ratio %.2fx (goal <= 1.1x)" % ("GEOIP rule, uncached (MMDB mode)", unc, unc / lib))
print("  %-46s %8.1f ns   (goal <= 30 ns)" % ("second GEOIP rule of a connection", second))
print("  %-46s %8.1f ns   ratio to MMDB mode %.2fx (goal <= 1.0x)" % ("GEOIP rule, uncached (geodata mode)", geo, geo / unc))
PY
