"""The hand's messages from the Python protobuf package, compiled here from
proto/*.proto with protoc (an implementation independent of the module's own
codec). Raises when protoc or the package is missing: tests that need it fail."""
from __future__ import annotations

import atexit
import importlib
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
_cache = {}


def load():
    """The compiled `orvex_pb2` module (compiled once per process)."""
    if "orvex" in _cache:
        return _cache["orvex"]
    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc is not installed: the simulated hand needs it")
    importlib.import_module("google.protobuf")
    out = tempfile.mkdtemp(prefix="rdz_pb2_")
    atexit.register(shutil.rmtree, out, True)
    protos = [str(ROOT / "proto" / n) for n in ("options.proto", "orvex.proto")]
    subprocess.run([protoc, f"-I{ROOT / 'proto'}", f"--python_out={out}", *protos], check=True)
    sys.path.insert(0, out)
    try:
        importlib.import_module("options_pb2")
        _cache["orvex"] = importlib.import_module("orvex_pb2")
    finally:
        sys.path.remove(out)
    return _cache["orvex"]
