#!/usr/bin/env bash
# Installs every Debian package the project needs, and generates the de_DE.UTF-8 locale (a
# decimal comma) that the tests read numbers under. A no-op when all are present; runs
# `apt-get update` once, and only when a package is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev
  libsqlite3-dev
  libwebsockets-dev
  libzstd-dev
  libssl-dev
  libelf-dev
  libpcre2-dev
  libmimalloc-dev
  python3
  locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -ne 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A machine that has just booted may still hold apt's locks for its own updates: wait for them.
  APT_WAIT=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${APT_WAIT[@]}" update -q
  $SUDO apt-get "${APT_WAIT[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
