#!/usr/bin/env bash
# Builds corvalctl and runs it with the given arguments (default: the command table). What the build
# says goes to standard error, so standard output holds only what corvalctl prints.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/corvalctl/corvalctl ]; then
  echo "building corvalctl (a first build: about 13 CPU-minutes, 13 min on one core, 4 on four)" >&2
fi
bash scripts/build.sh corvalctl >&2
if [ "$#" -eq 0 ]; then set -- commands; fi
exec build/corvalctl/corvalctl "$@"
