"""The asyncio bridge, driven through the probe's fake operations."""
import asyncio
import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

from probes import probe_path_line


def run(coro, timeout=120):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def settle(probe, timeout=30.0):
    """Waits until no probe operation frame is alive."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while probe.live_ops() != 0 and loop.time() < end:
        await asyncio.sleep(0.01)
    return probe.live_ops()


def run_script(code, env_extra=None, timeout=180):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", prelude() + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env)


def prelude():
    return probe_path_line() + """
import asyncio, os, sys
import _rdz_probe as p
"""


@pytest.mark.parametrize("make, expected", [
    (lambda p: p.op_value(-7), -7),
    (lambda p: p.op_value(2**62), 2**62),
    (lambda p: p.op_noop(), ()),
    (lambda p: p.op_noop(as_none=True), None),
    (lambda p: p.op_sleep(0.01), ()),
    (lambda p: p.op_sleep_value(0.01, 42), 42),
])
def test_result_reaches_the_future(probe, make, expected):
    async def main():
        fut = make(probe)
        assert isinstance(fut, asyncio.Future)
        assert fut.get_loop() is asyncio.get_running_loop()
        return await fut
    result = run(main())
    assert result == expected and type(result) is type(expected)


def test_gather_of_ten_thousand_in_this_process(probe):
    async def main():
        return await asyncio.gather(*[probe.op_value(i) for i in range(10_000)])
    assert run(main()) == list(range(10_000))


@pytest.mark.parametrize("workers", ["1", "3"])
def test_gather_of_ten_thousand_per_worker_count(workers):
    out = run_script("""
        async def main():
            ops = [p.op_value(i) if i % 2 else p.op_sleep_value(0.001 * (i % 5), i) for i in range(10_000)]
            return await asyncio.gather(*ops)
        assert asyncio.run(main()) == list(range(10_000))
        print(p.worker_threads())
        """, {"RA_DUVUVI_ZAZ_WORKER_THREADS": workers})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [workers]


def test_several_loops_in_several_threads(probe):
    results, errors = {}, []

    def worker(tid):
        async def main():
            loop = asyncio.get_running_loop()
            futs = [probe.op_sleep_value(0.0005 * (i % 3), tid * 1_000_000 + i) for i in range(2_000)]
            assert all(f.get_loop() is loop for f in futs)
            return await asyncio.gather(*futs)
        try:
            results[tid] = run(main())
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    assert not errors
    for tid in range(4):
        assert results[tid] == [tid * 1_000_000 + i for i in range(2_000)]


@pytest.mark.parametrize("make, exc, text", [
    (lambda p: p.op_raise("Error getting finger positions: "), RuntimeError,
     "Error getting finger positions: "),
    (lambda p: p.op_raise("outer", "inner"), RuntimeError, "outer\n\nCaused by:\n    inner"),
    (lambda p: p.op_fatal("firmware type mismatch"), "panic",
     "native task panicked: firmware type mismatch"),
    (lambda p: p.op_fatal(""), "panic", "native task panicked: unknown error"),
    (lambda p: p.op_throw_std("logic"), "panic", "native task panicked: logic"),
    (lambda p: p.op_bad_result(), ValueError, "conversion failed"),
])
def test_failures_reach_the_future(probe, make, exc, text):
    if exc == "panic":
        exc = probe.async_panic()

    async def main():
        with pytest.raises(exc) as info:
            await make(probe)
        return info.value
    err = run(main())
    assert type(err) is exc and str(err) == text


# One mapping of native failures on both paths; only the panic differs: the
# binding layer's PanicException (a BaseException) raised at once, the bridge's
# AsyncPanic with its prefix delivered through the future.
@pytest.mark.parametrize("kind, message, expected, text", [
    ("error", "read failed", RuntimeError, "read failed"),
    ("system_error", "port gone", RuntimeError, "port gone: Input/output error"),
    ("panic", "bad state", "panic", "bad state"),
    ("panic", "", "panic", "unknown error"),
    ("logic", "broken", "panic", "broken"),
    ("unknown", "ignored", "panic", "unknown error"),
])
@pytest.mark.parametrize("path", ["direct", "future"])
def test_native_failures_map_alike_on_both_paths(probe, path, kind, message, expected, text):
    if path == "direct":
        with pytest.raises(BaseException) as info:
            probe.throw_now(kind, message)
        err = info.value
    else:
        async def main():
            with pytest.raises(BaseException) as info:
                await probe.op_throw(kind, message)
            return info.value
        err = run(main())
    if expected != "panic":
        assert type(err) is expected and str(err) == text
    elif path == "direct":
        assert type(err).__name__ == "PanicException" and not isinstance(err, Exception)
        assert str(err) == text
    else:
        assert type(err) is probe.async_panic() and str(err) == "native task panicked: " + text


def test_async_panic_is_an_exception_and_not_exported(probe):
    panic = probe.async_panic()
    assert issubclass(panic, Exception)
    assert panic.__name__ == "AsyncPanic"
    import ra_duvuvi_zaz
    assert "AsyncPanic" not in ra_duvuvi_zaz.__all__

    async def main():
        try:
            await probe.op_fatal("x")
        except Exception as e:  # a plain handler catches it
            return e
    assert isinstance(run(main()), panic)


def test_no_running_loop_fails_before_any_work(probe):
    assert probe.live_ops() == 0
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.op_sleep(0.01)
    with pytest.raises(RuntimeError, match="no running event loop"):
        probe.op_hold(1, 0.0)
    # Argument errors come first.
    with pytest.raises(TypeError, match="argument 'seconds'"):
        probe.op_sleep("x")
    assert probe.live_ops() == 0
    # The refused hold gave its place back: the mutex is free.
    assert probe.mutex_state() == (0, False)


def test_cancel_stops_the_operation_at_its_wait(probe):
    async def main():
        fut = probe.op_sleep(60)
        await asyncio.sleep(0.05)
        assert probe.live_ops() == 1
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        # Through a task and a timeout as well.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.op_sleep(60), 0.05)
        return await settle(probe)
    assert run(main()) == 0


def test_cancel_before_start_and_never_awaited(probe):
    async def main():
        fut = probe.op_sleep(60)
        fut.cancel()  # before the task ran at all
        kept = probe.op_hold(7, 0.0)  # never awaited: runs anyway
        await asyncio.sleep(0.3)
        assert kept.done() and kept.result() == 7
        return await settle(probe)
    probe.take_grant_log()
    assert run(main()) == 0
    assert probe.take_grant_log() == [7]


def test_cancelled_waiter_gives_up_its_place_and_holder_releases(probe):
    async def main():
        probe.take_grant_log()
        first = probe.op_hold(0, 0.3)
        second = probe.op_hold(1, 0.3)
        third = probe.op_hold(2, 0.0)
        await asyncio.sleep(0.05)
        second.cancel()  # waiting: gives its place up
        assert await first == 0 and await third == 2
        assert second.cancelled()
        holder = probe.op_hold(3, 60)
        after = probe.op_hold(4, 0.0)
        await asyncio.sleep(0.05)
        holder.cancel()  # holding: the lock goes to the next place
        assert await asyncio.wait_for(after, 10) == 4
        assert await settle(probe) == 0
        return probe.take_grant_log()
    assert run(main()) == [0, 2, 3, 4]
    assert probe.mutex_state() == (0, False)


def test_thousand_random_cancellations_leave_the_mutex_usable(probe):
    rng = random.Random(4)

    async def main():
        probe.take_grant_log()
        futs = [probe.op_hold(i, rng.choice([0.0, 0.0005, 0.002])) for i in range(1_000)]
        victims = rng.sample(range(1_000), 500)
        for n, i in enumerate(victims):
            futs[i].cancel()
            if n % 25 == 0:
                await asyncio.sleep(rng.choice([0, 0.001, 0.003]))
        await asyncio.gather(*futs, return_exceptions=True)
        for i, f in enumerate(futs):
            assert f.cancelled() or f.result() == i
        assert await settle(probe) == 0
        assert probe.mutex_state() == (0, False)
        log = probe.take_grant_log()
        assert log == sorted(log)  # grants kept call order
        assert await asyncio.wait_for(probe.op_hold(5_000, 0.0), 10) == 5_000
        return probe.take_grant_log()
    assert run(main()) == [5_000]


def test_completion_after_loop_closed_prints_and_goes_on():
    out = run_script("""
        import time
        loop = asyncio.new_event_loop()
        async def start():
            return p.op_sleep(0.2)
        fut = loop.run_until_complete(start())
        loop.close()
        time.sleep(0.6)
        print("pending", fut.done())
        async def again():
            return await p.op_value(3)
        print("again", asyncio.run(again()))
        """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["pending", "False", "again", "3"]
    assert "RuntimeError: Event loop is closed" in out.stderr


# A cancelled future takes no delivery, so a loop that closed before the task
# ended has nothing to be told: no "Event loop is closed" on standard error.
HAND_CALLS = """
import signal, tty
from ra_duvuvi_zaz import orvex
orvex.init_config(orvex.OrvexFirmwareType.V1Touch)
master, slave = os.openpty()  # a hand that never answers
tty.setraw(slave)
async def start(n):
    client = await orvex.modbus_open(os.ttyname(slave), orvex.Baudrate.Baud115200, 1)
    return [asyncio.ensure_future(client.get_finger_positions(1)) for _ in range(n)]
"""


def test_cancelled_calls_say_nothing_when_their_loop_closes_first():
    out = run_script(HAND_CALLS + textwrap.dedent("""
        async def main():
            futs = await start(50)
            await asyncio.sleep(0.05)
            for f in futs:
                f.cancel()
        asyncio.run(main())
        async def sleeps():
            return [p.op_sleep(0.3) for _ in range(50)]
        loop = asyncio.new_event_loop()
        for f in loop.run_until_complete(sleeps()):
            f.cancel()
        loop.run_until_complete(asyncio.sleep(0.01))
        loop.close()
        import time
        time.sleep(0.5)
        print("done")
        """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["done"]
    assert "Event loop is closed" not in out.stderr


def test_ctrl_c_with_calls_pending_prints_only_the_interrupt():
    env = dict(os.environ)
    code = prelude() + HAND_CALLS + textwrap.dedent("""
        async def main():
            futs = await start(200)
            print("pending", flush=True)
            # The reads fail one by one (nothing answers): the interrupt must
            # come while most are still pending, not after the first failure.
            await asyncio.gather(*futs, return_exceptions=True)
        # A parent started in the background may have left SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        asyncio.run(main())
        """)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert proc.stdout.readline().strip() == "pending"
        proc.send_signal(subprocess.signal.SIGINT)
        _, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode != 0 and "KeyboardInterrupt" in err, err
    assert "Event loop is closed" not in err, err


def test_new_loops_are_served_while_a_closed_loops_operation_is_still_running():
    # Each round closes a loop with an operation still in flight; the next
    # loop (often allocated where the last one was) must get its own results.
    out = run_script("""
        served = 0
        for i in range(40):
            loop = asyncio.new_event_loop()
            async def start():
                return p.op_sleep(0.05)
            loop.run_until_complete(start())
            loop.close()
            del loop
            async def again(v):
                return await asyncio.wait_for(p.op_value(v), 5)
            served += asyncio.run(again(i)) == i
        print("served", served)
        """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["served", "40"]


# A loop that cannot watch a file descriptor gets its results through
# call_soon_threadsafe, as the standard loops do through their reader.
NO_READER_LOOP = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import ra_duvuvi_zaz as rdz
from hand_fixtures import hand, open_client
class NoReaderLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args, **kwargs):
        raise NotImplementedError
"""


