#!/usr/bin/env bash
# Checks that every include points down, and names each one that does not (file, line, rule):
# - between components: the sources of cv-X include only cv-X and the components its
#   `cv_component(... DEPS ...)` names, directly or through theirs, and never the program
#   (corvalctl/), the test helpers (testing/), the fuzz targets or the benchmarks;
# - between the folders of cv-commands, in the order of LAYERS below (bottom first): a folder
#   includes only its own files and those of the folders beneath it.
# Tests (every tests/ folder) sit above what they test and are not checked; a source file named like
# a test (`*_test.*`) anywhere else is refused, since tools that tell tests from code by name would
# count it as one.
# Usage: scripts/check_layers.sh [ROOT]   (ROOT: the source tree, the one holding this script by
# default). Status 0 when everything points down, 1 otherwise.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The folders of cv-commands, bottom first; the README's layout section says what each holds.
LAYERS=(system base api output grammar workcopy views cmds cli)

# Each component's direct dependencies on other components, from its CMakeLists.txt.
declare -A deps
for list in cv-*/CMakeLists.txt; do
  name=${list%%/*}
  words=$(tr '\n' ' ' <"$list" | sed -n 's/.*cv_component(\([^)]*\)).*/\1/p')
  [ -n "$words" ] || continue
  direct="" in_deps=0
  for w in $words; do
    case $w in
      DEPS) in_deps=1 ;;
      TEST_DEPS | EXCLUDE) in_deps=0 ;;
      cv-*) if ((in_deps)); then direct+=" $w"; fi ;;
    esac
  done
  deps[$name]=$direct
done

# The components each one may include: itself and its dependencies, directly or through theirs.
declare -A reach
reach_of() {
  local name=$1 out=" $1 " d r
  for d in ${deps[$name]:-}; do
    [ -n "${reach[$d]:-}" ] || reach_of "$d"
    for r in ${reach[$d]}; do
      [[ $out == *" $r "* ]] || out+="$r "
    done
  done
  reach[$name]=$out
}
for name in "${!deps[@]}"; do reach_of "$name"; done

# Sources named like tests outside the tests/ folders.
misnamed=$(find "${!deps[@]}" corvalctl -type f \( -name '*_test.cpp' -o -name '*_test.hpp' -o -name '*_test.h' \
  -o -name '*_test.c' \) -not -path '*/tests/*' 2>/dev/null | sort || true)
for file in $misnamed; do
  echo "$file: a source named like a test outside a tests/ folder: rename it by its role"
done

{
  for name in "${!deps[@]}"; do echo "R $name ${reach[$name]}"; done
  echo "L ${LAYERS[*]}"
  # Every include of a component's sources, tests aside: "FILE:LINE:TEXT".
  grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.c' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${!deps[@]}" |
    grep -vE '^[^:]*/tests/' | sed 's/^/I /'
} | awk '
  $1 == "R" {
    shown[$2] = substr($0, length($2) + 4); gsub(/^ +| +$/, "", shown[$2]); gsub(/ +/, " ", shown[$2])
    allowed[$2] = " " shown[$2] " "; next
  }
  $1 == "L" { for (i = 2; i <= NF; ++i) { rank[$i] = i - 1; order = order (i > 2 ? " < " : "") $i "/" }; next }
  {
    line = substr($0, 3)
    split(line, part, ":")
    file = part[1]; at = part[2]
    target = line
    sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
    n = split(target, t, "/"); split(file, f, "/")
    component = f[1]
    if (n < 2) next
    if (t[1] ~ /^(corvalctl|testing|fuzz|bench)$/) {
      printf "%s:%s: includes \"%s\": %s must not include %s/ (the program, the test helpers, the fuzz targets and the benchmarks sit above every component)\n", file, at, target, component, t[1]
      bad = 1; next
    }
    if (t[1] !~ /^cv-/) next
    if (index(allowed[component], " " t[1] " ") == 0) {
      printf "%s:%s: includes \"%s\": %s does not depend on %s (it may include %s)\n", file, at, target, component, t[1], shown[component]
      bad = 1; next
    }
    if (component != "cv-commands" || t[1] != "cv-commands" || n < 3) next
    from = f[2]; to = t[2]
    if (!(from in rank)) {
      printf "%s:%s: cv-commands/%s/ is not in the layer order (%s): place it in scripts/check_layers.sh\n", file, at, from, order
      bad = 1; next
    }
    if (!(to in rank)) {
      printf "%s:%s: includes \"%s\": cv-commands/%s/ is not in the layer order (%s)\n", file, at, target, to, order
      bad = 1; next
    }
    if (rank[to] > rank[from]) {
      printf "%s:%s: includes \"%s\": %s/ lies below %s/ and may not include it (%s)\n", file, at, target, from, to, order
      bad = 1
    }
  }
  END { exit bad }
' && [ -z "$misnamed" ]
