#!/usr/bin/env bash
# Fuzzes one target for SECONDS with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# in a clang build of its own (build-fuzz/); the normal build does not need clang.
# Usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]   (targets: fuzz/targets.hpp)
# The corpus grows in build-fuzz/fuzz-corpus/TARGET, seeded from fuzz/corpus/TARGET; an input
# that breaks the target is written to build-fuzz/fuzz-findings/ (copy it to fuzz/findings/TARGET/,
# where ctest replays it through that target).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
bash scripts/setup.sh

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCV_LIBFUZZER=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi
cmake --build build-fuzz --target "fuzz-$target" -- -j"${FUZZ_BUILD_JOBS:-4}"

corpus=build-fuzz/fuzz-corpus/$target
mkdir -p "$corpus" build-fuzz/fuzz-findings
exec "build-fuzz/fuzz/fuzz-$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
  -print_final_stats=1 -artifact_prefix="build-fuzz/fuzz-findings/$target-" "$@" "$corpus" "fuzz/corpus/$target"
