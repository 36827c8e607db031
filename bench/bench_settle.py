"""Cost of the call that follows a failed one. After a failure whose reply may
still be on its way (a timeout) the link waits for the line to go quiet before
its next request to that hand; after a complete exception reply it has no
reason to. Each figure is the read (`get_sku_type`) that follows the failure,
printed as a ratio against the same read after a success, measured in this run
on the simulated hand.

Then what one silent hand costs the others: eight hands on one link, each polled
from its own task, first all answering, then with one unplugged; printed as the
ratio of the seven answering hands' calls per second (goal >= 0.5). The calls
waiting on the unplugged hand must cost the same however many they are: the
seven's rate with 64 calls waiting on it, as a ratio to one waiting (goal >=
0.9), and, with the seven idle, the share of a core the process uses for 1 and
for 64 waiting calls."""
import asyncio
import logging
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sim"))

from hand_sim import Fault, HandSim  # noqa: E402
from hand_sim_process import HandSimProcess  # noqa: E402

from ra_duvuvi_zaz import orvex as o  # noqa: E402

SLAVE = 1
SILENT = 9  # no hand answers this slave
ROUNDS = 15
FAILING = 1010  # the V1 position register: refused by the simulated hand here


async def next_call(client, fail):
    """Seconds of the read that follows `fail()`."""
    times = []
    for _ in range(ROUNDS):
        await fail()
        start = time.perf_counter()
        await client.get_sku_type(SLAVE)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def measure(path):
    client = await o.modbus_open(path, o.Baudrate.Baud115200, SLAVE)
    try:
        for _ in range(20):  # warm up
            await client.get_sku_type(SLAVE)

        async def succeed():
            await client.get_sku_type(SLAVE)

        async def refused():
            try:
                await client.set_finger_position(SLAVE, o.FingerId.Thumb, 100)
            except RuntimeError:
                pass

        async def timed_out():
            try:
                await client.get_sku_type(SILENT)
            except RuntimeError:
                pass

        return {
            "after a success": await next_call(client, succeed),
            "after a clean exception reply": await next_call(client, refused),
            "after a timeout": await next_call(client, timed_out),
        }
    finally:
        await o.modbus_close(client)


HANDS = tuple(range(1, 9))
UNPLUGGED = HANDS[-1]
OTHERS = HANDS[:-1]
MANY_WAITING = 64
POLL_SECONDS = float(os.environ.get("BENCH_SETTLE_POLL_SECONDS", "3"))


async def poll_hands(path, polled, waiting):
    """Polls each hand of `polled` from its own task for POLL_SECONDS, while
    `waiting` tasks call UNPLUGGED over and over. Returns the calls per second
    of the polled hands, over their own polling, and the share of a core the
    process used meanwhile; the calls still waiting are then cancelled."""
    client = await o.modbus_open(path, o.Baudrate.Baud115200, HANDS[0])
    answered = {s: 0 for s in polled}
    end = time.perf_counter() + POLL_SECONDS

    async def poll(slave):
        while time.perf_counter() < end:
            try:
                await client.get_finger_positions(slave)
                if slave in answered:
                    answered[slave] += 1
            except RuntimeError:
                pass

    waiters = [asyncio.ensure_future(poll(UNPLUGGED)) for _ in range(waiting)]
    try:
        start, cpu = time.perf_counter(), time.process_time()
        await asyncio.gather(*[poll(s) for s in polled], asyncio.sleep(POLL_SECONDS))
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    finally:
        for w in waiters:
            w.cancel()
        await asyncio.gather(*waiters, return_exceptions=True)
        await o.modbus_close(client)
    return sum(answered.values()) / elapsed, cpu / elapsed


def silent_hand_ratio():
    with HandSimProcess(slave_ids=HANDS, fw_type="V1Touch") as sim:
        all_answering, _ = asyncio.run(poll_hands(sim.path, OTHERS, 1))
    with HandSimProcess(slave_ids=OTHERS, fw_type="V1Touch") as sim:
        one_silent, _ = asyncio.run(poll_hands(sim.path, OTHERS, 1))
        many_waiting, _ = asyncio.run(poll_hands(sim.path, OTHERS, MANY_WAITING))
        _, idle_one = asyncio.run(poll_hands(sim.path, (), 1))
        _, idle_many = asyncio.run(poll_hands(sim.path, (), MANY_WAITING))
    print(f"{len(OTHERS)} hands polled beside an unplugged one: {one_silent:8.0f} calls/s, "
          f"all answering {all_answering:8.0f} calls/s, ratio {one_silent / all_answering:5.2f} "
          f"(goal >= 0.5)")
    print(f"{len(OTHERS)} hands polled beside {MANY_WAITING} calls waiting on the unplugged one: "
          f"{many_waiting:8.0f} calls/s, ratio to 1 waiting {many_waiting / one_silent:5.2f} "
          f"(goal >= 0.9)")
    print(f"others idle, calls waiting on the unplugged hand: share of a core {idle_one:6.3f} "
          f"for 1, {idle_many:6.3f} for {MANY_WAITING}")


def main():
    logging.getLogger("ra_duvuvi_zaz").setLevel(logging.ERROR)  # the failures' own warnings
    o.init_config(o.OrvexFirmwareType.V1Touch)
    with HandSim(slave_ids=(SLAVE,), fw_type="V1Touch") as sim:
        sim.add_fault(Fault("exception", slave=SLAVE, function=0x06, address=FAILING, code=0x04))
        results = asyncio.run(measure(sim.path))
    ref = results["after a success"]
    for name, t in results.items():
        print(f"next read {name:<32} {t * 1e3:8.3f} ms   ratio to after a success {t / ref:7.2f}")
    silent_hand_ratio()


if __name__ == "__main__":
    main()
