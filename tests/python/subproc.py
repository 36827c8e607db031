"""Runs test code in a fresh interpreter, for state that is process-wide
(start-up, the logging bridge's cache, configuration, buffers)."""
import os
import subprocess
import sys
import textwrap


def run_python(code, env=None, prelude="", timeout=120):
    """Runs `prelude` + dedented `code` with `env` added to ours; asserts a
    clean exit and returns the standard output."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                         text=True, env=full_env, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout
