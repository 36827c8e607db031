"""The simulated hand checked against an independent Modbus implementation."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

from hand_sim import Fault, HandSim, crc16, text_registers  # noqa: E402

pymodbus = pytest.importorskip("pymodbus")
from pymodbus.client import ModbusSerialClient  # noqa: E402
from pymodbus.framer.rtu import FramerRTU  # noqa: E402
from pymodbus.exceptions import ModbusException  # noqa: E402
from pymodbus.pdu import ExceptionResponse  # noqa: E402


class NoReply:
    """What pymodbus gives when no valid reply came."""

    def isError(self):
        return True


def read_input(client, address, count, slave):
    try:
        return client.read_input_registers(address, count=count, slave=slave)
    except ModbusException:
        return NoReply()


@pytest.fixture
def sim():
    s = HandSim(slave_ids=(1, 2), fw_type="V1Touch")
    yield s
    s.stop()


@pytest.fixture
def client(sim):
    c = ModbusSerialClient(sim.path, baudrate=115200, timeout=0.3, retries=0)
    assert c.connect()
    yield c
    c.close()


def test_crc_agrees_with_pymodbus():
    for body in (b"\x01\x03\x00\x00\x00\x0a", b"\x02\x04\x07\xd0\x00\x06", bytes(range(200))):
        assert crc16(body) == int.from_bytes(FramerRTU.compute_CRC(body).to_bytes(2, "big"), "little")


def test_reads_and_writes_through_pymodbus(sim, client):
    rr = client.read_input_registers(2000, count=6, slave=1)
    assert not rr.isError()
    assert rr.registers == [100, 200, 300, 400, 500, 600]
    rr = client.read_input_registers(3010, count=10, slave=2)
    assert rr.registers == text_registers("SIMHAND0002")
    assert client.read_holding_registers(1000, count=1, slave=2).registers == [2]

    assert not client.write_register(1098, 0x050A, slave=2).isError()
    assert not client.write_registers(1100, list(range(20)), slave=1).isError()
    assert client.read_holding_registers(1100, count=20, slave=1).registers == list(range(20))
    assert sim.banks[2].holding[1098] == 0x050A
    assert sim.banks[1].holding[1098] == 0  # the other hand untouched

    touch = client.read_input_registers(4300, count=94, slave=1)
    assert len(touch.registers) == 94

    log = sim.request_log()
    assert [(r.slave, r.function, r.address, r.count) for r in log[:3]] == [
        (1, 4, 2000, 6), (2, 4, 3010, 10), (2, 3, 1000, 1)]
    assert log[3].values == [0x050A] and log[4].values == list(range(20))
    assert all(r.crc_ok for r in log)
    # Every frame the simulator sent carries a CRC pymodbus accepts.
    for frame in sim.replies:
        assert FramerRTU.check_CRC(frame[:-2], int.from_bytes(frame[-2:], "big"))


def test_unmapped_registers_and_unknown_slaves(sim, client):
    rr = client.read_holding_registers(1067, count=1, slave=1)
    assert isinstance(rr, ExceptionResponse) and rr.exception_code == 2
    # No hand answers slave 9: the bus stays silent.
    assert isinstance(read_input(client, 2000, 6, 9), NoReply)
    assert sim.request_log()[-1].slave == 9


def test_v2_map_banks():
    with HandSim(slave_ids=(3,), fw_type="V2Standard") as s:
        c = ModbusSerialClient(s.path, baudrate=115200, timeout=0.3, retries=0)
        assert c.connect()
        try:
            assert not c.read_holding_registers(946, count=6, slave=3).isError()
            # 1080 has no register in V2; 4000 (touch) neither. (1067 holds
            # the turbo duration, the word after TurboInterval.)
            assert c.read_holding_registers(1080, count=1, slave=3).isError()
            assert c.read_input_registers(4000, count=1, slave=3).isError()
        finally:
            c.close()


@pytest.mark.parametrize(
    "fault, check",
    [
        (Fault("exception", address=2000, code=6),
         lambda rr, el: isinstance(rr, ExceptionResponse) and rr.exception_code == 6),
        (Fault("no_reply", address=2000), lambda rr, el: isinstance(rr, NoReply)),
        (Fault("bad_crc", address=2000), lambda rr, el: isinstance(rr, NoReply)),
        # A well-formed frame two registers short: pymodbus takes the four it holds.
        (Fault("short", address=2000, registers=2), lambda rr, el: not rr.isError() and len(rr.registers) == 4),
        (Fault("delay", address=2000, seconds=0.1),
         lambda rr, el: not rr.isError() and el >= 0.1),
    ],
    ids=["exception", "no_reply", "bad_crc", "short", "delay"],
)
def test_fault_rules(sim, client, fault, check):
    sim.add_fault(fault)
    start = time.monotonic()
    rr = read_input(client, 2000, 6, 1)
    assert check(rr, time.monotonic() - start)


def test_fault_matching_by_slave_and_occurrence(sim, client):
    sim.add_fault(Fault("no_reply", slave=2, occurrences={2}))
    outcomes = [read_input(client, 2000, 6, s) for s in (1, 2, 2, 2)]
    assert [o.isError() for o in outcomes] == [False, False, True, False]


def test_garbage_and_late_duplicate_frames(sim):
    # Check the raw bytes on the wire: garbage precedes a valid frame, and a
    # late duplicate repeats it after the delay.
    sim.add_fault(Fault("garbage", occurrences={1}, garbage=b"\x55\xaa"))
    sim.add_fault(Fault("late_duplicate", occurrences={1}, seconds=0.05))
    fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
    try:
        req = bytes([1, 4, 0x07, 0xD0, 0, 6])
        req += FramerRTU.compute_CRC(req).to_bytes(2, "big")
        os.write(fd, req)
        got = b""
        end = time.monotonic() + 2
        while len(got) < 2 + 17 and time.monotonic() < end:
            got += os.read(fd, 64)
        assert got[:2] == b"\x55\xaa"
        frame = got[2:]
        assert FramerRTU.check_CRC(frame[:-2], int.from_bytes(frame[-2:], "big"))
        # Second request hits the late-duplicate rule's first occurrence.
        t0 = time.monotonic()
        os.write(fd, req)
        got = b""
        while len(got) < 34 and time.monotonic() < t0 + 2:
            got += os.read(fd, 64)
        assert got[:17] == got[17:34] == frame
        assert time.monotonic() - t0 >= 0.05
    finally:
        os.close(fd)


def test_v2_limits_written_as_pairs_read_back_from_their_blocks():
    """A finger's limit goes as (finger index, value) to its pair and reads
    back from the finger's place in the limit's block of six, as on a hand;
    the other fingers' limits stay."""
    with HandSim(slave_ids=(1,), fw_type="V2Standard") as s:
        c = ModbusSerialClient(s.path, baudrate=115200, timeout=0.3, retries=0)
        assert c.connect()
        try:
            for pair, block in ((938, 946), (940, 952), (942, 958), (944, 964)):
                assert not c.write_registers(pair, [3, 800 + pair], slave=1).isError()
                assert not c.write_registers(pair, [0, 7], slave=1).isError()
                assert c.read_holding_registers(block, count=6, slave=1).registers == [7, 0, 0, 800 + pair, 0, 0]
        finally:
            c.close()


