"""The lowest CMake the project admits builds the schemas: CMakeLists.txt states
that version once, pyproject.toml and scripts/setup.sh read it from there, and
this builds the generated message library with exactly that release, taken
from the Python package registry into a scratch virtual environment."""
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# What pip says when it cannot reach the registry: with the registry in reach
# it always finds some release of cmake.
OFFLINE = re.compile(r"\(from versions: none\)|NewConnectionError|Failed to establish a new connection"
                     r"|Temporary failure in name resolution|Network is unreachable|ProxyError")


def cmake_floor():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^cmake_minimum_required\(VERSION (\d+\.\d+)", text, re.M).group(1)


def test_pyproject_admits_what_cmakelists_states():
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]
    assert settings["cmake"]["version"] == "CMakeLists.txt"


@pytest.fixture(scope="module")
def floor_cmake(tmp_path_factory):
    venv = tmp_path_factory.mktemp("cmake-floor") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=120)
    pip = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--disable-pip-version-check",
                          f"cmake=={cmake_floor()}.*"], capture_output=True, text=True, timeout=600)
    if pip.returncode != 0 and OFFLINE.search(pip.stdout + pip.stderr):
        pytest.skip(f"the package registry cannot be reached, so CMake {cmake_floor()} cannot be installed")
    assert pip.returncode == 0, pip.stdout + pip.stderr
    return venv / "bin" / "cmake"


def run(args, **kwargs):
    out = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=900, **kwargs)
    assert out.returncode == 0, (out.stdout + out.stderr)[-6000:]
    return out.stdout


@pytest.mark.needs_network
def test_schemas_build_with_the_lowest_admitted_cmake(floor_cmake, tmp_path):
    assert run([floor_cmake, "--version"]).startswith(f"cmake version {cmake_floor()}.")
    build = tmp_path / "build"
    run([floor_cmake, "-S", ROOT, "-B", build, "-DRDZ_EXTENSION=OFF", f"-DPython_EXECUTABLE={sys.executable}"])
    parallel = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["--parallel"]
    run([floor_cmake, "--build", build, "--target", "rdz_proto_gen", *parallel])
