"""Cap ingestion and idle cost, against plain-socket references in one run.

Ingestion: a simulated cap in its own process blasts BENCH_CAP_BLOCKS EEG
blocks (four per frame) over loopback; the module, on one worker thread and
pinned to one CPU, parses, dispatches and buffers them while Python drains
get_eeg_buffer. Printed: blocks/s, its ratio to the cap's peak (2,000
blocks/s; goal at least 50x) and to a plain asyncio socket draining the same
stream; blocks lost and sequence warnings (both must be 0).

Idle: connected to a silent cap for BENCH_CAP_IDLE seconds; the process's CPU
time as a share of one core, beside an asyncio loop holding a plain socket
for the same time (goal below 10%, then below 1%).

Memory: BENCH_CAP_MEM_BLOCKS blocks buffered without draining (the length set
to hold them all), then the length set back to its default and
clear_eeg_buffer. Printed: the process's resident memory before filling,
full and after the clear; beside it the same stream with a length of 1,
which shows what receiving alone leaves resident; and the share of the
buffer's own growth that the clear gave back (goal: most of it).

Each measurement runs in a child process of its own (the worker count is
read once per process).
"""
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "tests", "sim")
BLOCKS = int(os.environ.get("BENCH_CAP_BLOCKS", "200000"))
IDLE = float(os.environ.get("BENCH_CAP_IDLE", "10"))
MEM_BLOCKS = int(os.environ.get("BENCH_CAP_MEM_BLOCKS", "400000"))
PEAK = 2000.0

CHILD = r"""
import asyncio, json, logging, os, sys, time
sys.path.insert(0, SIM)
from cap_sim_process import CapSimProcess
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpus[-1]})
mode, blocks, idle = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

async def plain(port, nbytes):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    t0 = time.perf_counter()
    got = 0
    while got < nbytes:
        data = await reader.read(1 << 20)
        if not data:
            break
        got += len(data)
    dt = time.perf_counter() - t0
    writer.close()
    return got, dt

async def ours(port):
    import ra_duvuvi_zaz as rdz
    warns = []
    class H(logging.Handler):
        def emit(self, r):
            warns.append(r.getMessage())
    logging.getLogger("ra_duvuvi_zaz.wendle.data").addHandler(H(logging.WARNING))
    w = rdz.wendle
    w.set_eeg_buffer_cfg(10 ** 7)
    client = w.WendleClient("127.0.0.1", port)
    parser = rdz.MessageParser("bench", rdz.MsgType.Wendle)
    t0 = time.perf_counter()
    await client.start_data_stream(parser)
    got, last, lost = 0, -1, 0
    deadline = time.monotonic() + 120
    while got < blocks and time.monotonic() < deadline:
        rows = w.get_eeg_buffer(1 << 20, True)
        if not rows:
            await asyncio.sleep(0.0005)
            continue
        for row in rows:
            ts = int(row[0])
            if ts != last + 1:
                lost += ts - last - 1
            last = ts
        got += len(rows)
    dt = time.perf_counter() - t0
    return got, dt, lost + (blocks - got), len(warns)

async def idle_ours(port):
    import ra_duvuvi_zaz as rdz
    client = rdz.wendle.WendleClient("127.0.0.1", port)
    await client.start_data_stream(rdz.MessageParser("bench", rdz.MsgType.Wendle))
    c0, t0 = time.process_time(), time.perf_counter()
    await asyncio.sleep(idle)
    return (time.process_time() - c0) / (time.perf_counter() - t0)

async def idle_plain(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    c0, t0 = time.process_time(), time.perf_counter()
    await asyncio.sleep(idle)
    share = (time.process_time() - c0) / (time.perf_counter() - t0)
    writer.close()
    return share

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0

async def memory(port, length):
    import ra_duvuvi_zaz as rdz
    w = rdz.wendle
    # The handler logs "EEG SeqNum: <n>" when a message's first block n is
    # a multiple of 1000: the last block's line says the buffer is full.
    last = blocks - 1
    full = asyncio.Event()
    loop = asyncio.get_running_loop()
    class H(logging.Handler):
        def emit(self, r):
            if r.getMessage() == "EEG SeqNum: %d" % last:
                loop.call_soon_threadsafe(full.set)
    logger = logging.getLogger("ra_duvuvi_zaz.wendle.data")
    logger.setLevel(logging.INFO)
    logger.addHandler(H(logging.INFO))
    w.set_eeg_buffer_cfg(length)
    client = w.WendleClient("127.0.0.1", port)
    parser = rdz.MessageParser("bench", rdz.MsgType.Wendle)
    before = rss_mb()
    await client.start_data_stream(parser)
    await asyncio.wait_for(full.wait(), 300)
    filled = rss_mb()
    w.set_eeg_buffer_cfg(1000)
    w.clear_eeg_buffer()
    cleared = rss_mb()
    return {"before": before, "full": filled, "cleared": cleared}

async def main():
    if mode in ("memory", "memory_plain"):
        with CapSimProcess(blocks=blocks) as sim:
            return await memory(sim.port, blocks if mode == "memory" else 1)
    with CapSimProcess(blocks=blocks if mode in ("ours", "plain") else 0) as sim:
        if mode == "ours":
            got, dt, lost, warns = await ours(sim.port)
            return {"blocks": got, "seconds": dt, "lost": lost, "warns": warns}
        if mode == "plain":
            got, dt = await plain(sim.port, NBYTES)
            return {"bytes": got, "seconds": dt}
        if mode == "idle_ours":
            return {"share": await idle_ours(sim.port)}
        return {"share": await idle_plain(sim.port)}

print("RESULT " + json.dumps(asyncio.run(main())))
"""


