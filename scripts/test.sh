#!/usr/bin/env bash
# Builds everything with warnings as errors (scripts/build.sh) and runs the whole test suite, then
# builds the fuzz targets with clang and libFuzzer (build-fuzz/) and replays their seeds and past
# findings through them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
(cd build && ctest --output-on-failure --timeout 900 -j"$(nproc)")
bash scripts/fuzz.sh --check
