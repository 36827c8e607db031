"""Children forked from a parent whose worker threads decode a flood of
frames: no lock a child's synchronous call reaches (the decoder's, the log
level check's, a library's own) may be left held by a thread the child does
not have. The parent runs in a fresh interpreter; a child that hangs is ended
by its alarm, or killed by its pid."""
import os

import pytest

from cap_fixtures import FLOOD_SERVER, SIM_DIR
from subproc import run_python

# Several connections, each flooded with small status frames, keep many
# workers decoding at once; more workers than cores get preempted inside
# short critical sections, which is what widens the window a fork can hit.

# The parent: its clients' workers decode the flood while it forks.
FLOOD_PARENT = f"""
import asyncio, logging, os, signal, subprocess, sys, threading, time
sys.path.insert(0, {SIM_DIR!r})
import ra_duvuvi_zaz as rdz
import wendle_pb
from cap_sim import BLE, APP, frame

STATUS = frame(wendle_pb.load().BleApp(msg_id=7, wifi_status=2).SerializeToString(), src=BLE, dst=APP)
CONNECTIONS = 6
# The child's error record goes through the logging bridge to a handler.
logging.getLogger('ra_duvuvi_zaz').addHandler(logging.NullHandler())
logging.getLogger('ra_duvuvi_zaz').propagate = False

SERVER = subprocess.Popen([sys.executable, '-c', {FLOOD_SERVER!r}], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
PORT = int(SERVER.stdout.readline())

async def connect_all():
    for _ in range(CONNECTIONS):
        client = rdz.wendle.WendleClient('127.0.0.1', PORT)
        await asyncio.wait_for(client.start_data_stream(rdz.MessageParser('cap', rdz.MsgType.Wendle)), 20)
        CLIENTS.append(client)
    await asyncio.Event().wait()

CLIENTS = []
threading.Thread(target=asyncio.run, args=(connect_all(),), daemon=True).start()
deadline = time.monotonic() + 20
while len(CLIENTS) < CONNECTIONS:
    assert time.monotonic() < deadline, 'the clients did not connect'
    time.sleep(0.01)
time.sleep(0.2)  # every connection streaming
"""


@pytest.mark.alone
def test_children_of_a_streaming_parent_never_wait_for_a_lock():
    out = run_python("""
    def child(i):
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(2)  # a hang ends the child with SIGALRM
        if i % 2:
            rdz.MessageParser('child', rdz.MsgType.Wendle).receive_data(STATUS)
        else:
            rdz.wendle.parse_eeg_data(bytes(5), rdz.wendle.EegSignalGain.GAIN_6)  # logs an error
        sys.exit(0)

    # A few children at a time: each waits for a share of the busy cores.
    live, statuses = {}, []
    for i in range(400):
        pid = os.fork()
        if pid == 0:
            child(i)
        live[pid] = time.monotonic() + 5
        while len(live) >= 16 or (i == 399 and live):
            for pid, deadline in list(live.items()):
                done, status = os.waitpid(pid, os.WNOHANG)
                if not done and time.monotonic() > deadline:  # parked with its signals blocked
                    os.kill(pid, signal.SIGKILL)
                    done, status = os.waitpid(pid, 0)
                if done:
                    statuses.append(os.waitstatus_to_exitcode(status))
                    del live[pid]
            time.sleep(0.002)
    failed = [s for s in statuses if s != 0]
    print('failed', len(failed), 'of', len(statuses), sorted(set(failed)))
    """, prelude=FLOOD_PARENT, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": "24"}, timeout=240)
    assert out.splitlines()[-1] == "failed 0 of 400 []", out
