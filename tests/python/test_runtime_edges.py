"""The worker pool at the edges of the process's life: a call after the exit
step, a forked child, a pool that cannot start and a size setting out of
bounds. Each scenario runs in a fresh interpreter with a time limit."""
import os

from subproc import run_python

HERE = os.path.dirname(os.path.abspath(__file__))
PRELUDE = f"""
import asyncio, logging, os, sys
sys.path.insert(0, {HERE!r})
"""
# An asynchronous call that needs no device, only the pool.
STREAM = """
async def stream():
    import ra_duvuvi_zaz as rdz
    return await rdz.MessageParser('d', rdz.MsgType.Pasko).start_message_stream()
"""


def test_call_after_the_exit_step_raises_at_the_call():
    out = run_python("""
    import atexit

    def cleanup():
        # Registered before the import: runs after the module's exit step.
        async def close():
            try:
                fut = orvex.modbus_close(client)
            except RuntimeError as e:
                return f'raised: {e}'
            await asyncio.wait_for(fut, 5)
            return 'completed'
        try:
            print(asyncio.run(close()))
        except asyncio.TimeoutError:
            print('never settled')
        sim.stop()

    atexit.register(cleanup)
    from hand_fixtures import HandSim, open_client, orvex, run
    sim = HandSim()
    client = run(open_client(sim))
    """, prelude=PRELUDE, timeout=60)
    assert out.strip().startswith("raised: ra_duvuvi_zaz has shut down: "), out


def test_forked_child_raises_or_works_and_exits_cleanly():
    out = run_python("""
    import time
    from hand_fixtures import HandSim, call
    sim = HandSim()
    first = call(sim, 'get_finger_positions', 1)

    pid = os.fork()
    if pid == 0:
        async def child():
            try:
                await asyncio.wait_for(stream(), 3)
                return 'child: completed'
            except RuntimeError as e:
                return f'child: raised: {e}'
        try:
            print(asyncio.run(child()), flush=True)
        except asyncio.TimeoutError:
            print('child: hung', flush=True)
        sys.exit(0)  # the interpreter's own exit, hooks included

    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        raise SystemExit('child did not exit')
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert call(sim, 'get_finger_positions', 1) == first  # the parent goes on
    print('parent: ok')
    sim.stop()
    """, prelude=PRELUDE + STREAM, timeout=90)
    lines = out.splitlines()
    assert lines[-1] == "parent: ok", out
    child, = [line for line in lines if line.startswith("child: ")]
    assert child == "child: completed" or child.startswith("child: raised: ra_duvuvi_zaz has shut down"), out
    assert "spawn" in child or child == "child: completed", out


# The parent streams into the EEG buffer while its threads re-design the
# filter banks and read the buffer; children forked meanwhile must find no
# lock held by a thread they do not have.
BUSY_PARENT = f"""
import signal, threading, time
import ra_duvuvi_zaz as rdz
sys.path.insert(0, os.path.join({HERE!r}, '..', 'sim'))
import eeg_feed
eeg_feed.start()
def loop(call):
    while True:
        call()
for call in [lambda: rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY, 250.0),
             lambda: rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY_AND_SIXTY, 250.0),
             lambda: rdz.wendle.get_eeg_buffer(20, False)]:
    threading.Thread(target=loop, args=(call,), daemon=True).start()
"""


def test_children_forked_from_a_busy_parent_never_hang():
    out = run_python("""
    statuses = []
    for _ in range(200):
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(10)  # a hang ends the child with SIGALRM; a busy machine is no hang
            rows = rdz.wendle.get_eeg_buffer(1000, False)
            assert all(len(row) == 33 for row in rows)
            assert len(rdz.remove_env_noise([1.0] * 250, 5)) == 250
            eeg_feed.PARSER.receive_data(eeg_feed.CHUNK[0])  # its dispatch stayed in the parent
            try:
                rdz.MessageParser('d', rdz.MsgType.Pasko).start_message_stream()
                sys.exit(2)
            except RuntimeError as e:
                assert 'forked' in str(e)
            sys.exit(0)  # the interpreter's own exit, hooks included
        statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    print('statuses', sorted(set(statuses)))
    """, prelude=PRELUDE + BUSY_PARENT, timeout=540)
    assert out.splitlines()[-1] == "statuses [0]", out


def test_forked_pool_runs_filters_while_the_parent_works():
    out = run_python("""
    import multiprocessing
    def filtered(channel):
        low = rdz.LowPassFilter(250.0, 30.0).filter([1.0] * 500)
        return channel, len(rdz.remove_env_noise([1.0] * 100, channel)), round(low[-1], 3)
    with multiprocessing.get_context('fork').Pool(2) as pool:
        print(pool.map(filtered, range(8), chunksize=1))
    """, prelude=PRELUDE + BUSY_PARENT, timeout=120)
    assert out.splitlines()[-1] == str([(c, 100, 1.0) for c in range(8)]), out


def test_pool_that_cannot_start_fails_the_call_and_is_tried_again():
    out = run_python("""
    import resource
    os.environ['RA_DUVUVI_ZAZ_WORKER_THREADS'] = '1000'
    import ra_duvuvi_zaz  # noqa: F401
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, hard))
    for _ in range(2):  # a failed start leaves nothing behind: tried again
        try:
            asyncio.run(stream())
            print('started')
        except RuntimeError as e:
            print(f'raised: {e}')
    os.environ['RA_DUVUVI_ZAZ_WORKER_THREADS'] = '4'
    print('4 workers:', asyncio.run(stream()))
    """, prelude=PRELUDE + STREAM, timeout=60)
    lines = out.splitlines()
    assert len(lines) == 3, out
    for line in lines[:2]:
        assert line.startswith("raised: Failed to start runtime: "), out
        assert "of 1000" in line, out
    assert lines[2] == "4 workers: None", out


def test_worker_count_above_the_cap_is_not_honoured():
    out = run_python("""
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))
    logging.getLogger('ra_duvuvi_zaz').addHandler(Keep())
    logging.getLogger('ra_duvuvi_zaz').setLevel(logging.DEBUG)
    os.environ['RA_DUVUVI_ZAZ_WORKER_THREADS'] = '4294967295'
    before = len(os.listdir('/proc/self/task'))
    asyncio.run(stream())  # starts the pool: the only threads it adds are workers
    workers = len(os.listdir('/proc/self/task')) - before
    warned = [m for lv, m in records if lv == 'WARNING' and 'RA_DUVUVI_ZAZ_WORKER_THREADS' in m]
    print(len(warned), workers == len(os.sched_getaffinity(0)))
    """, prelude=PRELUDE + STREAM, timeout=60)
    assert out.split() == ["1", "True"], out
