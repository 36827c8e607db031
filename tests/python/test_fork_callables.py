"""Children forked where the module runs Python code of its own accord, or at
the end of the program: a child forked inside a callable on a module thread
(a callback, a `logging` handler fed a worker's record, a Bluetooth LE
callable) ends when that callable ends; a child forked after the exit step
has begun is not exiting; in a child, an asynchronous call refuses before it
changes anything. Each scenario runs in a fresh interpreter with a time
limit; a child that hangs is killed by its pid."""
import json
import os
import sys
import textwrap

import pytest

from subproc import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "sim")
# Block-buffered standard output, so that a child that skipped the flush of
# a normal exit loses its lines.
BUFFERED = {"PYTHONUNBUFFERED": ""}
PRELUDE = f"""
import asyncio, atexit, json, logging, os, queue, signal, sys, threading, time
sys.path[:0] = [{HERE!r}, {SIM!r}]

def reap(pid, deadline):
    # The child's exit code by `deadline`; else how it was ended: SIGTERM must
    # end a child that is not parked, SIGKILL ends any.
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGTERM)
    for _ in range(100):
        if os.waitpid(pid, os.WNOHANG)[0]:
            return 'hung, ended by SIGTERM'
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return 'hung, killed'
"""

# `forking` is the callable under test. Its first three calls fork, and the
# child ends as ENDINGS says: returning, sys.exit(0), sys.exit(3). `check`
# triggers a call, reaps the child (2 s at most, then SIGKILL), and finally
# checks that the parent's callable runs again.
FORKING = """
PARENT = os.getpid()
MAIN = threading.get_ident()

@atexit.register
def _in_child():
    if os.getpid() != PARENT:
        print(f'atexit {os.getpid()}')

PLAN = ['return', 0, 3]
FORKED = queue.Queue()
RUNS = []

def forking(*args):
    RUNS.append(args)
    if os.getpid() != PARENT or not PLAN:
        return
    ending = PLAN.pop(0)
    sys.stdout.flush()
    pid = os.fork()
    if pid:
        FORKED.put((pid, ending))
        return
    print(f'child {os.getpid()} {ending}')  # left in the buffer
    if ending != 'return':
        sys.exit(ending)

async def check(trigger):
    children = []
    while len(children) < 3:
        await trigger()
        while FORKED.empty():
            await asyncio.sleep(0.01)
        while not FORKED.empty():
            pid, ending = FORKED.get()
            children.append([pid, str(ending), reap(pid, time.monotonic() + 2)])
    runs = len(RUNS)
    await trigger()
    while len(RUNS) == runs:
        await asyncio.sleep(0.01)
    print('RESULT ' + json.dumps(children), flush=True)

def run(main):
    asyncio.run(asyncio.wait_for(main(), 60))
"""

KIT_PARSER = """
from parser_frames import kit_frame, pb2
async def kit_messages(rdz):
    parser = rdz.MessageParser('kit', rdz.MsgType.Pasko)
    await parser.start_message_stream()
    ids = iter(range(1000))
    async def trigger():
        parser.receive_data(kit_frame(pb2()['pasko'].DongleApp(msg_id=next(ids))))
    await check(trigger)
"""

CALLABLES = {
    "message response": KIT_PARSER + """
import ra_duvuvi_zaz as rdz
rdz.set_msg_resp_callback(forking)
run(lambda: kit_messages(rdz))
""",
    "logging handler": KIT_PARSER + """
class Forking(logging.Handler):
    def emit(self, record):
        # a worker's record only: the dispatch logs each message it handles
        if threading.get_ident() != MAIN and record.getMessage().startswith('Received message: '):
            forking(record)
logging.getLogger('ra_duvuvi_zaz').addHandler(Forking())
logging.getLogger('ra_duvuvi_zaz').setLevel(logging.INFO)
import ra_duvuvi_zaz as rdz
run(lambda: kit_messages(rdz))
""",
    "impedance": """
import ra_duvuvi_zaz as rdz
from cap_sim import CapSim
w = rdz.wendle
rdz.set_imp_data_callback(forking)
async def main():
    sim = await CapSim().start()
    try:
        client = w.WendleClient('127.0.0.1', sim.port)
        await client.start_data_stream(rdz.MessageParser('cap', rdz.MsgType.Wendle))
        await sim.connected.wait()
        async def trigger():  # the cap streams one chip's lead-off blocks: one result
            await client.start_leadoff_check(False, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur6nA)
        await check(trigger)
    finally:
        await sim.stop()
run(main)
""",
    "ble notification": """
import ra_duvuvi_zaz as rdz
from ble_fixtures import ADDR, TALVENN, TALVENN_DATA, cap_gatt, start_peer
ble = rdz.ble
peer = start_peer()
try:
    ble.set_received_data_callback(forking)
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    async def main():
        await ble.init_adapter()
        await ble.connect(ADDR)
        values = iter(range(256))
        async def trigger():
            peer.mock.Notify(ADDR, TALVENN_DATA, bytes([next(values)]))
        await check(trigger)
    run(main)
finally:
    peer.stop()
""",
}


