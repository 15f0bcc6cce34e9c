#!/usr/bin/env bash
# Installs every build and test dependency of restiva_sdk: Debian's packages, then the project's
# virtual environment .venv with the Python tools pinned in requirements.txt. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config ccache
  python3 python3-venv python3-dev
  libdbus-1-dev dbus-daemon
  libsqlite3-dev libasio-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler clang libclang-rt-14-dev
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

# Debian's python3 refuses pip installs into itself (PEP 668): the tools live in .venv.
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