def child(mode, nbytes=0, blocks=BLOCKS):
    code = CHILD.replace("SIM)", repr(SIM) + ")").replace("NBYTES", str(nbytes))
    env = dict(os.environ, RA_DUVUVI_ZAZ_WORKER_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code, mode, str(blocks), str(IDLE)], env=env,
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    line = [ln for ln in out.stdout.splitlines() if ln.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


def stream_bytes():
    sys.path.insert(0, SIM)
    from cap_sim_process import build_stream
    return len(build_stream(BLOCKS))


def main():
    nbytes = stream_bytes()
    ours = child("ours")
    plain = child("plain", nbytes)
    rate = ours["blocks"] / ours["seconds"]
    plain_rate = BLOCKS / plain["seconds"]
    print(f"ingestion: {ours['blocks']} blocks in {ours['seconds']:.3f} s = {rate:,.0f} blocks/s "
          f"({rate / PEAK:.1f}x the cap's peak of 2,000 blocks/s; goal >= 50x)")
    print(f"plain-socket drain of the same {nbytes:,} bytes: {plain['seconds']:.3f} s = {plain_rate:,.0f} blocks/s; "
          f"ratio ours/plain = {rate / plain_rate:.3f}")
    print(f"blocks lost: {ours['lost']}, sequence warnings: {ours['warns']}")
    # The last block starts a message and its number is a multiple of 1000.
    mem_blocks = MEM_BLOCKS // 4000 * 4000 + 1
    mem = child("memory", blocks=mem_blocks)
    ref = child("memory_plain", blocks=mem_blocks)
    grown = mem["full"] - ref["full"]
    back = (mem["full"] - mem["cleared"]) / grown if grown > 0 else 0.0
    print(f"resident memory with {mem_blocks:,} blocks buffered: before filling {mem['before']:.1f} MB, "
          f"full {mem['full']:.1f} MB, after the length 1,000 and clear_eeg_buffer {mem['cleared']:.1f} MB")
    print(f"the same stream buffered with length 1: before {ref['before']:.1f} MB, after {ref['full']:.1f} MB; "
          f"the clear gave back {back:.0%} of the buffer's own {grown:.1f} MB (goal: most of it)")
    t = time.perf_counter()
    idle_ours = child("idle_ours")["share"]
    idle_plain = child("idle_plain")["share"]
    print(f"idle {IDLE:.0f} s connected: {idle_ours:.3%} of one core (plain asyncio socket: {idle_plain:.3%}); "
          f"goal < 10%, then < 1% [{time.perf_counter() - t:.0f} s]")
    return 0 if ours["lost"] == 0 and ours["warns"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
