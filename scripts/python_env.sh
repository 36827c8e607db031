# Sourced by setup.sh. choose_python prints the interpreter that set-up installs
# into: PYTHON when it names one, else the virtual environment at RDZ_VENV,
# made first (with the python3 on PATH) when it is missing or was left half made.
# The Makefile gives PYTHON as RDZ_VENV's own interpreter when the user gave none.
choose_python() {
  local venv="${RDZ_VENV:-}" py="${PYTHON:-}"
  if [ -n "$venv" ] && { [ -z "$py" ] || [ "$py" = "$venv/bin/python" ]; }; then
    if ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
      echo "setup: making the virtual environment $venv" >&2
      python3 -m venv --clear "$venv" >&2 || return 1
    fi
    echo "$venv/bin/python"
    return 0
  fi
  if [ -z "$py" ]; then
    echo "setup: no interpreter: set PYTHON=... or RDZ_VENV=..." >&2
    return 1
  fi
  if ! command -v "$py"; then
    echo "setup: no Python interpreter '$py' (set PYTHON=...)" >&2
    return 1
  fi
}
