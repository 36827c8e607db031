"""Runs a simulated cap in a process of its own, for benchmarks.

    python3 tests/sim/cap_sim_process.py --blocks 200000

Prebuilds `blocks` pattern EEG blocks (four per MainApp frame, consecutive
sequence numbers from 0), prints the port on its first line, and writes all of
them to the first client as fast as the socket takes them; `--blocks 0` keeps
the connection silent. Serves until standard input closes.

CapSimProcess wraps it:

    with CapSimProcess(blocks=200000) as sim:
        ... connect to 127.0.0.1:sim.port ...
"""
from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class CapSimProcess:
    def __init__(self, blocks: int = 0):
        self._proc = subprocess.Popen([sys.executable, os.path.join(HERE, "cap_sim_process.py"),
                                       "--blocks", str(blocks)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline().strip()
        if not line:
            self._proc.kill()
            self._proc.wait()
            raise RuntimeError("the simulated cap did not start")
        self.port = int(line)

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def build_stream(blocks: int) -> bytes:
    sys.path.insert(0, HERE)
    import cap_sim
    pb = cap_sim.wendle_pb.load()
    base = pb.MainApp()
    out = bytearray()
    for first in range(0, blocks, 4):
        m = pb.MainApp()
        m.CopyFrom(base)
        d = m.eeg.data
        for slot, ts in zip((d.sample_1, d.sample_2, d.sample_3, d.sample_4), range(first, min(first + 4, blocks))):
            slot.timestamp = ts
            slot.data = cap_sim.pattern_block(ts)
        out += cap_sim.frame(m.SerializeToString())
    return bytes(out)


async def main(blocks: int) -> None:
    stream = build_stream(blocks)
    done = asyncio.Event()

    async def serve(reader, writer):
        if stream:
            writer.write(stream)
            await writer.drain()
        try:
            while await reader.read(65536):
                pass
        except (ConnectionError, OSError):
            pass
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: (sys.stdin.read(1) or done.set()))
    await done.wait()
    server.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--blocks", type=int, default=0)
    asyncio.run(main(ap.parse_args().blocks))
