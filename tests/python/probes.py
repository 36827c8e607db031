"""Where the test-only probe extensions (`_rdz_probe`, `_rdz_probe_proto`) are:
the directory in RDZ_PROBE_DIR, which `make test-python` sets."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _native_tree():
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    try:
        from build_tag import build_tag
    finally:
        sys.path.pop(0)
    return os.path.join("build", build_tag(), "wheel", "tests", "cpp")


def probe_dir():
    """The probes' directory; skips the calling test when RDZ_PROBE_DIR is unset
    (under RDZ_REQUIRE_PEERS the skip fails, as for any missing peer)."""
    where = os.environ.get("RDZ_PROBE_DIR")
    if not where:
        pytest.skip(f"the test probe is not built: `make native` builds it in {_native_tree()}; "
                    "set RDZ_PROBE_DIR to that directory")
    return where


def probe_path_line():
    """A line for a child's code that makes the probes importable there."""
    return f"import sys; sys.path.insert(0, {probe_dir()!r})\n"