@pytest.mark.alone
@pytest.mark.parametrize("kind", sorted(CALLABLES))
def test_child_forked_in_a_callable_ends_with_it(kind):
    out = run_python(FORKING + CALLABLES[kind], env=BUFFERED, prelude=PRELUDE, timeout=120)
    children = json.loads([ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1][7:])
    assert [(ending, status) for _, ending, status in children] == [("return", 0), ("0", 0), ("3", 3)], out
    for pid, ending, _ in children:
        # the end of a program: its atexit functions ran, its output was flushed
        assert f"child {pid} {ending}" in out.splitlines(), out
        assert f"atexit {pid}" in out.splitlines(), out


# An atexit function registered before the import runs after the module's
# exit step: for 0.4 s a daemon thread forks every 2 ms, and each child makes
# one call that lets the interpreter lock go, then logs a record through the
# bridge. One more child is forked on the exiting thread itself. Every child
# is given 2 s, then SIGTERM, then SIGKILL.
AFTER_EXIT_STEP = """
forks_go, forks_stop = threading.Event(), threading.Event()
CHILDREN = []
RECORDS = []

def child_work():
    CALLS[CALL]()
    before = len(RECORDS)
    rdz.wendle.parse_eeg_data(b'12345', rdz.wendle.EegSignalGain.GAIN_1)  # logs an error
    return 0 if len(RECORDS) > before else 4  # the record reached `logging`

REFUSED = []  # CPython 3.12 forks no process once its exit has begun

def fork():
    try:
        return os.fork()
    except RuntimeError as e:
        REFUSED.append(str(e))
        return None

def forker():
    forks_go.wait()
    while not forks_stop.is_set():
        pid = fork()
        if pid is None:
            return
        if pid == 0:
            os._exit(child_work())
        CHILDREN.append((pid, time.monotonic()))
        time.sleep(0.002)

def after_exit_step():
    forks_go.set()
    # Twenty children at least, however slowly a busy or sanitized parent forks.
    deadline = time.monotonic() + 60
    while len(CHILDREN) < 20 and not REFUSED and time.monotonic() < deadline:
        time.sleep(0.01)
    forks_stop.set()
    pid = fork()  # on the exiting thread
    if pid is None:
        print('RESULT ' + json.dumps({'refused': REFUSED}), flush=True)
        return
    if pid == 0:
        # This child goes on with its parent's exit: records stay muted, and
        # an asynchronous call is refused as at the exit.
        CALLS[CALL]()
        try:
            rdz.MessageParser('d', rdz.MsgType.Pasko).start_message_stream()
            os._exit(5)
        except RuntimeError as e:
            os._exit(0 if str(e).startswith('ra_duvuvi_zaz has shut down: ') else 6)
    exit_thread = reap(pid, time.monotonic() + 2)
    time.sleep(0.05)
    tally = {}
    for child, forked_at in list(CHILDREN):
        o = str(reap(child, forked_at + 2))
        tally[o] = tally.get(o, 0) + 1
    print('RESULT ' + json.dumps({'daemon': tally, 'exit thread': exit_thread}), flush=True)

atexit.register(after_exit_step)

class Keep(logging.Handler):
    def emit(self, record):
        RECORDS.append(record.getMessage())
logging.getLogger('ra_duvuvi_zaz').addHandler(Keep())
import ra_duvuvi_zaz as rdz
SAMPLES = [float(i % 17) for i in range(8192)]
CALLS = {
    'set_env_noise_filter_cfg': lambda: rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0),
    'calculate_fft_data': lambda: rdz.wendle.calculate_fft_data(SAMPLES, 250),
    'remove_env_noise': lambda: rdz.remove_env_noise([1.0] * 250, 5),
    'get_eeg_buffer': lambda: rdz.wendle.get_eeg_buffer(100, False),
}
CALLS[CALL]()  # the module at work before the exit
threading.Thread(target=forker, daemon=True).start()
"""


@pytest.mark.parametrize("call", ["set_env_noise_filter_cfg", "calculate_fft_data", "remove_env_noise",
                                  "get_eeg_buffer"])
