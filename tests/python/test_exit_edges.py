"""The program ends while threads of its own or of the module are busy: a
daemon thread inside a call that let the interpreter lock go, a Bluetooth LE
callable at work, a callable that never returns. Each run is a fresh
interpreter with a time limit; the exit must be clean and prompt."""
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

from probes import probe_path_line

HERE = pathlib.Path(__file__).resolve().parent
SIM = str(HERE.parent / "sim")


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns (status, stderr, seconds
    from the line the child printed last to the end of the process)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), SIM, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=env, timeout=timeout)
    ended = time.monotonic()
    lines = out.stdout.split()
    tail = ended - float(lines[-1]) if lines else None
    return out.returncode, out.stderr, tail


# Daemon threads keep calling a function that works without the interpreter
# lock while the main thread ends.
DAEMON_CALLS = {
    "noise filter": "rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 1000)",
    "fft": "rdz.wendle.calculate_fft_data(SAMPLES, 250)",
}


@pytest.mark.parametrize("run_index", range(3))
@pytest.mark.parametrize("call", sorted(DAEMON_CALLS))
def test_daemon_threads_inside_native_calls_at_exit(call, run_index):
    status, err, _ = run_child(f"""
        import threading, time
        import ra_duvuvi_zaz as rdz
        SAMPLES = [float(i % 17) for i in range(5_000)]
        started = threading.Barrier(5)
        def loop():
            started.wait()
            while True:
                {DAEMON_CALLS[call]}
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.2 + 0.05 * {run_index})
        print(time.monotonic())
    """)
    assert (status, err) == (0, "")


# Two daemon threads read the EEG buffer while a stream appends to it: a
# reader that waited for the buffer never parks holding it at exit.
BUFFER_READERS = """
    import threading, time
    import ra_duvuvi_zaz as rdz
    import eeg_feed
    eeg_feed.start()
    def poll():
        while True:
            rdz.wendle.get_eeg_buffer(50, False)
    for _ in range(2):
        threading.Thread(target=poll, daemon=True).start()
    time.sleep(0.3)
    print(time.monotonic())
"""


@pytest.mark.alone
@pytest.mark.parametrize("run_index", range(8))
def test_buffer_readers_and_a_stream_at_exit(run_index):
    status, err, tail = run_child(BUFFER_READERS)
    assert (status, err) == (0, "")
    assert tail < 0.9, tail  # a parked holder cost the full exit deadline


@pytest.mark.parametrize("run_index", range(4))
def test_cleanup_after_the_exit_step_reads_the_buffer(run_index):
    # Registered before the import, the cleanup runs after the module's exit
    # step, while the readers are parked or still waiting.
    status, err, _ = run_child(textwrap.dedent("""
        import atexit, time
        def cleanup():
            rows = rdz.wendle.get_eeg_buffer(100, True)
            assert all(len(row) == 33 for row in rows)
            print(time.monotonic(), flush=True)
        atexit.register(cleanup)
    """) + textwrap.dedent(BUFFER_READERS), timeout=30)
    assert (status, err) == (0, "")


def test_ble_callable_at_work_at_exit():
    status, err, _ = run_child("""
        import asyncio, threading, time
        import ra_duvuvi_zaz
        from ble_fixtures import ADDR, TALVENN, TALVENN_DATA, cap_gatt, start_peer
        ble = ra_duvuvi_zaz.ble
        peer = start_peer()
        try:
            seen = threading.Event()
            def slow(ident, data):
                seen.set()
                time.sleep(0.02)
            ble.set_received_data_callback(slow)
            peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
            async def main():
                await ble.init_adapter()
                await ble.connect(ADDR)
                assert peer.mock.NotifyBurst(ADDR, TALVENN_DATA, 300)
                while not seen.is_set():
                    await asyncio.sleep(0.01)
                await asyncio.sleep(0.1)
            asyncio.run(asyncio.wait_for(main(), 30))
        finally:
            peer.stop()
        print(time.monotonic())
    """)
    assert status == 0, err
    assert "Fatal Python error" not in err


# A callable that never returns, in each slot a runtime worker calls: the
# message response (from a running message dispatch) and the impedance data.
BLOCKED_SLOTS = {
    "message response": """
        rdz.set_msg_resp_callback(blocked)
        async def main():
            parser = rdz.MessageParser('kit', rdz.MsgType.Pasko)
            await parser.start_message_stream()
            for n in range(3):
                parser.receive_data(kit_frame(pb2()['pasko'].DongleApp(msg_id=n)))
            await wait_blocked()
        """,
    "impedance": """
        import _rdz_probe as probe
        probe.set_imp_data_callback(blocked)
        async def main():
            futs = [probe.drive_impedance(1, [1.0] * 32) for _ in range(3)]
            await wait_blocked()
        """,
}


@pytest.mark.alone
@pytest.mark.parametrize("slot", sorted(BLOCKED_SLOTS))
def test_exit_leaves_a_callable_that_never_returns(slot):
    path = probe_path_line() if slot == "impedance" else ""
    status, err, tail = run_child(textwrap.dedent("""
        import asyncio, os, queue, sys, threading, time
        import ra_duvuvi_zaz as rdz
        from parser_frames import kit_frame, pb2
        full = queue.Queue(maxsize=1)
        def blocked(*args):
            full.put(args)  # the second call waits for good
        async def wait_blocked():
            while not full.full():
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.2)  # the next call is inside put() by now
    """) + path + textwrap.dedent(BLOCKED_SLOTS[slot]) + textwrap.dedent("""
        asyncio.run(asyncio.wait_for(main(), 30))
        print(time.monotonic())
    """), timeout=30)
    assert status == 0, err
    assert tail < 2.5, f"the process took {tail:.1f} s to exit"


# A peer that never stops sending: the worker reading and decoding its frames
# never runs out of work, yet sees the stop, so the exit takes a fraction of
# its one-second deadline (all of it before) and leaves no worker running
# through the interpreter's shutdown.
@pytest.mark.alone
@pytest.mark.parametrize("run_index", range(3))
def test_exit_with_a_peer_that_never_stops_sending(run_index):
    status, err, tail = run_child("""
        import asyncio, logging, subprocess, sys, time
        import ra_duvuvi_zaz as rdz
        from cap_fixtures import FLOOD_SERVER
        logging.getLogger('ra_duvuvi_zaz').addHandler(logging.NullHandler())  # a warning for every full read
        logging.getLogger('ra_duvuvi_zaz').propagate = False
        server = subprocess.Popen([sys.executable, '-c', FLOOD_SERVER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = int(server.stdout.readline())
        async def main():
            client = rdz.wendle.WendleClient('127.0.0.1', port)
            await client.start_data_stream(rdz.MessageParser('cap', rdz.MsgType.Wendle))
            await asyncio.sleep(0.5)
        asyncio.run(main())
        print(time.monotonic())
    """)
    assert (status, err) == (0, "")
    assert tail < 0.6, f"the process took {tail:.2f} s to exit"
