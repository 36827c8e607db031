"""What discovery tests use inside their network namespace (see netns.py):
bringing loopback up for multicast, the simulated caps' responders (zeroconf,
and ours that answers only what it is asked), a host flooding address-less
instances, the module's mDNS log lines, and emit() to hand results to the
test."""
import asyncio
import json
import logging
import os
import select
import subprocess
import sys
import time

SIM_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sim")
MDNS_LOGGER = "ra_duvuvi_zaz.utils.mdns"
SERVICE_TYPE = "_velmora-eeg._tcp.local."


class _Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage()))


LOG = _Lines()
# Before the module is imported: its bridge caches each target's level.
logging.getLogger().addHandler(LOG)
logging.getLogger().setLevel(logging.DEBUG)


def mdns_lines(level=None):
    """Messages of the discovery log target, optionally of one level name."""
    return [m for name, lvl, m in LOG.records if name == MDNS_LOGGER and (level is None or lvl == level)]


def all_messages():
    return [m for _, _, m in LOG.records]


def net_up():
    """Loopback up with multicast routed to it: the only network there is."""
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True, timeout=10)


def mdns_threads():
    """Threads of this process that belong to the mDNS browser."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().strip() == "rdz-mdns"
        except FileNotFoundError:
            pass
    return count


def emit(**values):
    print("RESULT " + json.dumps(values), flush=True)


async def wait_until(predicate, timeout=15.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not met within {timeout} s; mDNS lines: {mdns_lines()}")
        await asyncio.sleep(0.05)


class Responder:
    """tests/sim/mdns_responder.py (zeroconf) in its own process (same namespace)."""

    SCRIPT = "mdns_responder.py"

    def __init__(self, *options):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SIM_DIR, self.SCRIPT), *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            if self._reply(30) != "ready":
                raise RuntimeError("responder did not start")
        except BaseException:
            self.close()
            raise

    def _reply(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"responder did not answer within {timeout} s")
        return self.proc.stdout.readline().strip()

    def command(self, **cmd):
        """Sends one command; returns what follows "ok" (None when nothing does)."""
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self._reply(30)
        if line != "ok" and not line.startswith("ok "):
            raise RuntimeError(f"responder said {line!r}")
        return json.loads(line[3:]) if line.startswith("ok ") else None

    def register(self, name, port=4000, txt=(), addresses=("127.0.0.1",), host=None, **more):
        cmd = dict(op="register", name=name, port=port, txt=list(txt), addresses=list(addresses), **more)
        if host is not None:
            cmd["host"] = host
        self.command(**cmd)

    def unregister(self, name):
        self.command(op="unregister", name=name)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command(op="quit")
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AskedResponder(Responder):
    """tests/sim/mdns_asked_responder.py: answers each question with exactly
    its records. register() also takes ttl={"ptr", "srv", "txt", "addr"}."""

    SCRIPT = "mdns_asked_responder.py"

    def pointers(self, prefix, count, ttl=4500):
        self.command(op="pointers", prefix=prefix, count=count, ttl=ttl)

    def move(self, host, addresses, flush=True):
        self.command(op="move", host=host, addresses=list(addresses), flush=flush)

    def asked(self):
        """The questions received so far: [labels, type name] each."""
        return self.command(op="asked")


class Flooder(Responder):
    """tests/sim/mdns_flooder.py: another host announcing address-less
    instances again and again; ready once its first flood is out."""

    SCRIPT = "mdns_flooder.py"

    def __init__(self, count, prefix="zz-flood-", source="127.0.0.2"):
        super().__init__("--count", str(count), "--prefix", prefix, "--source", source)