def test_loop_without_add_reader_gets_its_results():
    out = run_script(NO_READER_LOOP + textwrap.dedent("""
        async def main():
            parser = rdz.MessageParser("d", rdz.MsgType.Pasko)
            assert await asyncio.wait_for(parser.start_message_stream(), 10) is None
            values = await asyncio.wait_for(asyncio.gather(*[p.op_sleep_value(0.001 * (i % 3), i)
                                                             for i in range(2_000)]), 20)
            assert values == list(range(2_000))
            with hand() as sim:
                client = await asyncio.wait_for(open_client(sim), 10)
                return await asyncio.wait_for(client.get_finger_positions(1), 10)
        loop = NoReaderLoop()
        try:
            print(loop.run_until_complete(main()))
        finally:
            loop.close()
        """), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == "[100, 200, 300, 400, 500, 600]"
    assert "Event loop is closed" not in out.stderr


# Inside a sub-interpreter the import is refused before start-up logs
# anything, whether or not the main interpreter imported the module first;
# the main interpreter's import works either way.
SUBINTERPRETER = '''
import logging, sys, _testcapi
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s %(message)s")
if MAIN_FIRST:
    import ra_duvuvi_zaz
sub = """
import sys
try:
    import ra_duvuvi_zaz
except ImportError as e:
    print("ImportError:", e, flush=True)
else:
    print("imported", flush=True)
"""
print("sub", _testcapi.run_in_subinterp(sub), flush=True)
try:
    import ra_duvuvi_zaz
except ImportError as e:
    print("main ImportError:", e, flush=True)
else:
    print("main", ra_duvuvi_zaz.__name__, flush=True)
'''


@pytest.mark.parametrize("main_first", [False, True])
def test_sub_interpreter_import_is_refused(main_first):
    out = subprocess.run([sys.executable, "-c", f"MAIN_FIRST = {main_first}\n" + SUBINTERPRETER],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    refusal = ("ImportError: ra_duvuvi_zaz can be imported only in the main interpreter, "
               "not in a sub-interpreter")
    version = [line for line in lines if "ra_duvuvi_zaz version:" in line]
    assert len(version) == 1, lines  # the main interpreter's start-up only
    sub = [refusal, "sub 0"]
    if main_first:
        assert lines == version + sub + ["main ra_duvuvi_zaz"], lines
    elif sys.version_info < (3, 13):
        assert lines == sub + version + ["main ra_duvuvi_zaz"], lines
    else:
        # 3.13 first initialises the module in the main interpreter for the
        # sub-interpreter's sake (the version line), then refuses the main
        # interpreter's own import of a module with a single-phase start.
        assert lines == version + sub + ["main ImportError: ra_duvuvi_zaz is built for CPython 3.8 or older and "
                                         "may be initialized only once per interpreter process"], lines
