"""Recorded cap streams read back flat out beside a simulated hand: parsers
fed by Python threads as fast as receive_data takes the bytes, their message
streams started or not, while the hand is read on its own link. Shared by
test_busy_streams.py and bench/bench_busy_streams.py; `run_child` measures
one feed in a fresh interpreter whose pool has as many workers as replays
(the pool size is read once per process, and the callable and log levels a
feed sets are process-wide)."""
import asyncio
import contextlib
import json
import logging
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

import eeg_feed  # noqa: E402
from hand_sim_process import HandSimProcess  # noqa: E402
from subproc import run_python  # noqa: E402

import ra_duvuvi_zaz as rdz  # noqa: E402
from ra_duvuvi_zaz import orvex  # noqa: E402

# Each feed, with what handling one of its messages costs Python and what
# `prepare` counts of it: a status report, a call of the message-response
# callable; EEG frames whose sequence numbers jump, a warning record; EEG
# frames in order, nothing (the blocks go into the buffer).
FEEDS = {"status": "callable calls", "jumps": "warning records", "quiet": "EEG rows buffered"}
DATA = "ra_duvuvi_zaz.wendle.data"


class _Count(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.n = 0

    def emit(self, record):
        self.n += 1


def prepare(feed):
    """Sets the callable and the log level `feed` needs, before any record
    fixes the bridge's cached level; returns the chunk to replay and a count
    of what the streams handled (callable calls, warning records, or EEG rows
    left in the buffer)."""
    logger = logging.getLogger(DATA)
    logger.propagate = False
    # Only "jumps" logs: elsewhere the replay's own restart of the sequence is muted.
    logger.setLevel(logging.WARNING if feed == "jumps" else logging.ERROR)
    rdz.wendle.clear_eeg_buffer()
    if feed == "status":
        calls = [0]

        def on_message(device_id, text):
            calls[0] += 1
        rdz.set_msg_resp_callback(on_message)
        return eeg_feed.status_chunk(), lambda: calls[0]
    if feed == "jumps":
        records = _Count()
        logger.addHandler(records)
        return eeg_feed.eeg_chunk(gap=4), lambda: records.n
    return eeg_feed.eeg_chunk(), lambda: len(rdz.wendle.get_eeg_buffer(1 << 20, False))


@contextlib.asynccontextmanager
async def replays(n, chunk, started, bound):
    """n parsers, each fed `chunk` again and again by a thread of its own,
    their message streams started first when `started`; yields the parsers
    once every feeder is under way and stops the feeders on every way out."""
    parsers = [rdz.MessageParser(f"replay-{k}", rdz.MsgType.Wendle) for k in range(n)]
    if started:
        for parser in parsers:
            await asyncio.wait_for(parser.start_message_stream(), bound)
    stop = threading.Event()

    def feed(parser, fed):
        while not stop.is_set():
            parser.receive_data(chunk)
            fed.set()

    fed = [threading.Event() for _ in parsers]
    threads = [threading.Thread(target=feed, args=pair, daemon=True) for pair in zip(parsers, fed)]
    try:
        for t in threads:
            t.start()
        for f in fed:
            assert f.wait(60), "a feeder did not start"
        yield parsers
    finally:
        stop.set()
        for t in threads:
            if t.is_alive():
                t.join(60)
        assert not any(t.is_alive() for t in threads), "a feeder did not stop"


async def timed_reads(client, n, bound, give_up=2):
    """Seconds each of n reads of the hand's finger positions took, and the
    failures (a timeout after `bound` seconds, an error). Gives up after
    `give_up` failures in a row: more reads would only wait out their bounds."""
    times, failures, streak = [], [], 0
    for _ in range(n):
        t = time.perf_counter()
        try:
            await asyncio.wait_for(client.get_finger_positions(1), bound)
        except asyncio.TimeoutError:
            failures.append(f"no reply in {bound:.1f} s")
        except RuntimeError as e:
            failures.append(str(e))
        else:
            times.append(time.perf_counter() - t)
            streak = 0
            continue
        streak += 1
        if streak == give_up:
            break
    return times, failures


# How long the started streams may take to handle their first message: a
# bound only for a run that would fail anyway, never reached otherwise.
FIRST_HANDLED_WAIT = 120


async def first_handled(handled):
    """Waits until the streams handled something (bounded), so the reads
    that follow are timed beside streams that deliver, not ones still starting."""
    end = time.monotonic() + FIRST_HANDLED_WAIT
    while not handled() and time.monotonic() < end:
        await asyncio.sleep(0.05)


async def measure(feed, n, reads, floor):
    """The hand's reads beside n replays of `feed` with no stream started (the
    reference), then beside n fresh replays with their streams started and
    handling, each of those reads bounded by max(10 x the reference median,
    `floor`) s."""
    chunk, handled = prepare(feed)
    with HandSimProcess() as sim:
        client = await asyncio.wait_for(orvex.modbus_open(sim.path, orvex.Baudrate.Baud115200, 1), floor)
        try:
            await asyncio.wait_for(client.get_finger_positions(1), floor)
            async with replays(n, chunk, False, floor):
                reference, reference_failures = await timed_reads(client, reads, floor)
            bound = max(10 * statistics.median(reference), floor) if reference else floor
            async with replays(n, chunk, True, bound):
                await first_handled(handled)
                busy, busy_failures = await timed_reads(client, reads, bound)
            count = handled()
        finally:
            await asyncio.wait_for(orvex.modbus_close(client), 60)
    return {"feed": feed, "replays": n, "reads": reads, "bound": bound, "handled": count,
            "reference": reference, "reference_failures": reference_failures,
            "busy": busy, "busy_failures": busy_failures}


def run_child(workers, feed, reads, floor, timeout=600):
    """`measure` with `workers` replays in a fresh interpreter whose pool has
    `workers` workers; returns its result."""
    out = run_python(f"""
import asyncio, json, sys
sys.path.insert(0, {HERE!r})
import busy_replays
print("RESULT " + json.dumps(asyncio.run(busy_replays.measure({feed!r}, {workers}, {reads}, {floor}))))
""", env={"RA_DUVUVI_ZAZ_WORKER_THREADS": str(workers)}, timeout=timeout)
    line = [ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])
