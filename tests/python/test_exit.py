"""Leaving the interpreter while native operations are in flight: ten runs,
each with 2,000 operations pending, must all exit with status 0."""
import subprocess
import sys
import textwrap

import pytest

from probes import probe_path_line

PRELUDE = """
import asyncio, os, random, sys
import ra_duvuvi_zaz  # its own hook and runtime take part in the exit as well
import _rdz_probe as p
"""

VARIANTS = {
    # Long operations still waiting when asyncio.run returns.
    "pending": """
        async def main():
            global futs
            futs = [p.op_sleep(30) for _ in range(2_000)]
            await asyncio.sleep(0.05)
        asyncio.run(main())
        """,
    # Completions racing the loop's close and the exit itself.
    "racing": """
        async def main():
            global futs
            futs = [p.op_sleep_value(random.random() * 0.03, i) for i in range(2_000)]
            await asyncio.sleep(0.01)
        asyncio.run(main())
        """,
    # sys.exit from inside the running loop, holders and waiters of the mutex pending.
    "sys_exit": """
        async def main():
            futs = [p.op_hold(i, 0.01) for i in range(2_000)]
            await asyncio.sleep(0.02)
            sys.exit(0)
        asyncio.run(main())
        """,
    # Worker threads calling into Python when the exit begins.
    "callbacks": """
        p.set_msg_resp_callback(lambda *a: None)
        async def main():
            global futs
            futs = [p.op_sleep(30) for _ in range(1_999)]
            futs.append(p.drive_msg_resp(10_000_000, 4, "d", "m"))
            await asyncio.sleep(0.05)
        asyncio.run(main())
        """,
}


@pytest.mark.parametrize("run_index", range(10))
def test_exit_with_operations_pending(run_index):
    name = sorted(VARIANTS)[run_index % len(VARIANTS)]
    code = probe_path_line() + PRELUDE + textwrap.dedent(VARIANTS[name])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, f"{name}: {out.stderr[-2000:]}"
    assert "Fatal Python error" not in out.stderr
    assert "terminate called" not in out.stderr
