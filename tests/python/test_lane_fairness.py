"""One device's load costs only its own callable calls: a flooding device
drops only its own oldest deliveries, a quiet device sharing the callable gets
all of its calls, in order and soon; each upgrade's reports go their own way;
a lane that keeps dropping says so about once a second, with counts that add
up. The flood cases run in fresh interpreters (the pool size, the callables
and the log levels are process-wide)."""
import asyncio
import contextlib
import json
import pathlib
import re
import statistics
import threading
import time

import numpy as np
import pytest

from hand_fixtures import hand, open_client
from lane_floods import CALL, FLOOD, run_child
from subproc import run_python

SIM = str(pathlib.Path(__file__).resolve().parents[1] / "sim")
HERE = str(pathlib.Path(__file__).resolve().parent)

LANE_RECORD = re.compile(r"Delivery lane (\S+) (?:lagged behind, dropped (\d+) deliveries"
                         r"|caught up, dropped (\d+) deliveries since its last record)(?: \((.*)\))?")


def lane_records(records, lane):
    """(kind, count, per-device part) of `lane`'s records among `records`
    ((logger, level, time, text) tuples), in order; kind is "lagged" or
    "caught up"."""
    out = []
    for name, _level, _at, text in records:
        if name != "ra_duvuvi_zaz.runtime.lane":
            continue
        m = LANE_RECORD.fullmatch(text)
        assert m, text
        if m.group(1) == lane:
            lagged = m.group(2) is not None
            out.append(("lagged" if lagged else "caught up", int(m.group(2) if lagged else m.group(3)), m.group(4)))
    return out


def dropped_by(records, lane, device):
    """What `lane`'s records say it dropped, each record's count checked
    against its per-device part, which must name `device` alone."""
    total = 0
    for kind, n, per_device in lane_records(records, lane):
        if n:
            assert per_device == f"{n} of {device}", (kind, n, per_device)
        total += n
    return total


# ---------------------------------------------------------------- one callable, a flood and a quiet device

QUIET_MESSAGES = 75  # at 30 a second


@pytest.mark.alone
@pytest.mark.parametrize("workers", [1, 2])
def test_quiet_device_gets_every_message_soon_beside_a_flood(workers):
    r = run_child(workers, QUIET_MESSAGES)
    waits = r["quiet_waits"]
    assert r["quiet_order"] == list(range(1, QUIET_MESSAGES + 1)), (
        f"{len(r['quiet_order'])} of {QUIET_MESSAGES} quiet messages delivered: {r['quiet_order'][:20]}")
    # It waits behind a flood call or a few (CALL each), and for the interpreter
    # lock the flood's feeder holds, not behind the flood's queue (thousands of
    # calls): a sanitized run on 2 cores takes about 25 CALL, the queue 4,000.
    assert statistics.median(waits) < 250 * CALL, sorted(waits)
    assert dropped_by(r["records"], "msg-resp", FLOOD) > 0, r["records"][:5]


FLOOD_SECONDS = 4.0


@pytest.mark.alone
def test_steady_overload_is_reported_about_once_a_second_with_counts_that_add_up():
    r = run_child(2, 0, flood_for=FLOOD_SECONDS)
    assert r["marker_delivered"], "the flood's last message was not delivered"
    records = r["records"]
    kinds = [k for k, _n, _d in lane_records(records, "msg-resp")]
    # The lane takes a job about every CALL; a record per drop would be thousands.
    lagged = kinds.count("lagged")
    assert FLOOD_SECONDS / 2 <= lagged <= r["flood_seconds"] + 2, (
        f"{lagged} records of lagging in {r['flood_seconds']:.1f} s: {records[:3]}")
    assert r["caught_up"] and kinds[-1] == "caught up" and kinds[:-1] == ["lagged"] * lagged, kinds
    # Every message that reached the lane was delivered or counted as dropped
    # (the dispatch's own misses, before the lane, are counted apart).
    missed = sum(int(re.fullmatch(r"Message dispatch lagged behind, missed (\d+) messages", text).group(1))
                 for name, _lv, _at, text in r["records"] if name.endswith(".message_dispatch"))
    assert r["flood_delivered"] + dropped_by(records, "msg-resp", FLOOD) + missed == r["flood_fed"], (
        r["flood_delivered"], missed, r["flood_fed"])


