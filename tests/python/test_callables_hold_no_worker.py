"""Slow user callables hold no runtime worker: with a pool of one or two
workers, an upgrade and reads on another hand go on while the upgrade's
callables, or the message-response callable, are still busy. Each case runs
in a fresh interpreter with RA_DUVUVI_ZAZ_WORKER_THREADS set."""
import json
import os

import pytest

from subproc import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"""
import asyncio, json, sys, threading, time
sys.path[:0] = [{HERE!r}]
from hand_fixtures import HandSim, open_client, set_fw
set_fw("V2Standard")
"""

# Three simulated hands, each on its own pty: one upgraded with callables
# that return at once, one with callables that nap, one only read.
UPGRADE = """
STARTING, COMPLETED = 1, 4
fast_sim, slow_sim, read_sim = (HandSim(fw_type="V2Standard") for _ in range(3))

class Reports:
    \"\"\"Each call naps `nap` seconds, cut short once the upgrade is past the
    point it waits for: Starting for start_dfu's result, the others for the
    hand to have the whole image. A nap that holds a worker delays both.\"\"\"

    def __init__(self, nap=0.0):
        self.nap = nap
        self.resolved, self.image_in = threading.Event(), threading.Event()
        self.states, self.progress = [], []

    def state(self, slave, value):
        if self.nap:
            (self.resolved if value == STARTING else self.image_in).wait(self.nap)
        self.states.append(value)

    def prog(self, slave, value):
        if self.nap:
            self.image_in.wait(self.nap)
        self.progress.append(value)

def transfer_done(sim):
    done = [f.time for f in (sim.upgrade.frames if sim.upgrade else []) if f.command == 0xF3]
    return done[0] if done else None

async def until(pred, timeout=60):
    end = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < end, "timed out"
        await asyncio.sleep(0.01)

async def upgrade(sim, reports):
    \"\"\"(seconds from the start to the whole image on the hand, whether
    start_dfu resolved before the Starting callable returned).\"\"\"
    client = await open_client(sim)
    t0 = time.monotonic()
    await client.start_dfu(1, IMAGE, 0, reports.state, reports.prog)
    pending = reports.states == []
    reports.resolved.set()
    await until(lambda: transfer_done(sim) is not None)
    reports.image_in.set()
    await until(lambda: reports.states[-1:] == [COMPLETED] and len(reports.progress) == 9)
    return transfer_done(sim) - t0, pending

async def main():
    fast_time, _ = await upgrade(fast_sim, Reports())
    reader = await open_client(read_sim)
    reads, failed, stop = 0, [], asyncio.Event()
    async def read_on():
        nonlocal reads
        while not stop.is_set():
            try:
                await asyncio.wait_for(reader.get_finger_positions(1), 10)
            except Exception as e:
                failed.append(repr(e))
            reads += 1
    reading = asyncio.ensure_future(read_on())
    slow = Reports(NAP)
    slow_time, pending = await upgrade(slow_sim, slow)
    stop.set()
    await reading
    print("RESULT " + json.dumps(dict(
        fast=fast_time, slow=slow_time, starting_pending=pending, reads=reads, failed_reads=failed,
        states=slow.states, crc=[fast_sim.upgrade.crc_ok, slow_sim.upgrade.crc_ok])))

try:
    asyncio.run(asyncio.wait_for(main(), 150))
finally:
    for sim in (fast_sim, slow_sim, read_sim):
        sim.stop()
"""


@pytest.mark.alone
@pytest.mark.parametrize("workers", ["1", "2"])
def test_slow_upgrade_callables_hold_up_neither_the_upgrade_nor_reads(tmp_path, workers):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(600))  # nine progress reports
    out = run_python(f"IMAGE, NAP = {str(image)!r}, 2.0\n" + UPGRADE, prelude=PRELUDE,
                     env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers}, timeout=180)
    r = json.loads([ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1][7:])
    assert r["crc"] == [True, True]
    # start_dfu resolved while the Starting callable still waited for it.
    assert r["starting_pending"], r
    # One nap of 2 s holding a worker would add as much.
    assert r["slow"] < r["fast"] + 1.5, r
    assert r["reads"] > 0 and r["failed_reads"] == [], r
    assert r["states"] == [1, 2, 3, 4]


def test_slow_message_callable_holds_no_worker():
    out = run_python("""
        import ra_duvuvi_zaz as rdz
        from parser_frames import kit_frame, pb2
        sim = HandSim(fw_type="V2Standard")
        entered, release = threading.Event(), threading.Event()
        def waiting(*args):
            entered.set()
            release.wait(20)
        rdz.set_msg_resp_callback(waiting)
        async def main():
            client = await open_client(sim)
            parser = rdz.MessageParser('kit', rdz.MsgType.Pasko)
            await parser.start_message_stream()
            parser.receive_data(kit_frame(pb2()['pasko'].DongleApp(msg_id=1)))
            while not entered.is_set():
                await asyncio.sleep(0.01)
            # The pool's only worker is free while the callable waits.
            await asyncio.wait_for(client.get_finger_positions(1), 10)
            print("RESULT", release.is_set())
            release.set()
        try:
            asyncio.run(asyncio.wait_for(main(), 60))
        finally:
            sim.stop()
    """, prelude=PRELUDE, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": "1"}, timeout=120)
    assert "RESULT False" in out.splitlines()
