"""Runs one simulated hand in a process of its own.

    python3 tests/sim/hand_sim_process.py [--fw-type V1Touch] [--slaves 1,2,3] [--positions 10,20,30,40,50,60]

Prints the pty path the link should open on its first line, then serves until
standard input closes. `--positions` sets every slave's six position registers
(2000 on) in place of the simulator's own. A benchmark uses this so that the simulator does not
compete for the interpreter lock with the clients it measures.

HandSimProcess wraps the runner for Python callers:

    with HandSimProcess(slave_ids=(1, 2), fw_type="V1Touch") as sim:
        ... open sim.path ...
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
from typing import Iterable

HERE = os.path.dirname(os.path.abspath(__file__))


class HandSimProcess:
    def __init__(self, slave_ids: Iterable[int] = (1,), fw_type: str = "V1Touch",
                 positions: Iterable[int] = ()):
        cmd = [sys.executable, os.path.join(HERE, "hand_sim_process.py"),
               "--fw-type", fw_type, "--slaves", ",".join(str(s) for s in slave_ids),
               "--positions", ",".join(str(p) for p in positions)]
        self._proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._proc.stdout.readline().strip()
        if not line:
            self._proc.kill()
            self._proc.wait()
            raise RuntimeError("the simulated hand did not start")
        self.path = line

    def stop(self) -> None:
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdout.close()

    def __enter__(self) -> "HandSimProcess":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fw-type", default="V1Touch")
    parser.add_argument("--slaves", default="1")
    parser.add_argument("--positions", default="")
    opts = parser.parse_args()
    sys.path.insert(0, HERE)
    from hand_sim import HandSim

    slaves = tuple(int(s) for s in opts.slaves.split(",") if s)
    positions = [int(p) for p in opts.positions.split(",") if p]
    with HandSim(slave_ids=slaves, fw_type=opts.fw_type) as sim:
        for bank in sim.banks.values():
            bank.set_input(2000, positions)
        print(sim.path, flush=True)
        sys.stdin.read()  # serves until the parent closes our stdin (or goes away)


if __name__ == "__main__":
    main()
