"""The cap's messages from the Python protobuf package, compiled from
proto/wendle.proto by protoc into a private directory (once per process).
It is the simulated cap's codec, independent of the module's own."""
from __future__ import annotations

import schemas


def load():
    """The compiled module `wendle_pb2` (raises when protoc or protobuf is missing)."""
    return schemas.load("wendle")
