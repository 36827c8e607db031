"""The test-only probe extension `_rdz_probe`, for the benchmarks that need a
native operation the module does not offer: from RDZ_PROBE_DIR, or else from
this interpreter's wheel tree, build/<wheel tag>/wheel/tests/cpp, as the
Makefile names it."""
import importlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load_probe():
    """The probe module, or None when it is not built."""
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    from build_tag import build_tag
    where = os.environ.get("RDZ_PROBE_DIR") or os.path.join(ROOT, "build", build_tag(), "wheel", "tests", "cpp")
    sys.path.insert(0, where)
    try:
        return importlib.import_module("_rdz_probe")
    except ImportError:
        return None
