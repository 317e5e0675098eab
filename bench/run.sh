#!/usr/bin/env bash
# Runs every benchmark program of a release build tree. Each prints its own figures.
set -euo pipefail
build=${1:-build/release}
for prog in "$build"/bench/*/*_bench "$build"/bench/*/bench_*; do
  [[ -x "$prog" && -f "$prog" ]] || continue
  echo "== $(basename "$prog")"
  "$prog"
done
