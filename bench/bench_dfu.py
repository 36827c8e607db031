"""A 64 KiB firmware image pushed by serial DFU over a pty at 460800 baud:
the time from start_dfu to Completed, next to the wire time of the same
frames at 460800 baud (10 bits a byte, both directions), and their ratio.

A pty moves bytes without a line rate, so the ratio shows what the upgrade
itself costs per exchange; on a real line the wire time is the floor. The
simulated hand runs in a process of its own; the best of BENCH_DFU_REPEATS
rounds counts.
"""
import asyncio
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sim"))

from hand_sim_process import HandSimProcess  # noqa: E402

from ra_duvuvi_zaz import orvex  # noqa: E402

IMAGE = 64 * 1024
BAUD = 460800
CHUNK = 60
REPEATS = int(os.environ.get("BENCH_DFU_REPEATS", "3"))


def wire_seconds(size):
    """Both directions of every frame of one upgrade, at 10 bits a byte."""
    chunks = -(-size // CHUNK)
    host = 5 + 11 + (size + 8 * chunks) + 9     # device info, start, data frames, done
    hand = 11 + 6 + 8 * chunks + 6              # their replies
    return (host + hand) * 10 / BAUD


async def one_round(path, image):
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    states = []

    def state(_slave, value):
        states.append(value)
        if value in (4, 5):
            loop.call_soon_threadsafe(done.set)

    client = await orvex.modbus_open(path, orvex.Baudrate.Baud115200, 1)
    t = time.perf_counter()
    await client.start_dfu(1, image, 0, state, lambda *_: None)
    await asyncio.wait_for(done.wait(), 120)
    elapsed = time.perf_counter() - t
    assert states[-1] == 4, states
    return elapsed


def main():
    orvex.init_config(orvex.OrvexFirmwareType.V2Standard)
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "fw.bin")
        with open(image, "wb") as f:
            f.write(bytes(i * 7 % 256 for i in range(IMAGE)))
        best = None
        for _ in range(REPEATS):
            with HandSimProcess(slave_ids=(1,), fw_type="V2Standard") as sim:
                took = asyncio.run(one_round(sim.path, image))
            best = took if best is None else min(best, took)
    wire = wire_seconds(IMAGE)
    print(f"serial DFU, {IMAGE // 1024} KiB image: {best:.3f} s; wire time at {BAUD} baud: "
          f"{wire:.3f} s; ratio (time / wire time): {best / wire:.2f}")


if __name__ == "__main__":
    main()
