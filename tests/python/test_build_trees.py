"""One clone builds for any interpreter, in any order, with no `make clean`:
each interpreter gets build trees of its own, named by its wheel tag
(scripts/build_tag.py). The checks configure only, which is where a tree made
for another interpreter fails, so they take seconds."""
import glob
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# An interpreter the native tree can build for (3.8 or later, with its headers): its version and ABI.
KIND = ("import os, sys, sysconfig; "
        "headers = os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h')); "
        "print(sys.version_info[:2], sys.abiflags if headers and sys.version_info >= (3, 8) else 'no headers')")


def kind(python):
    try:
        out = subprocess.run([python, "-c", KIND], capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    return out.stdout.strip() if out.returncode == 0 and "no headers" not in out.stdout else None


@pytest.fixture(scope="module")
def other_python():
    """A CPython of another version or ABI than the one running the tests:
    python3.N on PATH, or one of pyenv's."""
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    candidates = [shutil.which(f"python3.{minor}") for minor in range(8, 20)]
    newest_first = sorted(glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3")), reverse=True,
                          key=lambda p: [int(n) for n in re.findall(r"\d+", Path(p).parents[1].name)])
    candidates += newest_first
    mine = kind(sys.executable)
    for python in filter(None, candidates):
        if kind(python) not in (None, mine):
            return python
    pytest.skip("no CPython 3.8+ of another version or ABI, with its headers, is installed (python3.N or pyenv)")


def plain_env():
    """This environment without the settings of a `make` that may be running the tests;
    cmake and ninja come from beside this interpreter, as the Makefile has them."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env["PATH"]
    return env


def run(args, cwd):
    return subprocess.run([str(a) for a in args], cwd=cwd, env=plain_env(), capture_output=True, text=True,
                          timeout=300)


def native_steps(clone, python):
    """The native tree's configure command, and the probe directory, that `make test-python` uses for `python`."""
    plan = run(["make", "-n", "test-python", f"PYTHON={python}"], clone)
    assert plan.returncode == 0, plan.stdout + plan.stderr
    configure = [line for line in plan.stdout.splitlines() if line.startswith("cmake -S ")]
    assert len(configure) == 1, plan.stdout
    return configure[0], re.search(r"RDZ_PROBE_DIR=(\S+)", plan.stdout).group(1)


@pytest.mark.needs_other_python
def test_native_tree_configures_for_one_interpreter_then_another_and_back(other_python, tmp_path):
    clone = tmp_path / "clone"  # the sources, without this checkout's trees
    shutil.copytree(ROOT, clone, ignore=lambda where, names: ["build", ".venv", ".git"] if Path(where) == ROOT else [])
    for python in (sys.executable, other_python, sys.executable):
        configure, probe_dir = native_steps(clone, python)
        done = run(["bash", "-c", configure], clone)
        assert done.returncode == 0, f"{configure}\n{done.stdout}{done.stderr}"[-6000:]
        tree = re.search(r" -B (\S+)", configure).group(1)
        assert Path(probe_dir) == clone / tree / "tests" / "cpp"


@pytest.mark.needs_other_python
def test_a_tree_refuses_another_interpreter_with_a_message_saying_so(other_python, tmp_path):
    """Configured by hand for one interpreter and then given another, a tree says
    so, rather than sending the user after headers that are installed."""
    def configure(python):
        return run(["cmake", "-S", ROOT, "-B", tmp_path, "-G", "Ninja", "-DRDZ_EXTENSION=OFF", "-DRDZ_NATIVE_TESTS=ON",
                    f"-DPython_EXECUTABLE={python}"], ROOT)

    first = configure(sys.executable)
    assert first.returncode == 0, first.stderr
    done = configure(other_python)
    said = " ".join(done.stderr.split())  # CMake wraps a message to the terminal's width
    assert done.returncode != 0
    assert "was configured for a cp" in said and "cmake --fresh" in said, done.stderr
    assert "Could NOT find Python" not in " ".join((done.stdout + done.stderr).split())


def test_the_wheel_is_built_beside_the_other_trees():
    """pyproject.toml's build-dir names the wheel's tree by scikit-build-core's
    wheel tag: the tag the Makefile's trees are named by."""
    tag = run([sys.executable, "-m", "scikit_build_core.builder.wheel_tag"], ROOT)
    assert tag.returncode == 0, tag.stderr
    assert tag.stdout.strip() == run([sys.executable, ROOT / "scripts" / "build_tag.py"], ROOT).stdout.strip()
    assert re.search(r'^build-dir = "build/\{wheel_tag\}/wheel"$', (ROOT / "pyproject.toml").read_text(), re.M)
