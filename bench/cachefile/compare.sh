#!/bin/bash
# Durable fake-IP writes side by side with LMDB's own loader, in one run: korvel's 1,024
# concurrent PutByIP+PutByHost pairs (each coroutine resumes once both are on disk) against
# mdb_load writing the same 2,048 records in one transaction; GetByHost latency meanwhile.
# Repetitions of the two are interleaved in random order; the figures are their medians.
#
#   bench/cachefile/compare.sh [BUILD_DIR]      (default build/release)
# Environment: ROUNDS (repetitions of each, 9).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
BENCH=$BUILD/bench/cachefile/korvel_cachefile_bench
ROUNDS=${ROUNDS:-9}
[ -x "$BENCH" ] || { echo "missing $BENCH (build target korvel_cachefile_bench)" >&2; exit 1; }
command -v mdb_load >/dev/null || { echo "mdb_load missing (apt-get install lmdb-utils)" >&2; exit 1; }

OUT=$(mktemp ${TMPDIR:-/tmp}/korvel-cachefile-compare.XXXXXX.json)
trap 'rm -f "$OUT"' EXIT
"$BENCH" --benchmark_filter='BM_KorvelPairs|BM_MdbLoad|BM_GetByHost' \
  --benchmark_repetitions="$ROUNDS" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$OUT" \
  --benchmark_out_format=json >/dev/null 2>&1

/usr/bin/python3 - "$OUT" "$HERE/../tools" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from gbench_medians import medians, find as find_in, ms
med = medians(sys.argv[1])
find = lambda prefix: find_in(med, prefix)
k, m = find("BM_KorvelPairs"), find("BM_MdbLoad")
print("2,048 durable fake-IP records (1,024 pairs), median of %d interleaved rounds" % k["repetitions"])
print("  %-34s %10.0f records/s  %6.2f ms" % ("korvel PutByIP+PutByHost", k["records/s"], k["real_time"]))
print("  %-34s %10.0f records/s  %6.2f ms" % ("mdb_load, one transaction", m["records/s"], m["real_time"]))
print("  ratio korvel / mdb_load            %10.2fx  (goal >= 0.5x)" % (k["records/s"] / m["records/s"]))
print("GetByHost while writing: p50 %.0f ns, p99 %.0f ns  (goal p99 <= 2000 ns)" % (k["get_p50_ns"], k["get_p99_ns"]))
for n in ("BM_GetByHost/threads:1", "BM_GetByHost/threads:4"):
    g = find(n)
    print("%s alone: %.0f ns per lookup (wall, all threads together)" % (n, g["real_time"]))
PY
