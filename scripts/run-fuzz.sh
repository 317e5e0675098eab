#!/usr/bin/env bash
# Runs every libFuzzer target of a build tree for a bounded time, each on its seed corpus.
set -euo pipefail
build=${1:-build/asan}
seconds=${2:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
status=0
count=0
while IFS= read -r bin; do
  name=$(basename "$bin")
  seeds="$root/tests/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [[ -d "$seeds" ]] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 -seed=1 -artifact_prefix="$work.crash-" \
       "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"; tail -40 "$work.log"; status=1
    for c in "$work".crash-*; do [[ -f "$c" ]] && echo "fuzz: input (base64): $(base64 -w0 "$c")"; done
  fi
  rm -rf "$work" "$work.log" "$work".crash-*
  count=$((count + 1))
done < <(find "$build/tests/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
echo "fuzz: $count targets run"
[[ $count -gt 0 ]] || { echo "fuzz: no targets found in $build"; exit 1; }
exit $status
