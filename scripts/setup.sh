#!/usr/bin/env bash
# Installs the Debian packages that building and testing corvalctl need.
# Installs only what is missing; prints nothing when everything is there.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libcli11-dev
  libcurl4-openssl-dev libssl-dev openssl libarchive-dev zlib1g-dev libre2-dev
  libhowardhinnant-date-dev tzdata libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev libsimdjson-dev
  wabt clang lld wasi-libc libclang-rt-14-dev-wasm32 libclang-rt-14-dev
  libmozjs-102-dev libsnmp-base snmp strace fuse3 libfuse3-dev exfat-fuse exfatprogs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
