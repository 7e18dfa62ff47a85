#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/: the targets named as arguments,
# or everything. Ninja shows its progress as one updating line on a terminal and as plain lines
# otherwise; a failing step is printed in full.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build "${targets[@]}" -- -j"$(nproc)"
