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
  clang libclang-rt-dev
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
  dbus-python
  ruff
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

# Python packages go into the interpreter that runs the build and the tests.
if ! command -v "$PY" >/dev/null; then
  echo "setup: no Python interpreter '$PY' (set PYTHON=...)" >&2
  exit 1
fi
PY_PATH="$(command -v "$PY")"
PY_PREFIX="$("$PY" -c 'import sys; print(sys.prefix)')"
echo "setup: Python packages for $PY_PATH (prefix $PY_PREFIX)"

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
    echo "setup: $PY_PATH is managed by the system's package manager, which refuses pip." >&2
    echo "setup: make a virtual environment and use it, e.g.:" >&2
    echo "         python3 -m venv --system-site-packages .venv && make PYTHON=.venv/bin/python test" >&2
    exit 1
  fi
  mapfile -t missing_list <<<"$missing_py"
  echo "setup: installing Python packages: ${missing_list[*]}"
  "$PY" -m pip install -q --disable-pip-version-check "${missing_list[@]}"
fi
echo "setup: ok"
