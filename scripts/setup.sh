#!/usr/bin/env bash
# Installs every build and test dependency of restiva_sdk. Safe to run again.
set -euo pipefail

APT_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libdbus-1-dev dbus-daemon
  libsqlite3-dev libasio-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler clang libclang-rt-14-dev
)
PIP_PACKAGES=(
  "scikit-build-core>=0.9" pytest "protobuf>=4.25" dbus-fast bleak trustme oss2 mypy crcmod
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check "${PIP_PACKAGES[@]}"
