"""Slow user callables hold no runtime worker: a hand read goes on while the
message-response callable is still busy. Each case runs in a fresh
interpreter with RA_DUVUVI_ZAZ_WORKER_THREADS set."""
import os

from subproc import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"""
import asyncio, json, sys, threading, time
sys.path[:0] = [{HERE!r}]
from hand_fixtures import HandSim, open_client, set_fw
set_fw("V2Standard")
"""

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
