#!/usr/bin/env bash
# The layering check on a small tree of three components: what points down passes; each include
# that points up fails, with its file, its line and the rule it breaks; so does a source named like
# a test outside the tests/ folders.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

# A tree in which every include points down, the tests' included.
make_tree() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/cv-core "$tree"/cv-spec "$tree"/cv-commands/{base,api,output,cmds/spec,tests}
  echo 'cv_component(cv-core DEPS fmt::fmt)' >"$tree"/cv-core/CMakeLists.txt
  echo 'cv_component(cv-spec DEPS cv-core yaml-cpp)' >"$tree"/cv-spec/CMakeLists.txt
  printf 'cv_component(cv-commands DEPS cv-spec fmt::fmt\n             TEST_DEPS cv-testing)\n' \
    >"$tree"/cv-commands/CMakeLists.txt
  printf '#include <string>\n' >"$tree"/cv-core/text.hpp
  printf '#include "cv-core/text.hpp"\n' >"$tree"/cv-spec/spec.hpp
  printf '#include "cv-commands/base/console.hpp"\n' >"$tree"/cv-commands/base/context.hpp
  printf '// The console.\n#pragma once\n' >"$tree"/cv-commands/base/console.hpp
  printf '#include "cv-commands/base/context.hpp"\n#include "cv-core/text.hpp"\n' \
    >"$tree"/cv-commands/api/client.hpp
  printf '#include "cv-commands/api/client.hpp"\n#include "generated/version.h"\n' \
    >"$tree"/cv-commands/output/print.cpp
  printf '#include "cv-commands/output/print.hpp"\n#include "cv-spec/spec.hpp"\n' \
    >"$tree"/cv-commands/cmds/spec/pull.cpp
  printf '#include "cv-commands/cmds/spec/pull.hpp"\n#include "testing/fake_server.hpp"\n' \
    >"$tree"/cv-commands/tests/pull_test.cpp
}

# expect NAME STATUS TEXT: the check's status, and a line of its output equal to TEXT.
expect() {
  local name=$1 status=$2 text=$3 out got=0
  out=$(bash "$check" "$tree" 2>&1) || got=$?
  if [ "$got" != "$status" ] || { [ -n "$text" ] && ! grep -qxF -- "$text" <<<"$out"; }; then
    echo "FAILED: $name: status $got (wanted $status)"
    echo "$out" | sed 's/^/    /'
    [ -z "$text" ] || echo "    wanted the line: $text"
    failures=$((failures + 1))
  fi
}

order="system/ < base/ < api/ < output/ < grammar/ < workcopy/ < views/ < cmds/ < cli/"

make_tree
expect "a tree that points down" 0 ""

make_tree
printf '// The console.\n#include "cv-commands/api/client.hpp"\n' >"$tree"/cv-commands/base/console.hpp
expect "a folder including one above it" 1 \
  "cv-commands/base/console.hpp:2: includes \"cv-commands/api/client.hpp\": base/ lies below api/ and may not include it ($order)"

make_tree
printf '#include "cv-commands/cmds/spec/pull.hpp"\n' >>"$tree"/cv-commands/output/print.cpp
expect "a folder including a command group" 1 \
  "cv-commands/output/print.cpp:3: includes \"cv-commands/cmds/spec/pull.hpp\": output/ lies below cmds/ and may not include it ($order)"

make_tree
mkdir -p "$tree"/cv-commands/extra
printf '#include "cv-commands/base/console.hpp"\n' >"$tree"/cv-commands/extra/new.cpp
expect "a folder outside the order" 1 \
  "cv-commands/extra/new.cpp:1: cv-commands/extra/ is not in the layer order ($order): place it in scripts/check_layers.sh"

make_tree
printf '#include "cv-commands/api/client.hpp"\n' >>"$tree"/cv-spec/spec.hpp
expect "a component including one that depends on it" 1 \
  "cv-spec/spec.hpp:2: includes \"cv-commands/api/client.hpp\": cv-spec does not depend on cv-commands (it may include cv-spec cv-core)"

make_tree
printf '  #  include "testing/fake_server.hpp"\n' >>"$tree"/cv-core/text.hpp
expect "a component including the test helpers" 1 \
  "cv-core/text.hpp:2: includes \"testing/fake_server.hpp\": cv-core must not include testing/ (the program, the test helpers, the fuzz targets and the benchmarks sit above every component)"

make_tree
printf '#include "cv-core/text.hpp"\n' >"$tree"/cv-spec/rules_test.cpp
expect "a source named like a test outside tests/" 1 \
  "cv-spec/rules_test.cpp: a source named like a test outside a tests/ folder: rename it by its role"

if ((failures)); then exit 1; fi
echo "the layering check refuses every upward include and misnamed source it was shown"
