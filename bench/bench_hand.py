"""Hand client against pymodbus's asyncio serial client, both talking to the
same simulated hand in one run: the latency of get_finger_positions, and the
throughput of 8 hands polled concurrently on one link. Prints ratios."""
import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sim"))

from hand_sim import HandSim  # noqa: E402

from ra_duvuvi_zaz import orvex  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_HAND_ROUNDS", "300"))
SLAVES = tuple(range(1, 9))


async def ours(sim):
    client = await orvex.modbus_open(sim.path, orvex.Baudrate.Baud115200, 1)
    lat = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        await client.get_finger_positions(1)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    for _ in range(ROUNDS // len(SLAVES)):
        await asyncio.gather(*[client.get_finger_positions(s) for s in SLAVES])
    calls = (ROUNDS // len(SLAVES)) * len(SLAVES)
    return statistics.median(lat), calls / (time.perf_counter() - t)


async def reference(sim):
    from pymodbus.client import AsyncModbusSerialClient
    client = AsyncModbusSerialClient(sim.path, baudrate=115200, timeout=0.3, retries=0)
    await client.connect()
    lock = asyncio.Lock()  # one request at a time on the line, as on RS-485

    async def read(slave):
        async with lock:
            rr = await client.read_input_registers(2000, count=6, slave=slave)
        assert not rr.isError()
        return rr.registers

    lat = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        await read(1)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    for _ in range(ROUNDS // len(SLAVES)):
        await asyncio.gather(*[read(s) for s in SLAVES])
    calls = (ROUNDS // len(SLAVES)) * len(SLAVES)
    client.close()
    return statistics.median(lat), calls / (time.perf_counter() - t)


def measure(fn):
    with HandSim(slave_ids=SLAVES, fw_type="V1Touch") as sim:
        return asyncio.run(fn(sim))


def main():
    orvex.init_config(orvex.OrvexFirmwareType.V1Touch)
    ref_lat, ref_tp = measure(reference)
    our_lat, our_tp = measure(ours)
    print(f"get_finger_positions latency (median): ours {our_lat * 1e3:.3f} ms, "
          f"pymodbus {ref_lat * 1e3:.3f} ms, ratio {ref_lat / our_lat:.2f}x")
    print(f"8 hands on one link: ours {our_tp:.0f} calls/s, pymodbus {ref_tp:.0f} calls/s, "
          f"ratio {our_tp / ref_tp:.2f}x (goal >= 1.5x)")


if __name__ == "__main__":
    main()