@pytest.mark.alone
def test_children_forked_after_the_exit_step_are_not_exiting(call):
    out = run_python(f"CALL = {call!r}\n" + AFTER_EXIT_STEP, prelude=PRELUDE, timeout=120)
    result = json.loads([ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1][7:])
    if sys.version_info[:2] == (3, 12):
        # 3.12 refuses os.fork() from the start of its exit on: no such child is made.
        assert set(result["refused"]) == {"can't fork at interpreter shutdown"}, result
        return
    assert set(result["daemon"]) == {"0"}, result
    assert result["daemon"]["0"] >= 20, result
    assert result["exit thread"] == 0, result


# In a child, or after the exit step, every asynchronous call refuses with
# the README's text before it changes anything: no request is built (each
# would log its encoding), no subscription made, and the impedance-data
# callback stays in its slot. The lead-off check the parent started has no
# reader there; start_leadoff_check writes it only after the refusal.
REFUSALS = """
import gc, weakref

def after_exit_step():  # registered before the import: runs after the module's exit step
    print('RESULT ' + json.dumps(refusals('ra_duvuvi_zaz has shut down: ')), flush=True)

if MODE == 'after the exit step':
    atexit.register(after_exit_step)

logging.getLogger('ra_duvuvi_zaz').setLevel(logging.DEBUG)  # every record of the module is sent
import ra_duvuvi_zaz as rdz
from cap_sim import CapSim
w = rdz.wendle

class Keep:
    def __call__(self, *args):
        pass

PORT_ARGS = ('/dev/null', 115200)  # the constructors open nothing
RECORDS = []
class Collect(logging.Handler):
    def emit(self, record):
        RECORDS.append(record.getMessage())

def refusals(expected):
    logging.getLogger('ra_duvuvi_zaz').addHandler(Collect())
    keep = Keep()
    kept = weakref.ref(keep)
    rdz.set_imp_data_callback(keep)
    del keep
    fresh = w.WendleClient('127.0.0.1', PORT)
    calls = {
        'start_leadoff_check': lambda: fresh.start_leadoff_check(False, w.LeadOffFreq.Ac7p8hz,
                                                                   w.LeadOffCurrent.Cur6uA),
        'stop_leadoff_check': lambda: CLIENT.stop_leadoff_check(),
        'get_device_info': lambda: CLIENT.get_device_info(),
        'WendleClient.start_data_stream': lambda: fresh.start_data_stream(PARSER),
        'PyTcpClient.start_data_stream': lambda: rdz.PyTcpClient('127.0.0.1', PORT).start_data_stream(PARSER),
        'PySerialStream.start_data_stream': lambda: rdz.PySerialStream(*PORT_ARGS).start_data_stream(PARSER),
        'PyPaskoDevice.start_data_stream': lambda: rdz.pasko.PyPaskoDevice(*PORT_ARGS).start_data_stream(PARSER),
        'PyPaskoDevice.get_port_stat': lambda: rdz.pasko.PyPaskoDevice(*PORT_ARGS).get_port_stat(),
        'start_message_stream': lambda: PARSER.start_message_stream(),
    }
    texts = {}
    for name, call in calls.items():
        try:
            call()
            texts[name] = 'no error'
        except RuntimeError as e:
            texts[name] = 'refused' if str(e).startswith(expected) else str(e)
    gc.collect()
    return {'texts': texts, 'callback kept': kept() is not None,
            'records': [r for r in RECORDS if not r.startswith('Invalid data length')]}

async def main():
    global CLIENT, PARSER, PORT
    sim = await CapSim().start()
    try:
        PORT = sim.port
        CLIENT = w.WendleClient('127.0.0.1', sim.port)
        PARSER = rdz.MessageParser('cap', rdz.MsgType.Wendle)
        await CLIENT.start_data_stream(PARSER)
        await sim.connected.wait()
        await CLIENT.start_leadoff_check(True, w.LeadOffFreq.Ac31p2hz, w.LeadOffCurrent.Cur24nA)
        if MODE != 'forked child':
            return
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            print('RESULT ' + json.dumps(refusals('ra_duvuvi_zaz has shut down in this process: ')), flush=True)
            os._exit(0)
        status = await asyncio.to_thread(reap, pid, time.monotonic() + 10)
        if isinstance(status, str):
            raise SystemExit('the child hung')
    finally:
        await sim.stop()

asyncio.run(asyncio.wait_for(main(), 60))
"""


@pytest.mark.parametrize("mode", ["forked child", "after the exit step"])
def test_refusals_come_first_and_say_the_same(mode):
    out = run_python(f"MODE = {mode!r}\n" + textwrap.dedent(REFUSALS), prelude=PRELUDE, timeout=120)
    result = json.loads([ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1][7:])
    assert set(result["texts"].values()) == {"refused"}, result
    assert result["callback kept"], result
    assert result["records"] == [], result
