"""Set-up installs into the interpreter PYTHON names, or else into the
checkout's own virtual environment, never into a global interpreter unasked."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def make_dry_run(target, **variables):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "MAKEFLAGS", "MFLAGS")}
    args = ["make", "-n", "-C", str(ROOT), target] + [f"{k}={v}" for k, v in variables.items()]
    return subprocess.run(args, capture_output=True, text=True, env=env, check=True, timeout=60).stdout


@pytest.mark.parametrize("target, step", [("demo", "examples/demo.py"), ("test", "-m pytest"),
                                          ("bench", "bench/run_all.py")])
def test_make_runs_in_the_checkouts_environment_unless_told(target, step):
    venv_python = f"{ROOT}/.venv/bin/python"
    lines = make_dry_run(target).splitlines()
    assert any(line.startswith(f"PYTHON={venv_python} RDZ_VENV={ROOT}/.venv bash scripts/setup.sh") for line in lines)
    assert any(f"{venv_python} {step}" in line for line in lines)
    assert any(f"{venv_python} -m pip install" in line for line in lines)

    other = make_dry_run(target, PYTHON="/opt/other/bin/python")
    assert f"/opt/other/bin/python {step}" in other
    assert ".venv/bin/python" not in other


FAKE_PYTHON3 = """#!/bin/sh
# Stands for the python3 on PATH: records its call and makes a "venv" whose
# interpreter answers every question.
echo "$*" >> "$CALLS"
[ "$1 $2" = "-m venv" ] || exit 1
for dir; do :; done
mkdir -p "$dir/bin"
printf '#!/bin/sh\\nexit 0\\n' > "$dir/bin/python"
chmod +x "$dir/bin/python"
"""


@pytest.fixture
def fake_env(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text(FAKE_PYTHON3)
    (bin_dir / "python3").chmod(0o755)
    (bin_dir / "pythonX").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "pythonX").chmod(0o755)
    return tmp_path


def write_venv(venv, status):
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").write_text(f"#!/bin/sh\nexit {status}\n")
    (venv / "bin" / "python").chmod(0o755)


# (PYTHON given, state of the venv) -> (interpreter chosen, venv made)
CASES = [
    ("", None, "{venv}/bin/python", True),
    ("{venv}/bin/python", None, "{venv}/bin/python", True),
    ("", "made", "{venv}/bin/python", False),
    ("", "half made", "{venv}/bin/python", True),
    ("pythonX", None, "{bin}/pythonX", False),
]


@pytest.mark.parametrize("given, state, chosen, made", CASES)
def test_setup_chooses_the_interpreter(fake_env, given, state, chosen, made):
    venv = fake_env / "checkout" / ".venv"
    names = {"venv": venv, "bin": fake_env / "bin"}
    if state:
        write_venv(venv, 0 if state == "made" else 1)
    calls = fake_env / "calls"
    env = {"PATH": f"{fake_env / 'bin'}:/usr/bin:/bin", "CALLS": str(calls), "RDZ_VENV": str(venv),
           "PYTHON": given.format(**names)}
    out = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/python_env.sh && choose_python"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == chosen.format(**names)
    made_calls = calls.read_text().splitlines() if calls.exists() else []
    assert made_calls == ([f"-m venv --clear {venv}"] if made else [])


def test_setup_names_a_missing_interpreter(fake_env):
    env = {"PATH": f"{fake_env / 'bin'}:/usr/bin:/bin", "PYTHON": "python-nowhere"}
    out = subprocess.run(["bash", "-c", f"source {ROOT}/scripts/python_env.sh && choose_python"],
                         capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode != 0
    assert "no Python interpreter 'python-nowhere'" in out.stderr
