#!/usr/bin/env bash
# Installs every system and Python package the build, the tests, the benchmarks
# and the demo need. Safe to run again: it only installs what is missing.
set -euo pipefail

DEBIAN_PACKAGES=(
  g++ make pkg-config
  libasio-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  libkissfft-dev libsdbus-c++-dev
  libmodbus-dev socat libsystemd-dev
  clang libclang-rt-14-dev
  dbus libdbus-1-dev libglib2.0-dev iproute2
)

PYTHON_PACKAGES=(
  "scikit-build-core>=0.10"
  "cmake>=3.25"
  ninja
  pytest
  pytest-timeout
  numpy
  scipy
  "protobuf>=4.21,<5"
  "pymodbus>=3.6,<3.9"
  "pyserial>=3.5"
  zeroconf
  python-dbusmock
)

PY="${PYTHON:-python3}"
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

stamp_dir=".setup"
mkdir -p "$stamp_dir"
want="$(printf '%s\n' "${PYTHON_PACKAGES[@]}" | sha1sum | cut -d' ' -f1)"
if [ ! -f "$stamp_dir/pip-$want" ] || ! "$PY" -c "import pytest, scipy, google.protobuf, pymodbus, zeroconf, dbusmock" 2>/dev/null; then
  echo "setup: installing Python packages"
  "$PY" -m pip install -q --disable-pip-version-check "${PYTHON_PACKAGES[@]}"
  touch "$stamp_dir/pip-$want"
fi
echo "setup: ok"
