import importlib
import os
import sys

import pytest

from probes import probe_dir

# Set by `make test`: a test that would skip because a peer or an oracle it
# needs is missing (a module, a program, the probe) fails instead. A test
# marked `needs_network` skips only when the network cannot be reached, one
# marked `needs_other_python` only when no second interpreter is installed, and
# those skips stand: the suite also runs offline, and where Python is one version.
REQUIRE_PEERS = os.environ.get("RDZ_REQUIRE_PEERS") == "1"
STANDING_SKIPS = ("needs_network", "needs_other_python")


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_network: skips, even under RDZ_REQUIRE_PEERS, when offline")
    config.addinivalue_line("markers", "needs_other_python: skips, even under RDZ_REQUIRE_PEERS, "
                            "when no CPython of another version or ABI is installed")
    config.addinivalue_line("markers", "alone: times a link or an exit, or bounds a resource; `make test` "
                            "runs it after the others, one at a time, where a busy machine cannot fail it")


def _skip_reason(report):
    longrepr = report.longrepr
    return longrepr[2] if isinstance(longrepr, tuple) else str(longrepr)


def _fail_skip(report, item=None):
    if item is not None and any(item.get_closest_marker(m) for m in STANDING_SKIPS):
        return
    if REQUIRE_PEERS and report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = "skipped under RDZ_REQUIRE_PEERS=1: " + _skip_reason(report)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _fail_skip(outcome.get_result(), item)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _fail_skip(outcome.get_result())


@pytest.fixture(scope="session")
def probe():
    """The test-only extension `_rdz_probe`, from the directory in RDZ_PROBE_DIR."""
    where = probe_dir()
    if where not in sys.path:
        sys.path.insert(0, where)
    return importlib.import_module("_rdz_probe")
