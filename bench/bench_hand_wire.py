"""A hand's loop rate: what a position read (`get_finger_positions`) and a
status read (`get_motor_status`) take on a real RS-485 line, worked out from
the bytes they put on the wire, against what the simulated line shows.

The frames' sizes are taken from one exchange of each with the simulated hand
(request and reply as they crossed the pty). A real line carries 10 bits a
byte (8N1) and keeps at least 3.5 characters of silence after each frame, so
one read costs (request + reply) * 10 / baud + 2 * 35 / baud, before the
hand's own time to answer, which no document gives.

The simulated line has no pacing: its figures are the median and the 95th
percentile of BENCH_HAND_WIRE_READS sequential awaited reads, the simulated
hand in a process of its own. The reference, measured in the same run, is the
same request written and its reply read on the raw pty by this script, with
no module in between. Prints ratios; asserts nothing.
"""
import asyncio
import os
import select
import statistics
import sys
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "sim"))

from hand_sim import HandSim  # noqa: E402
from hand_sim_process import HandSimProcess  # noqa: E402

from ra_duvuvi_zaz import orvex  # noqa: E402

READS = int(os.environ.get("BENCH_HAND_WIRE_READS", "1000"))
FW = "V2Standard"
READS_OF = ("get_finger_positions", "get_motor_status")
# Positions the status record holds (one byte each): a wider one fails the read.
POSITIONS = [10, 20, 30, 40, 50, 60]
RATES = (115200, 460800)
BITS_PER_BYTE = 10  # start, 8 data, stop
SILENCE_CHARS = 3.5


def frames(sim, method):
    """(request, reply) bytes of one call of `method` against `sim`."""
    async def once():
        client = await orvex.modbus_open(sim.path, orvex.Baudrate.Baud115200, 1)
        await getattr(client, method)(1)
        await orvex.modbus_close(client)
    asyncio.run(once())
    return sim.request_log()[-1].raw, sim.replies[-1]


def wire_seconds(request, reply, baud):
    return (len(request) + len(reply)) * BITS_PER_BYTE / baud + 2 * SILENCE_CHARS * BITS_PER_BYTE / baud


def spread(samples):
    ordered = sorted(samples)
    return statistics.median(ordered), ordered[int(0.95 * len(ordered)) - 1]


async def ours(path, method):
    client = await orvex.modbus_open(path, orvex.Baudrate.Baud115200, 1)
    call = getattr(client, method)
    for _ in range(50):  # warm up
        await call(1)
    times = []
    for _ in range(READS):
        t = time.perf_counter()
        await call(1)
        times.append(time.perf_counter() - t)
    await orvex.modbus_close(client)
    return spread(times)


def raw(path, request, reply_len):
    """The same exchange on the bare pty: the simulated line's own floor."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    times = []
    try:
        for n in range(50 + READS):
            t = time.perf_counter()
            os.write(fd, request)
            got = b""
            while len(got) < reply_len:
                if not select.select([fd], [], [], 5)[0]:
                    raise TimeoutError("the simulated hand did not answer")
                got += os.read(fd, reply_len - len(got))
            if n >= 50:
                times.append(time.perf_counter() - t)
    finally:
        os.close(fd)
    return spread(times)


def main():
    orvex.init_config(getattr(orvex.OrvexFirmwareType, FW))
    with HandSim(slave_ids=(1,), fw_type=FW) as sim:
        sim.banks[1].set_input(2000, POSITIONS)
        sizes = {m: frames(sim, m) for m in READS_OF}
    print(f"cores: {len(os.sched_getaffinity(0))} of {os.cpu_count()}, {READS} sequential awaited reads each, "
          f"simulated hand ({FW}) in its own process")
    with HandSimProcess(slave_ids=(1,), fw_type=FW, positions=POSITIONS) as sim:
        for method, (request, reply) in sizes.items():
            ref_med, ref_p95 = raw(sim.path, request, len(reply))
            med, p95 = asyncio.run(ours(sim.path, method))
            wire = {baud: wire_seconds(request, reply, baud) for baud in RATES}
            print(f"{method}: request {len(request)} bytes, reply {len(reply)} bytes")
            for baud, s in wire.items():
                print(f"  real line at {baud} baud: {s * 1e3:.3f} ms a read, at most {int(1 / s)} reads/s, "
                      f"{s / med:.1f}x the simulated line's median")
            print(f"  simulated line, ours: median {med * 1e3:.3f} ms, p95 {p95 * 1e3:.3f} ms; "
                  f"bare pty exchange: median {ref_med * 1e3:.3f} ms, p95 {ref_p95 * 1e3:.3f} ms; "
                  f"ratio ours/bare {med / ref_med:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