def test_commands_move_nothing(sim, client):
    """Position, speed and current commands are kept where written; what the
    hand reports at 2000 to 2023 stays as the bank holds it."""
    before = client.read_input_registers(2000, count=24, slave=1).registers
    assert not client.write_registers(1010, [1, 2, 3, 4, 5, 6], slave=1).isError()  # V1 positions
    assert not client.write_registers(1016, [9] * 6, slave=1).isError()  # V1 speeds
    assert client.read_holding_registers(1010, count=12, slave=1).registers == [1, 2, 3, 4, 5, 6] + [9] * 6
    assert client.read_input_registers(2000, count=24, slave=1).registers == before
    sim.banks[1].set_input(2000, [50] * 6)
    assert client.read_input_registers(2000, count=6, slave=1).registers == [50] * 6


def test_hands_of_both_generations_on_one_line():
    with HandSim(slave_ids=(1, 2), fw_type="V2Standard", fw_types={1: "V1Standard"}) as s:
        c = ModbusSerialClient(s.path, baudrate=115200, timeout=0.3, retries=0)
        assert c.connect()
        try:
            assert [s.banks[k].fw_type for k in (1, 2)] == ["V1Standard", "V2Standard"]
            assert not c.read_input_registers(2024, count=1, slave=1).isError()  # V1's voltage
            assert c.read_input_registers(2024, count=1, slave=2).isError()  # none on V2
            assert not c.read_holding_registers(1064, count=1, slave=2).isError()  # V2's LED
            assert c.read_holding_registers(1064, count=1, slave=1).isError()  # none on V1
        finally:
            c.close()
