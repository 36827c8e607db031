"""Message streams of parsers fed flat out by Python threads (a recorded cap
stream read back): a start resolves while its parser is being fed faster than
its messages are handled, and such streams on every worker of the pool leave
room for a simulated hand's reads on its own link. Each runs in a fresh
interpreter: the pool's size, the callable and the log levels are process-wide."""
import statistics

import pytest

from busy_replays import FEEDS, HERE, run_child
from subproc import run_python


def test_start_resolves_while_its_parser_is_fed():
    # Each call of the callable waits for the interpreter lock, which the
    # feeder holds most of the time: the feeder stays ahead. The start is
    # called while another parser's callable holds the pool's one worker, so
    # messages are waiting by the time the new dispatch begins.
    out = run_python(f"""
import asyncio, sys, threading, time
sys.path.insert(0, {HERE!r})
import busy_replays, eeg_feed
import ra_duvuvi_zaz as rdz

HELD, CALLS = threading.Event(), []
def on_message(device_id, text):
    if device_id == "holder":
        HELD.set()
        time.sleep(0.5)
    else:
        CALLS.append(device_id)
rdz.set_msg_resp_callback(on_message)

async def until(ready):
    end = time.monotonic() + 30
    while not ready() and time.monotonic() < end:
        await asyncio.sleep(0.01)

async def main():
    holder = rdz.MessageParser("holder", rdz.MsgType.Wendle)
    await asyncio.wait_for(holder.start_message_stream(), 30)
    async with busy_replays.replays(1, eeg_feed.status_chunk(), False, 30) as (parser,):
        holder.receive_data(eeg_feed.status_chunk(1))
        await until(HELD.is_set)
        began = time.monotonic()
        try:
            await asyncio.wait_for(parser.start_message_stream(), 30)
        except asyncio.TimeoutError:
            return f"start still pending after {{time.monotonic() - began:.1f}} s"
        await until(lambda: CALLS)
        return f"handled {{len(CALLS)}}"

print(asyncio.run(main()))
""", env={"RA_DUVUVI_ZAZ_WORKER_THREADS": "1"}, timeout=300)
    last = out.splitlines()[-1]
    assert last.startswith("handled ") and last != "handled 0", out


READS = 5


@pytest.mark.alone
@pytest.mark.parametrize("feed", list(FEEDS))
@pytest.mark.parametrize("workers", [1, 2])
def test_hand_reads_beside_a_busy_stream_on_every_worker(workers, feed):
    r = run_child(workers, feed, READS, floor=5.0)
    assert not r["reference_failures"], r
    ref = statistics.median(r["reference"])
    assert not r["busy_failures"] and len(r["busy"]) == READS, (
        f"{len(r['busy_failures'])} failed and {READS - len(r['busy']) - len(r['busy_failures'])} not tried "
        f"of {READS} reads beside {workers} started replay(s) of {feed}, each bounded by {r['bound']:.1f} s "
        f"(reference median {ref:.3f} s): {r['busy_failures']}")
    assert r["handled"] > 0, r
