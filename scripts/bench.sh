#!/usr/bin/env bash
# Builds everything, then runs every benchmark under build/bench/ and prints its figures.
# Arguments are passed to each benchmark (for example --benchmark_filter=Version).
# The machine should be otherwise idle: start-up figures are shown beside /bin/true for that reason.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
status=0
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || status=1
done
exit "$status"
