"""Hand client against pymodbus's asyncio serial client, both talking to the
same simulated hand in one run: the latency of get_finger_positions, and the
throughput of 8 hands polled concurrently on one link. Prints ratios.

The simulated hand runs in a process of its own, so that it does not compete
for the interpreter lock with the clients under measurement. The two clients
take turns (BENCH_HAND_REPEATS rounds each); the best round of each counts.
"""
import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sim"))

from hand_sim_process import HandSimProcess  # noqa: E402

from ra_duvuvi_zaz import orvex  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_HAND_ROUNDS", "300"))
REPEATS = int(os.environ.get("BENCH_HAND_REPEATS", "3"))
SLAVES = tuple(range(1, 9))


async def ours(path):
    client = await orvex.modbus_open(path, orvex.Baudrate.Baud115200, 1)
    lat = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        await client.get_finger_positions(1)
        lat.append(time.perf_counter() - t)
    t = time.perf_counter()
    for _ in range(ROUNDS // len(SLAVES)):
        await asyncio.gather(*[client.get_finger_positions(s) for s in SLAVES])
    calls = (ROUNDS // len(SLAVES)) * len(SLAVES)
    tp = calls / (time.perf_counter() - t)
    await orvex.modbus_close(client)
    return statistics.median(lat), tp


async def reference(path):
    from pymodbus.client import AsyncModbusSerialClient
    client = AsyncModbusSerialClient(path, baudrate=115200, timeout=0.3, retries=0)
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
    tp = calls / (time.perf_counter() - t)
    client.close()
    return statistics.median(lat), tp


def main():
    orvex.init_config(orvex.OrvexFirmwareType.V1Touch)
    ref, our = [], []
    with HandSimProcess(slave_ids=SLAVES, fw_type="V1Touch") as sim:
        for _ in range(REPEATS):
            ref.append(asyncio.run(reference(sim.path)))
            our.append(asyncio.run(ours(sim.path)))
    ref_lat, ref_tp = min(r[0] for r in ref), max(r[1] for r in ref)
    our_lat, our_tp = min(r[0] for r in our), max(r[1] for r in our)
    workers = os.environ.get("RA_DUVUVI_ZAZ_WORKER_THREADS") or "default (one per core)"
    print(f"workers: {workers}, rounds: {ROUNDS} x {REPEATS}")
    print(f"get_finger_positions latency (median): ours {our_lat * 1e3:.3f} ms, "
          f"pymodbus {ref_lat * 1e3:.3f} ms, ratio {ref_lat / our_lat:.2f}x")
    print(f"8 hands on one link: ours {our_tp:.0f} calls/s, pymodbus {ref_tp:.0f} calls/s, "
          f"ratio {our_tp / ref_tp:.2f}x (goal >= 1.5x)")


if __name__ == "__main__":
    main()
