#!/usr/bin/env bash
# Runs every Google Benchmark program of a release build tree (bench/README.md lists them
# and the compare scripts, which need peers and run one by one). Each program prints its own
# figures. Temporary files go to a folder of this run, removed at the end.
set -euo pipefail
build=${1:-build/release}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
found=0
for prog in "$build"/bench/*/*_bench "$build"/bench/*/bench_*; do
  [[ -x "$prog" && -f "$prog" ]] || continue
  found=1
  echo "== $(basename "$prog")"
  "$prog"
done
if ((!found)); then
  echo "no benchmark programs under $build/bench (configure with the release preset)" >&2
  exit 1
fi
