"""Shared set-up of the kit tests. The kit's message ids, buffers and the
message-response callback are process-wide, so every test body runs in a
fresh interpreter that starts with PRELUDE: the simulated kit, the module's
log records collected, the callback recorded, and helpers to open a device."""
import os

from subproc import run_python

SIM_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "sim"))

PRELUDE = f"""
import asyncio, json, logging, os, sys, threading, time
sys.path.insert(0, {SIM_DIR!r})
from kit_sim import *

LOG = []
class _Collect(logging.Handler):
    def emit(self, r):
        LOG.append((r.name, r.levelname, r.getMessage()))
_root = logging.getLogger('ra_duvuvi_zaz')
_root.addHandler(_Collect())
_root.setLevel(logging.DEBUG)

import ra_duvuvi_zaz as rdz
from ra_duvuvi_zaz import pasko
pb = pasko_pb2()

CALLS = []
rdz.set_msg_resp_callback(lambda device_id, text: CALLS.append((device_id, text)))

def logs(name=None, level=None):
    return [m for n, lv, m in LOG if (name is None or n == name) and (level is None or lv == level)]

def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))

def wait_until(predicate, timeout=10.0, what='condition'):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, 'timed out waiting for ' + what
        time.sleep(0.005)

async def open_kit(sim, device_id='kit'):
    parser = rdz.MessageParser(device_id, rdz.MsgType.Pasko)
    device = pasko.PyPaskoDevice(sim.path, 115200)
    assert await device.start_data_stream(parser) is None
    return device, parser

_MARK = [1000000]
def settle(sim):
    # Reports are handled in arrival order: once a marker report reached the
    # callback, everything sent before it has been handled.
    _MARK[0] += 1
    sim.send_report(pb.DongleApp(msg_id=_MARK[0]), source=DONGLE)
    wait_until(lambda: any('"msgId":%d' % _MARK[0] in t for _, t in CALLS), what='marker')
    del CALLS[:]
    LOG[:] = [r for r in LOG if 'msg_id: %d' % _MARK[0] not in r[2]]
"""


def run_kit(code, timeout=120):
    """Runs a kit test body (dedented) after PRELUDE in a fresh interpreter;
    returns its standard output."""
    return run_python(code, prelude=PRELUDE, timeout=timeout)
