#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/: the targets named as arguments,
# or everything. Ninja shows its progress as one updating line on a terminal and as plain lines
# otherwise; a failing step is printed in full. Warnings are errors (CV_WERROR), as in CI.
# scripts/build.sh --sanitizers [target...] builds the same way with clang 14 under AddressSanitizer
# and UndefinedBehaviorSanitizer into build-sanitizers/: the program, its modules and the tests,
# so end-to-end tests run the program under the sanitizers (cd build-sanitizers && ctest ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build
configure=()
if [ "${1:-}" = --sanitizers ]; then
  shift
  build=build-sanitizers
  # -O1 and line tables only, as in the fuzz build: reports keep their file and line.
  flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  configure=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags"
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG")
fi
# Warnings are errors here, as in CI (a build folder configured before this was asked is
# configured again).
if [ ! -f "$build/build.ninja" ] || ! grep -qx 'CV_WERROR:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=ON "${configure[@]}" >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" "${targets[@]}" -- -j"$(nproc)"
