"""The devices' messages from the Python protobuf package: proto/*.proto
compiled by protoc into a private directory, once per process, and removed at
exit. An implementation independent of the module's own codec. Raises when
protoc or the package is missing: a test that needs it fails, never skips."""
from __future__ import annotations

import atexit
import importlib
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = pathlib.Path(__file__).resolve().parents[2]
_modules = {}
_lock = threading.Lock()


def load(name):
    """The compiled module of proto/<name>.proto: "orvex", "wendle", "pasko" or "options"."""
    with _lock:
        if not _modules:
            _compile()
        return _modules[name]


def _compile():
    protoc = shutil.which("protoc")
    if protoc is None:
        raise RuntimeError("protoc is not installed (scripts/setup.sh installs it)")
    importlib.import_module("google.protobuf")
    out = tempfile.mkdtemp(prefix="rdz_pb2_")
    atexit.register(shutil.rmtree, out, True)
    protos = sorted((ROOT / "proto").glob("*.proto"))  # options first: the others import it
    subprocess.run([protoc, f"-I{ROOT / 'proto'}", f"--python_out={out}", *map(str, protos)], check=True)
    sys.path.insert(0, out)
    try:
        for proto in protos:
            _modules[proto.stem] = importlib.import_module(f"{proto.stem}_pb2")
    finally:
        sys.path.remove(out)
