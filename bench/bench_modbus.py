"""Round-trip time of one holding-register read (`get_sku_type`, 8-byte request,
7-byte reply at 115200 baud) through our link, against the simulated hand on a
pty and against pymodbus's RTU server on a socat pty pair, all in this run.
As the reference, pymodbus's own serial client reads the same register from the
same two peers: the ratio says how our link compares on the same wire."""
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sim"))

from hand_sim import HandSim  # noqa: E402
from modbus_peers import ModbusPeer, have_socat  # noqa: E402

from ra_duvuvi_zaz import orvex as o  # noqa: E402

READS = 300
ROUNDS = 3
SLAVE = 1


async def ours(path):
    client = await o.modbus_open(path, o.Baudrate.Baud115200, SLAVE)
    try:
        for _ in range(20):  # warm up
            await client.get_sku_type(SLAVE)
        best = []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            for _ in range(READS):
                await client.get_sku_type(SLAVE)
            best.append((time.perf_counter() - start) / READS)
        return min(best)
    finally:
        await o.modbus_close(client)


def pymodbus_client(path):
    from pymodbus.client import ModbusSerialClient

    client = ModbusSerialClient(path, baudrate=115200, timeout=1, retries=0)
    assert client.connect()
    try:
        for _ in range(20):
            client.read_holding_registers(901, count=1, slave=SLAVE)
        best = []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            for _ in range(READS):
                rr = client.read_holding_registers(901, count=1, slave=SLAVE)
                assert not rr.isError()
            best.append((time.perf_counter() - start) / READS)
        return min(best)
    finally:
        client.close()


def report(name, ours_s, ref_s):
    print(f"{name:<34} ours {ours_s * 1e3:7.3f} ms   pymodbus client {ref_s * 1e3:7.3f} ms   "
          f"ratio ours/reference {ours_s / ref_s:5.2f}")


def main():
    results = {}
    with HandSim(slave_ids=(SLAVE,), fw_type="V1Touch") as sim:
        results["simulated hand (pty)"] = (asyncio.run(ours(sim.path)), pymodbus_client(sim.path))
    if have_socat():
        with ModbusPeer("pymodbus", slave=SLAVE, fw_type="V1Touch") as peer:
            results["pymodbus RTU server (socat pty)"] = (asyncio.run(ours(peer.path)),
                                                          pymodbus_client(peer.path))
    else:
        print("socat missing: pymodbus server skipped")
    for name, (mine, ref) in results.items():
        report(name, mine, ref)
    if len(results) == 2:
        (a, _), (b, _) = results.values()
        print(f"one register read, ours: simulated hand {a * 1e3:.3f} ms, pymodbus server {b * 1e3:.3f} ms "
              f"(ratio {b / a:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
