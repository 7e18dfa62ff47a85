#!/usr/bin/env bash
# Builds corvalctl and runs it with the given arguments (default: the command table).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
if [ "$#" -eq 0 ]; then set -- commands; fi
exec build/corvalctl/corvalctl "$@"
