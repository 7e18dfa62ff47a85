#!/usr/bin/env bash
# Fuzzes one target (or every target in turn) for SECONDS with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in a clang build of its own (build-fuzz/); the normal build does not
# need clang.
# Usage: scripts/fuzz.sh TARGET|all SECONDS [libFuzzer options...]   (targets: fuzz/targets.hpp)
# The corpus grows in build-fuzz/fuzz-corpus/TARGET, seeded from fuzz/corpus/TARGET, with the
# dictionary of the target's language from fuzz/dict/; an input that breaks the target is written
# to build-fuzz/fuzz-findings/ (copy it to fuzz/findings/TARGET/, where ctest replays it through
# that target). With "all", each target runs for SECONDS and the run goes on past a finding; the
# status is 1 when any target found something.
# scripts/fuzz.sh --check builds every target the same way and only replays the seed corpora and
# past findings through them (what CI does, so the fuzz build cannot rot unseen).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --check ] && [ $# -lt 2 ]; then
  echo "usage: $0 TARGET|all SECONDS [libFuzzer options...] | $0 --check" >&2
  exit 2
fi
target=$1
seconds=${2:-0}
shift $(($# < 2 ? $# : 2))
bash scripts/setup.sh

# -O1 and line tables only: the usual build for fuzzing (stack traces keep their file and line),
# lighter to compile than -O2 -g.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# Warnings are errors here too (CV_WERROR): CI builds the fuzz targets.
if [ ! -f build-fuzz/build.ninja ] || ! grep -qx 'CV_WERROR:BOOL=ON' build-fuzz/CMakeCache.txt; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCV_LIBFUZZER=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi

if [ "$target" = --check ]; then
  cmake --build build-fuzz --target fuzz-all -- -j"$(nproc)"
  cd build-fuzz
  exec ctest --output-on-failure --timeout 900 -j"$(nproc)" -R '^fuzz-'
fi

targets=$(sed -n 's/^    X(\([a-z_]*\)).*/\1/p' fuzz/targets.hpp)
if [ "$target" != all ] && ! grep -qx "$target" <<<"$targets"; then
  echo "unknown target $target (see fuzz/targets.hpp)" >&2
  exit 2
fi

# The languages a target reads, as the dictionaries of fuzz/dict/ (none for binary inputs).
dictionaries() {
  case $1 in
    spec_check | canonical_roundtrip | toml_differential) echo toml ;;
    promql) echo promql ;;
    alloy_syntax | alloy_import | import_alloy) echo alloy ;;
    lscl | import_logstash) echo logstash ;;
    yaml | beats_convert | import_filebeat | import_winlogbeat | import_hiera) echo yaml ;;
    import_vector) echo yaml toml ;;
    telegraf_convert | import_telegraf) echo telegraf ;;
    mib) echo mib ;;
    js_module | script_tokens) echo javascript ;;
    strict_json | diagnostics | chrome_import | plugin_inputs | bundle_file_name | base_info | user_json_files | \
      command_replies | listing_pages | reply_record) echo json ;;
  esac
}

fuzz_one() {  # TARGET [libFuzzer options...]
  local name=$1
  shift
  cmake --build build-fuzz --target "fuzz-$name" -- -j"${FUZZ_BUILD_JOBS:-4}"
  local corpus=build-fuzz/fuzz-corpus/$name dict=build-fuzz/fuzz-dict/$name.dict
  mkdir -p "$corpus" build-fuzz/fuzz-findings build-fuzz/fuzz-dict
  local options=()
  local langs
  langs=$(dictionaries "$name")
  if [ -n "$langs" ]; then
    : >"$dict"
    for lang in $langs; do cat "fuzz/dict/$lang.dict" >>"$dict"; done
    options+=(-dict="$dict")
  fi
  "build-fuzz/fuzz/fuzz-$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/fuzz-findings/$name-" "${options[@]}" "$@" "$corpus" "fuzz/corpus/$name"
}

if [ "$target" != all ]; then
  fuzz_one "$target" "$@"
  exit
fi
found=0
for name in $targets; do
  echo "== $name"
  fuzz_one "$name" "$@" || found=1
done
exit $found
