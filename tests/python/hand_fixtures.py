"""Shared helpers of the hand client tests: a simulated hand per test, the
firmware type set for it, and the module's log records collected."""
import asyncio
import contextlib
import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

from hand_sim import Fault, HandSim  # noqa: E402,F401

from ra_duvuvi_zaz import orvex  # noqa: E402

API = "ra_duvuvi_zaz.orvex.api"
CLIENT = "ra_duvuvi_zaz.python.orvex.modbus_client"
LINK = "ra_duvuvi_zaz.modbus.modbus_ctx"


class _Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage()))


# Set at import (collection), before any hand record fixes the bridge's
# cached level for these targets.
COLLECT = _Collect()
_root = logging.getLogger("ra_duvuvi_zaz")
_root.addHandler(COLLECT)
_root.setLevel(logging.DEBUG)


def logs(name=None, level=None):
    return [m for n, lv, m in COLLECT.records
            if (name is None or n == name) and (level is None or lv == level)]


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def set_fw(name):
    orvex.init_config(getattr(orvex.OrvexFirmwareType, name))


@contextlib.contextmanager
def hand(fw_type="V1Touch", slave_ids=(1,)):
    """A simulated hand with CONFIG set to the same firmware type."""
    set_fw(fw_type)
    sim = HandSim(slave_ids=slave_ids, fw_type=fw_type)
    COLLECT.records.clear()
    try:
        yield sim
    finally:
        sim.stop()
        set_fw("V1Touch")


async def open_client(sim, slave=1):
    return await orvex.modbus_open(sim.path, orvex.Baudrate.Baud115200, slave)


def call(sim, name, *args):
    """Awaits `name(*args)` on the hand's client: one client per simulated
    hand, reused across event loops."""
    async def body():
        if getattr(sim, "client", None) is None:
            sim.client = await open_client(sim)
        return await getattr(sim.client, name)(*args)
    return run(body())


def wire(sim, skip=0):
    """(function, address, values or count) of every request after `skip`."""
    out = []
    for r in sim.request_log()[skip:]:
        out.append((r.function, r.address, r.values if r.function in (6, 16) else r.count))
    return out


def without_retries(entries):
    """`entries` with each repeat of the request just before it dropped: the
    link tries a request again when a busy test process delays the simulated
    hand's reply past the attempt's deadline, which is no change of order."""
    return [e for i, e in enumerate(entries) if i == 0 or e != entries[i - 1]]


PANIC = "native task panicked: "


@pytest.fixture
def v1touch():
    with hand("V1Touch") as sim:
        yield sim


@pytest.fixture
def v1std():
    with hand("V1Standard") as sim:
        yield sim


@pytest.fixture
def v2():
    with hand("V2Standard") as sim:
        yield sim
