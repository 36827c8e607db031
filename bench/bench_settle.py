"""Cost of the call that follows a failed one. After a failure whose reply may
still be on its way (a timeout) the link waits for the line to go quiet before
its next request; after a complete exception reply it has no reason to. Each
figure is the read (`get_sku_type`) that follows the failure, printed as a ratio
against the same read after a success, measured in this run on the simulated
hand."""
import asyncio
import logging
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sim"))

from hand_sim import Fault, HandSim  # noqa: E402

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


def main():
    logging.getLogger("ra_duvuvi_zaz").setLevel(logging.ERROR)  # the failures' own warnings
    o.init_config(o.OrvexFirmwareType.V1Touch)
    with HandSim(slave_ids=(SLAVE,), fw_type="V1Touch") as sim:
        sim.add_fault(Fault("exception", slave=SLAVE, function=0x06, address=FAILING, code=0x04))
        results = asyncio.run(measure(sim.path))
    ref = results["after a success"]
    for name, t in results.items():
        print(f"next read {name:<32} {t * 1e3:8.3f} ms   ratio to after a success {t / ref:7.2f}")


if __name__ == "__main__":
    main()
