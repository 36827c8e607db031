"""Shared helpers of the cap tests: the simulated cap and its codec."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

import cap_sim  # noqa: E402,F401
import wendle_pb  # noqa: E402,F401
from cap_sim import CapSim, frame, split_frames  # noqa: E402,F401

SIM_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "sim"))

# The lead-off pair of a first start_leadoff_check(True, Ac31p2hz, Cur6nA).
LEADOFF_PAIR = bytes.fromhex(
    "56 4C 4D 52 02 0B 06 00 02 00 00 08 01 1A 02 32 00 2F D3"
    " 56 4C 4D 52 02 0B 14 00 02 00 00 08 02 1A 10 1A 08 08 01 10 03 18 01 28 01 32 02 08 01 38 02 F2 73")
EMPTY_APP_TO_MCU = bytes.fromhex("56 4C 4D 52 02 0B 00 00 02 00 00 B5 4B")

# A peer that sends small status frames to every connection as fast as it can,
# from a process of its own (so that the test's main thread keeps the
# interpreter lock to itself); it prints its port and ends with its stdin.
FLOOD_SERVER = f"""
import asyncio, sys, threading
sys.path.insert(0, {SIM_DIR!r})
import wendle_pb
from cap_sim import BLE, APP, frame
BATCH = frame(wendle_pb.load().BleApp(msg_id=7, wifi_status=2).SerializeToString(), src=BLE, dst=APP) * 200

async def flood(reader, writer):
    try:
        while True:
            writer.write(BATCH)
            await writer.drain()
    except (ConnectionError, OSError):
        pass

async def main():
    server = await asyncio.start_server(flood, '127.0.0.1', 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)  # until the parent ends

asyncio.run(main())
"""
