#!/bin/bash
# Link launcher for programs that should not load the listed system libraries at start:
#   link-static-deps.sh NAME... -- <link command>
# runs the link command with every lib<NAME>.so (or .so.<version>) argument replaced by the
# static archive beside it, when there is one. The archives are linked as one group at the end,
# so their order among themselves does not matter, and an archive that needs another listed
# one (libgcrypt needs libgpg-error) finds it even where the shared library only named it as
# a dependency. A name without an archive keeps its shared library.
set -euo pipefail

names=()
while [[ $# -gt 0 && $1 != "--" ]]; do
  names+=("$1")
  shift
done
[[ $# -gt 0 ]] && shift

archives=()
for name in "${names[@]}"; do
  for dir in /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib /usr/local/lib; do
    if [[ -f $dir/lib$name.a ]]; then
      archives+=("$dir/lib$name.a")
      break
    fi
  done
done

static_of() {
  local base=${1##*/} a
  base=${base%%.so*}
  for a in "${archives[@]}"; do
    if [[ ${a##*/} == "$base.a" ]]; then
      echo "$a"
      return 0
    fi
  done
  return 1
}

args=()
for arg in "$@"; do
  if [[ $arg == /*.so || $arg == /*.so.* ]] && static_of "$arg" >/dev/null; then
    continue  # linked from the group below
  fi
  args+=("$arg")
done
if [[ ${#archives[@]} -gt 0 ]]; then
  args+=(-Wl,--start-group "${archives[@]}" -Wl,--end-group)
fi
exec "${args[@]}"