# ---------------------------------------------------------------- Bluetooth LE: one peripheral floods

LOUD, SOFT = "A4:C1:38:0B:7E:22", "11:22:33:44:55:66"  # peripherals A and B
SOFT_NOTIFICATIONS = 150  # one every 5 ms

BLE_SCRIPT = f"""
import asyncio, json, struct, sys, threading, time
sys.path[:0] = [{SIM!r}, {HERE!r}]
import logging
RECORDS = []
class Keep(logging.Handler):
    def emit(self, r):
        RECORDS.append((r.name, r.levelname, 0, r.getMessage()))
lane_log = logging.getLogger("ra_duvuvi_zaz.runtime.lane")
lane_log.addHandler(Keep())
lane_log.propagate = False
lane_log.setLevel(logging.INFO)
from ble_fixtures import TALVENN, TALVENN_DATA, cap_gatt, start_peer, until
import ra_duvuvi_zaz
ble = ra_duvuvi_zaz.ble

A, B = {LOUD!r}, {SOFT!r}
BACKLOG, TICKS, PER_TICK, GAP, TAIL = 5000, {SOFT_NOTIFICATIONS}, 15, 0.005, 1.5
slow = [True]
a_got, b_got = [0], []

def on_data(ident, value):
    now = time.monotonic_ns()
    if ident == B:
        seq, sent = struct.unpack("<IQ", value)
        b_got.append((seq, (now - sent) / 1e9))
    else:
        a_got[0] += 1
        if slow[0]:
            time.sleep(0.002)

def drive(peer):
    # A: a backlog, then about 3,000 a second; B: one every GAP meanwhile, each
    # stamped just before its call; then A goes on alone for TAIL seconds.
    assert peer.mock.NotifyBurst(A, TALVENN_DATA, BACKLOG)
    t0 = time.monotonic()
    for k in range(TICKS):
        peer.mock.NotifyBurst(A, TALVENN_DATA, PER_TICK)
        assert peer.mock.Notify(B, TALVENN_DATA, struct.pack("<IQ", k, time.monotonic_ns()))
        time.sleep(max(0.0, t0 + (k + 1) * GAP - time.monotonic()))
    end = time.monotonic() + TAIL
    while time.monotonic() < end:
        peer.mock.NotifyBurst(A, TALVENN_DATA, PER_TICK)
        time.sleep(GAP)

peer = start_peer()
try:
    for addr in (A, B):
        peer.add_le_device(addr, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    ble.set_received_data_callback(on_data)

    async def main():
        await ble.init_adapter()
        await ble.connect(A)
        await ble.connect(B)
        await asyncio.to_thread(drive, peer)
        try:
            await until(lambda: len(b_got) >= TICKS, 10, "B's notifications")
        except AssertionError:
            pass
        slow[0] = False
        await asyncio.sleep(0.1)
    asyncio.run(asyncio.wait_for(main(), 120))
finally:
    peer.stop()
print("RESULT " + json.dumps(dict(order=[s for s, _ in b_got], waits=[w for _, w in b_got], a=a_got[0],
                                  records=RECORDS)))
"""


