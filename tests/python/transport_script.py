"""Runs a transport scenario in a fresh interpreter: the logging bridge keeps
each target's level from its first record, so log lines are checked in a
process whose root logger records everything from the start. The script's own
asserts decide; the peers of transport_peers.py and the probe are importable."""
import os

from subproc import run_python

HERE = os.path.dirname(os.path.abspath(__file__))


def prelude(probe_dir):
    return f"""
import asyncio, logging, os, sys, time
sys.path.insert(0, {HERE!r})
sys.path.insert(0, {probe_dir!r})
LINES = []
class _Capture(logging.Handler):
    def emit(self, r):
        LINES.append((r.name, r.levelname, r.getMessage()))
logging.getLogger().addHandler(_Capture())
logging.getLogger().setLevel(logging.DEBUG)
import ra_duvuvi_zaz as rdz
import _rdz_probe as probe
from transport_peers import *

def lines(logger, level=None):
    return [m for n, lv, m in LINES if n == logger and (level is None or lv == level)]

async def until(pred, timeout=10):
    end = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < end, "condition not reached in time"
        await asyncio.sleep(0.01)

async def fails(aw, timeout=10):
    try:
        await asyncio.wait_for(aw, timeout)
    except RuntimeError as e:
        return str(e)
    raise AssertionError("no RuntimeError")

TCP = "ra_duvuvi_zaz.utils.tcp_client"
PORT = "ra_duvuvi_zaz.serial.serialport"
PYSERIAL = "ra_duvuvi_zaz.python.py_serial"
"""


def run_scenario(probe_module, code, env=None, dispatch=False):
    """Runs `code` after the prelude (and, with `dispatch`, the DISPATCH part)."""
    probe_dir = os.path.dirname(probe_module.__file__)
    head = prelude(probe_dir) + (DISPATCH if dispatch else "")
    return run_python(code, env=env, prelude=head)


# Prepended to scenarios that stream frames into a parser: kit frames from the
# tests' own encoder, and a message-response callback that records its calls.
DISPATCH = """
from transport_frames import pasko_pb2, dongle_reply, msg_ids
PB = pasko_pb2()
CALLS = []
rdz.set_msg_resp_callback(lambda device_id, text: CALLS.append((device_id, text)))

def ids():
    return msg_ids(CALLS)
"""
