"""Test code that needs multicast, run in a fresh interpreter inside a network
namespace of its own (`unshare -n`), so nothing it sends leaves the test.
Where no namespace can be made the test fails saying so: CI runs as root."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(os.path.dirname(HERE), "sim")


def _unshare():
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.fail("cannot create a network namespace for this test: 'unshare' is not installed")
    probe = subprocess.run([unshare, "-n", "true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        pytest.fail("cannot create a network namespace for this test (it needs root, as in CI): "
                    + probe.stderr.strip())
    return unshare


def run_in_netns(code, timeout=120):
    """Runs dedented `code` after `from mdns_netns import *` in a new network
    namespace whose loopback is still down; returns the objects it passed to
    emit(), in order. A non-zero exit fails the test with the output."""
    prelude = f"import sys\nsys.path[:0] = [{HERE!r}, {SIM!r}]\nfrom mdns_netns import *\n"
    out = subprocess.run([_unshare(), "-n", sys.executable, "-c", prelude + textwrap.dedent(code)],
                         capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return [json.loads(line[len("RESULT "):]) for line in out.stdout.splitlines()
            if line.startswith("RESULT ")]
