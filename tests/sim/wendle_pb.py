"""The cap's messages from the Python protobuf package, compiled from
proto/wendle.proto by protoc into a private directory (once per process).
It is the simulated cap's codec, independent of the module's own."""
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
    """The compiled module `wendle_pb2` (raises when protoc or protobuf is missing)."""
    if "wendle" in _cache:
        return _cache["wendle"]
    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc is not installed: the simulated cap needs it")
    import google.protobuf  # noqa: F401  (fails loudly when the package is missing)
    out = tempfile.mkdtemp(prefix="wendle_pb2_")
    atexit.register(shutil.rmtree, out, True)
    protos = [str(ROOT / "proto" / "options.proto"), str(ROOT / "proto" / "wendle.proto")]
    subprocess.run([protoc, f"-I{ROOT / 'proto'}", f"--python_out={out}", *protos], check=True)
    sys.path.insert(0, out)
    try:
        importlib.import_module("options_pb2")
        mod = importlib.import_module("wendle_pb2")
    finally:
        sys.path.remove(out)
    _cache["wendle"] = mod
    return mod
