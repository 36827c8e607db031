"""Cap scenarios in a fresh interpreter: the request-id counter, the buffers
and the lead-off state are process-wide. `run_cap(body)` runs `body` as the
inside of `async def scenario():` with the simulated cap started, a
WendleClient streaming into a MessageParser of the cap, log records and
callback calls collected, and returns what the body returned (JSON)."""
import json
import textwrap

from cap_fixtures import SIM_DIR
from subproc import run_python

PRELUDE = f"""
import asyncio, json, logging, math, sys, threading, time
sys.path.insert(0, {SIM_DIR!r})

class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage()))

LOGS = _Collect()
logging.getLogger().addHandler(LOGS)
logging.getLogger().setLevel(logging.DEBUG)
# Every decoded message's JSON at debug level would cost the dispatch the
# interpreter lock once per message, a streaming cap's dispatch most of its time.
logging.getLogger("ra_duvuvi_zaz.proto.msg_parser").setLevel(logging.INFO)

import ra_duvuvi_zaz as rdz
import cap_sim
from cap_sim import CapSim, frame, pattern_block, pattern_word, microvolts
w = rdz.wendle
RESP = []      # (device id, JSON text) of the message-response callback
IMP = []       # (chip, values) of the impedance-data callback
rdz.set_msg_resp_callback(lambda dev, msg: RESP.append((dev, msg)))

def logs(name="ra_duvuvi_zaz.wendle.data", level=None):
    return [m for n, l, m in LOGS.records if n == name and (level is None or l == level)]

async def until(pred, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.005)

SYNC = [1000000]
async def sync(sim):
    # The dispatch is in order: once this marker reaches the callback, every
    # message sent before it has been handled.
    SYNC[0] += 1
    mid = SYNC[0]
    m = sim.pb.MainApp(msg_id=mid)
    m.device_info.model = "sync"
    await sim.send_message(m)
    await until(lambda: any('"msgId":%d' % mid in r[1] for r in RESP), what="sync %d" % mid)

async def connect(sim, device_id="cap-1"):
    client = w.WendleClient("127.0.0.1", sim.port)
    parser = rdz.MessageParser(device_id, rdz.MsgType.Wendle)
    await asyncio.wait_for(client.start_data_stream(parser), 20)
    await asyncio.wait_for(sim.connected.wait(), 20)
    return client, parser
"""


def run_cap(body, env=None, timeout=180):
    code = PRELUDE + "\nasync def scenario():\n    sim = await CapSim().start()\n    try:\n" + \
        textwrap.indent(textwrap.dedent(body), "        ") + \
        "\n    finally:\n        await sim.stop()\n\n" + \
        "print('RESULT ' + json.dumps(asyncio.run(asyncio.wait_for(scenario(), %d))))\n" % (timeout - 20)
    out = run_python(code, env=env, timeout=timeout)
    line = [ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])
