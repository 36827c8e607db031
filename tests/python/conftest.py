import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def probe():
    """The test-only extension `_rdz_probe`, from the directory in RDZ_PROBE_DIR."""
    where = os.environ.get("RDZ_PROBE_DIR")
    if not where:
        pytest.skip("RDZ_PROBE_DIR is not set")
    if where not in sys.path:
        sys.path.insert(0, where)
    return importlib.import_module("_rdz_probe")