@pytest.mark.alone
@pytest.mark.parametrize("workers", [1, 2])
def test_quiet_peripheral_gets_every_notification_soon_beside_a_flood(workers):
    out = run_python(BLE_SCRIPT, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": str(workers)}, timeout=180)
    r = json.loads([ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1][len("RESULT "):])
    assert r["order"] == list(range(SOFT_NOTIFICATIONS)), (
        f"{len(r['order'])} of {SOFT_NOTIFICATIONS} delivered: {r['order'][:20]}")
    # A call of A's takes 2 ms: B waits behind at most one of them.
    assert statistics.median(r["waits"]) < 0.05, sorted(r["waits"])
    assert dropped_by(r["records"], "ble-data", LOUD) > 0, r["records"][:5]


# ---------------------------------------------------------------- upgrades of two hands on two lines

STARTING, STARTED, TRANSFER, COMPLETED = 1, 2, 3, 4


class Reports:
    """One upgrade's callables: each state call naps `state_nap`, each
    progress call `progress_nap`, until `fast` is set."""

    def __init__(self, state_nap=0.0, progress_nap=0.0):
        self.state_nap, self.progress_nap = state_nap, progress_nap
        self.fast, self.entered = threading.Event(), threading.Event()
        self.states, self.progress = [], []

    def state(self, slave, value):
        self.states.append((value, time.monotonic()))
        self.entered.set()
        if self.state_nap:
            self.fast.wait(self.state_nap)

    def prog(self, slave, value):
        self.progress.append(value)
        self.entered.set()
        if self.progress_nap and not self.fast.is_set():
            time.sleep(self.progress_nap)

    def ended(self):
        return bool(self.states) and self.states[-1][0] == COMPLETED


def transfer_end(sim):
    ends = [f.time for f in (sim.upgrade.frames if sim.upgrade else []) if f.command == 0xF3]
    return ends[0] if ends else None


def serial_progress(size):
    """The progress values of a serial transfer of `size` bytes (60-byte chunks)."""
    f = np.float32
    return [float((f(o) + f(min(60, size - o))) / f(size)) for o in range(60, size, 60)]


async def until(pred, timeout):
    end = time.monotonic() + timeout
    while not pred() and time.monotonic() < end:
        await asyncio.sleep(0.005)
    return pred()


# A: its state callable naps 2 s a call; or a 600,000-byte image (10,000
# progress reports, far more than a lane keeps) with a 5 ms progress callable,
# B started once A's reports fill a lane.
@pytest.mark.alone
@pytest.mark.parametrize("a_size, a_reports, a_head_start", [
    (600, dict(state_nap=2.0), 0),
    (600_000, dict(progress_nap=0.005), 4_500),
], ids=["slow state callable", "busy progress callable"])
def test_a_hands_slow_callables_delay_no_report_of_another_hands_upgrade(tmp_path, a_size, a_reports,
                                                                        a_head_start):
    b_size = 8_000
    b_progress = serial_progress(b_size)  # 133 reports
    (tmp_path / "a.bin").write_bytes(bytes(a_size))
    (tmp_path / "b.bin").write_bytes(bytes(b_size))
    a, b = Reports(**a_reports), Reports()

    async def main(sim_a, sim_b):
        # Two hands on two lines, both slave 1.
        client_a, client_b = await open_client(sim_a), await open_client(sim_b)
        await client_a.start_dfu(1, str(tmp_path / "a.bin"), 0, a.state, a.prog)
        assert await until(lambda: a.entered.is_set() and sim_a.upgrade is not None
                           and len(sim_a.upgrade.frames) >= a_head_start, 30), "A's upgrade did not get going"
        try:
            await client_b.start_dfu(1, str(tmp_path / "b.bin"), 0, b.state, b.prog)
            await until(lambda: b.ended() and len(b.progress) == len(b_progress), 30)
        finally:
            a.fast.set()
        assert await until(a.ended, 60), "A's upgrade did not end"

    with contextlib.ExitStack() as stack:
        sim_a, sim_b = (stack.enter_context(hand("V2Standard")) for _ in range(2))
        asyncio.run(asyncio.wait_for(main(sim_a, sim_b), 150))
        assert sim_a.upgrade.crc_ok and sim_b.upgrade.crc_ok
        b_end = transfer_end(sim_b)
    assert b.progress == b_progress, f"{len(b.progress)} of {len(b_progress)} progress reports: {b.progress[:5]}"
    assert [s for s, _ in b.states] == [STARTING, STARTED, TRANSFER, COMPLETED]
    # Alone it takes a few hundredths of a second; one of A's state calls, 2 s.
    late = b.states[-1][1] - b_end
    assert late < 1.0, f"B's end state reached its callable {late:.2f} s after its transfer's end"
