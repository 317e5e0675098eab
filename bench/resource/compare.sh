#!/bin/bash
# A 50 MB subscription from nginx side by side with curl, in one run: korvel's first load
# (download with the MD5 taken while receiving, local copy written, flushed and renamed into
# place) against `curl -s -o F URL && md5sum F`, and a refresh answered 304 (the ETag from the
# cache file) against curl sending the same If-None-Match. The benchmark program starts its
# own nginx on a free loopback port. Repetitions are interleaved in random order; the figures
# are their medians.
#
#   bench/resource/compare.sh [BUILD_DIR]      (default build/release)
# Environment: ROUNDS (repetitions of each, 7).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
BENCH=$BUILD/bench/resource/korvel_resource_bench
ROUNDS=${ROUNDS:-7}
[ -x "$BENCH" ] || { echo "missing $BENCH (build target korvel_resource_bench)" >&2; exit 1; }
for tool in curl md5sum /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

OUT=$(mktemp ${TMPDIR:-/tmp}/korvel-resource-compare.XXXXXX.json)
trap 'rm -f "$OUT"' EXIT
"$BENCH" --benchmark_filter='BM_FetcherFirstLoad|BM_CurlMd5|BM_Fetcher304Refresh|BM_Curl304|BM_VehicleRead/1' \
  --benchmark_repetitions="$ROUNDS" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$OUT" \
  --benchmark_out_format=json >/dev/null 2>&1

/usr/bin/python3 - "$OUT" "$HERE/../tools" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from gbench_medians import medians, find as find_in, ms
med = medians(sys.argv[1])
find = lambda prefix: find_in(med, prefix)
first, curl = find("BM_FetcherFirstLoad"), find("BM_CurlMd5")
read = find("BM_VehicleRead/1")
r304, c304 = find("BM_Fetcher304Refresh"), find("BM_Curl304")
print("50 MB subscription from nginx, median of %d interleaved rounds" % first["repetitions"])
print("  %-44s %9.1f ms" % ("korvel first load (download+MD5+copy)", ms(first)))
print("  %-44s %9.1f ms" % ("  of which download+MD5 (vehicle read)", ms(read)))
print("  %-44s %9.1f ms" % ("curl -s -o F URL && md5sum F", ms(curl)))
print("  ratio korvel / curl                          %9.2fx  (goal <= 1.0x)" % (ms(first) / ms(curl)))
print("refresh answered 304")
print("  %-44s %9.3f ms" % ("korvel Update (If-None-Match from cache)", ms(r304)))
print("  %-44s %9.3f ms" % ("curl -H 'If-None-Match: ...'", ms(c304)))
print("  ratio korvel / curl                          %9.2fx  (goal <= 1.0x)" % (ms(r304) / ms(c304)))
PY
