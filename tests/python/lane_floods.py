"""Two devices whose messages reach one message-response callable that takes
about CALL seconds a call: "flood", a parser fed Wi-Fi status reports flat out
by a Python thread, and "quiet", a parser given one message at a time at a
steady rate. Shared by test_lane_fairness.py and bench/bench_lanes.py;
`run_child` measures one run in a fresh interpreter whose pool has the given
number of workers (the pool size, the callable and the log levels are
process-wide)."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "sim")]

from subproc import run_python  # noqa: E402

CALL = 0.001  # what the callable takes a call, in seconds
FLOOD, QUIET = "flood", "quiet"
CHUNK_FRAMES = 200  # status reports per chunk the flood's feeder hands over
MARKER = 1_000_000  # msgId of the flood's last message
LANE = "ra_duvuvi_zaz.runtime.lane"
DISPATCH = "ra_duvuvi_zaz.utils.message_dispatch"

CHILD = """
import asyncio, json, logging, statistics, threading, time

RECORDS = []
class Keep(logging.Handler):
    def emit(self, r):
        RECORDS.append((r.name, r.levelname, time.monotonic(), r.getMessage()))
root = logging.getLogger("ra_duvuvi_zaz")
root.addHandler(Keep())
root.propagate = False
# Set before any record fixes the bridge's cached levels: the status reports'
# own lines stay unformatted; the lane says when it caught up at INFO.
root.setLevel(logging.WARNING)
logging.getLogger("ra_duvuvi_zaz.wendle.data").setLevel(logging.ERROR)
logging.getLogger(LANE).setLevel(logging.INFO)

import ra_duvuvi_zaz as rdz
from cap_sim import BLE, CapSim, frame
from eeg_feed import status_chunk

PB = CapSim().pb

def report(msg_id):
    return frame(PB.BleApp(msg_id=msg_id, wifi_status=PB.WIFI_STATUS_CONN_SUCCESS).SerializeToString(), src=BLE)

slow = [True]
quiet_got, flood_got, own_times = [], [0], []

def on_message(device_id, text):
    began = time.monotonic()
    if device_id == QUIET:
        quiet_got.append((json.loads(text)["Ble2App"]["msgId"], began))
    else:
        flood_got[0] += 1
        if '"msgId":%d' % MARKER in text:
            flood_got.append(began)
    if slow[0]:
        time.sleep(CALL)
        own_times.append(time.monotonic() - began)

async def until(ready, timeout):
    end = time.monotonic() + timeout
    while not ready() and time.monotonic() < end:
        await asyncio.sleep(0.005)
    return ready()

async def main():
    rdz.set_msg_resp_callback(on_message)
    flood, quiet = rdz.MessageParser(FLOOD, rdz.MsgType.Wendle), rdz.MessageParser(QUIET, rdz.MsgType.Wendle)
    for parser in (flood, quiet):
        await asyncio.wait_for(parser.start_message_stream(), 30)
    chunk, stop, fed, started = status_chunk(CHUNK_FRAMES), threading.Event(), [0], threading.Event()

    def feed():
        while not stop.is_set():
            flood.receive_data(chunk)
            fed[0] += CHUNK_FRAMES
            started.set()
            time.sleep(0.0005)

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    assert started.wait(30), "the feeder did not start"
    # The lane is full and dropping before the first quiet message.
    await until(lambda: any(n == LANE for n, *_ in RECORDS), 10)
    t0 = time.monotonic()
    sent = []
    for k in range(QUIET_COUNT):
        await asyncio.sleep(max(0.0, t0 + k / RATE - time.monotonic()))
        sent.append(time.monotonic())
        quiet.receive_data(report(k + 1))
    await asyncio.sleep(max(0.0, t0 + FLOOD_FOR - time.monotonic()))
    await until(lambda: len(quiet_got) >= QUIET_COUNT, SETTLE)
    flood_end = time.monotonic()
    stop.set()
    feeder.join(30)
    assert not feeder.is_alive(), "the feeder did not stop"
    # What is still waiting goes through quickly: the marker, the flood's
    # newest message, is its last.
    slow[0] = False
    flood.receive_data(report(MARKER))
    marked = await until(lambda: len(flood_got) > 1, 30)
    # The lane may empty, and say so, before the marker reaches it.
    caught_up = await until(lambda: any(n == LANE and "caught up" in m and c > flood_end
                                        for n, _, c, m in RECORDS), 5)
    await asyncio.sleep(0.1)
    waits = {m: got - sent[m - 1] for m, got in quiet_got if 0 < m <= len(sent)}
    return dict(
        quiet_sent=len(sent), quiet_order=[m for m, _ in quiet_got], quiet_waits=[waits[m] for m, _ in quiet_got],
        flood_fed=fed[0] + 1, flood_delivered=flood_got[0], marker_delivered=marked, caught_up=caught_up,
        flood_seconds=flood_end - t0, own_median=statistics.median(own_times) if own_times else None,
        records=[(n, lv, c - t0, m) for n, lv, c, m in RECORDS if n in (LANE, DISPATCH)])

print("RESULT " + json.dumps(asyncio.run(asyncio.wait_for(main(), 120))))
"""


def run_child(workers, quiet, rate=30.0, flood_for=0.0, settle=10.0, timeout=180):
    """One run with a pool of `workers`: `quiet` messages to the quiet parser,
    `rate` a second, while the flood goes on (at least `flood_for` seconds
    from the first quiet message, and until the quiet device's messages are
    all delivered or `settle` seconds have passed since they were sent).
    Then the flood stops, the calls still waiting go through at once, and a
    last flood message marks the end. Returns what the child saw:
    quiet_order (msgIds 1.. in delivery order) and quiet_waits (seconds from
    each message's receive_data to its call), flood_fed / flood_delivered
    (marker included), the lane's and the dispatch's records as (logger,
    level, seconds since the first quiet message, text), and the callable's
    own median time."""
    prelude = (f"import sys\nsys.path[:0] = [{HERE!r}, {os.path.join(HERE, '..', 'sim')!r}]\n"
               f"QUIET_COUNT, RATE, FLOOD_FOR, SETTLE = {quiet}, {rate}, {flood_for}, {settle}\n"
               f"CALL, FLOOD, QUIET, CHUNK_FRAMES, MARKER = {CALL}, {FLOOD!r}, {QUIET!r}, {CHUNK_FRAMES}, {MARKER}\n"
               f"LANE, DISPATCH = {LANE!r}, {DISPATCH!r}\n")
    out = run_python(CHILD, prelude=prelude, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": str(workers)}, timeout=timeout)
    line = [ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])
