#!/usr/bin/env bash
# Installs every system and Python package the build, the tests, the benchmarks
# and the demo need: the Python ones into the interpreter PYTHON names, or else
# into the virtual environment at RDZ_VENV (scripts/python_env.sh). Safe to run
# again: it only installs what is missing.
set -euo pipefail
source "$(dirname "$0")/python_env.sh"

# The lowest CMake the project admits, as CMakeLists.txt states it.
CMAKE_FLOOR="$(sed -n 's/^cmake_minimum_required(VERSION \([0-9]\+\(\.[0-9]\+\)*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")"

DEBIAN_PACKAGES=(
  g++ make pkg-config
  libasio-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev
  libkissfft-dev libsdbus-c++-dev
  libmodbus-dev socat libsystemd-dev
  clang libclang-rt-dev
  dbus libdbus-1-dev libglib2.0-dev iproute2
  python3-venv python3-dev
)

PYTHON_PACKAGES=(
  "scikit-build-core>=0.10"
  "cmake>=$CMAKE_FLOOR"
  ninja
  pytest
  pytest-timeout
  pytest-xdist
  numpy
  scipy
  "protobuf>=4.21,<5"
  "pymodbus>=3.6,<3.9"
  "pyserial>=3.5"
  zeroconf
  python-dbusmock
  dbus-python
  ruff
)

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

# Python packages go into the interpreter that runs the build and the tests.
PY="$(choose_python)"
PY_PREFIX="$("$PY" -c 'import sys; print(sys.prefix)')"
echo "setup: Python packages for $PY (prefix $PY_PREFIX)"

# The missing or too old ones among PYTHON_PACKAGES.
missing_py="$("$PY" - "${PYTHON_PACKAGES[@]}" <<'PYEOF'
import sys
import importlib.metadata as md
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement
missing = []
for text in sys.argv[1:]:
    req = Requirement(text)
    try:
        version = md.version(req.name)
    except md.PackageNotFoundError:
        missing.append(text)
        continue
    if req.specifier and not req.specifier.contains(version, prereleases=True):
        missing.append(text)
print("\n".join(missing))
PYEOF
)"
if [ -n "$missing_py" ]; then
  # Debian's own python3 refuses pip ("externally managed"): stop with a way out.
  if "$PY" -c 'import os, sys, sysconfig; sys.exit(sys.prefix == sys.base_prefix and os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))'; then :; else
    echo "setup: $PY is managed by the system's package manager, which refuses pip." >&2
    echo "setup: leave PYTHON unset to use the checkout's own virtual environment, or name one." >&2
    exit 1
  fi
  mapfile -t missing_list <<<"$missing_py"
  echo "setup: installing Python packages: ${missing_list[*]}"
  "$PY" -m pip install --disable-pip-version-check "${missing_list[@]}"
fi
echo "setup: ok"
