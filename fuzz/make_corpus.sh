#!/usr/bin/env bash
# Regenerates fuzz/corpus/, the seeds of every target: spec files of every kind and a few texts of
# each small language (from cv-fuzz-seeds), and binary modules from the WebAssembly conformance
# suite through wast2json (the first three modules of each script, up to 4 KiB each), with their
# compiled forms for the compiled-module target.
# Usage: fuzz/make_corpus.sh [SUITE_DIR] (default ../shared/wasm-testsuite); BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:-../shared/wasm-testsuite}
build=${BUILD_DIR:-build}
[ -d "$suite" ] || { echo "no conformance suite at $suite" >&2; exit 1; }
cmake --build "$build" --target cv-fuzz-seeds >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
modules=()
for wast in "$suite"/*.wast; do
  name=$(basename "$wast" .wast)
  mkdir -p "$tmp/$name"
  (cd "$tmp/$name" && wast2json --enable-all "$wast" -o "$name.json" >/dev/null 2>&1) || continue
  picked=0
  while IFS= read -r wasm; do
    [ "$(stat -c %s "$wasm")" -le 4096 ] || continue
    modules+=("$wasm")
    picked=$((picked + 1))
    [ "$picked" -lt 3 ] || break
  done < <(ls "$tmp/$name"/*.wasm 2>/dev/null | sort -V)
done

rm -rf fuzz/corpus
"$build/fuzz/cv-fuzz-seeds" fuzz/corpus "${modules[@]}"
