"""The hand's messages from the Python protobuf package, compiled here from
proto/*.proto with protoc (an implementation independent of the module's own
codec). Raises when protoc or the package is missing: tests that need it fail."""
from __future__ import annotations

import schemas


def load():
    """The compiled `orvex_pb2` module (compiled once per process)."""
    return schemas.load("orvex")
