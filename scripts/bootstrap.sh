#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libplist-dev libssl-dev nlohmann-json3-dev libasio-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sudo passwd procps
  qt6-base-dev qcoro-qt6-dev xvfb xauth x11-utils xdotool imagemagick trayer liburiparser-dev libxcb1-dev python3-cryptography
  python3 python3-pyatspi gir1.2-atspi-2.0 at-spi2-core dbus-daemon
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
