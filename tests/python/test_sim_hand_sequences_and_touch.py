"""The simulated hand's action-sequence store and touch banks, driven by an
independent Modbus implementation."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

from hand_sim import HandSim  # noqa: E402

pytest.importorskip("pymodbus")
from pymodbus.client import ModbusSerialClient  # noqa: E402


@pytest.fixture(params=["V1Touch", "V2Standard"])
def peer(request):
    sim = HandSim(slave_ids=(1, 2), fw_type=request.param)
    client = ModbusSerialClient(sim.path, baudrate=115200, timeout=0.3, retries=0)
    assert client.connect()
    yield sim, client
    client.close()
    sim.stop()


def test_action_store_transfer_read_back_and_run(peer):
    sim, c = peer
    rows = [[k * 100 + j for j in range(20)] for k in range(3)]
    assert not c.write_register(1098, 0x010A, slave=1).isError()  # SetStart CustomGesture1
    assert not c.write_register(1099, 3, slave=1).isError()
    for r in rows:
        assert not c.write_registers(1100, r, slave=1).isError()
    assert not c.write_register(1098, 0x020A, slave=1).isError()  # SetFinish
    assert sim.banks[1].actions == {10: rows}
    assert sim.banks[2].actions == {}  # the other hand untouched

    assert not c.write_register(1098, 0x030A, slave=1).isError()  # ReadStart
    assert c.read_holding_registers(1099, count=1, slave=1).registers == [3]
    got = [c.read_holding_registers(1100, count=20, slave=1).registers for _ in rows]
    assert got == rows
    assert not c.write_register(1098, 0x040A, slave=1).isError()  # ReadFinish

    assert not c.write_register(1098, 0x030B, slave=1).isError()  # nothing stored under 11
    assert c.read_holding_registers(1099, count=1, slave=1).registers == [0]

    assert not c.write_register(1098, 0x0601, slave=1).isError()  # Run DefaultGestureOpen
    assert sim.banks[1].ran == [1]


def test_unfinished_transfer_stores_nothing(peer):
    sim, c = peer
    c.write_register(1098, 0x010C, slave=1)
    c.write_registers(1100, [1] * 20, slave=1)
    c.write_register(1098, 0x020D, slave=1)  # finish of another id
    assert sim.banks[1].actions == {}


def test_touch_banks_only_on_touch_firmware(peer):
    sim, c = peer
    enabled = c.read_holding_registers(4110, count=5, slave=1)
    status = c.read_input_registers(4000, count=69, slave=1)
    if sim.fw_type == "V1Touch":
        assert enabled.registers == [1] * 5
        assert len(status.registers) == 69
        assert not c.write_registers(4100, [1] * 5, slave=1).isError()
        assert not c.write_register(4109, 1, slave=1).isError()
    else:
        assert enabled.isError() and status.isError()
