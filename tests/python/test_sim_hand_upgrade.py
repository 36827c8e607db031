"""The simulated hand's upgrade mode, checked alone against the protocol's own
bytes: a host played by this test on the pty, frames built here by hand."""
import os
import select
import sys
import termios
import time
import tty

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

import orvex_pb  # noqa: E402
from hand_sim import HandSim, with_crc  # noqa: E402
from hand_upgrade_sim import (DFU_PASSWORD, UpgradeKnobs, dfu_frame, stm32_crc32,  # noqa: E402
                              v0_frame)

ENTER_OTA_WRITE = with_crc(bytes([1, 6, 0x03, 0x84, 0, 1]))


class Host:
    """The host end of the line: raw, at a chosen rate, bounded reads."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.rate(115200)

    def rate(self, baud):
        attrs = termios.tcgetattr(self.fd)
        speed = getattr(termios, f"B{baud}")
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def write(self, data):
        os.write(self.fd, data)

    def read(self, n, timeout=3.0):
        out = b""
        end = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], max(0.0, end - time.monotonic()))
            if r:
                out += os.read(self.fd, n - len(out))
        return out

    def close(self):
        os.close(self.fd)


@pytest.fixture
def line():
    made = []

    def make(fw_type="V2Standard", knobs=None):
        sim = HandSim(slave_ids=(1,), fw_type=fw_type, upgrade_knobs=knobs)
        host = Host(sim.path)
        made.append((sim, host))
        host.write(ENTER_OTA_WRITE)
        assert host.read(8) == ENTER_OTA_WRITE  # the echo, then upgrade mode
        return sim, host

    yield make
    for sim, host in made:
        host.close()
        sim.stop()


@pytest.mark.parametrize("data,crc", [(b"1234", 0xC2091428), (b"123456789", 0xAFF19057),
                                      (b"\x01", 0xC3C5C0CC), (b"", 0xFFFFFFFF)])
def test_word_crc_check_values(data, crc):
    assert stm32_crc32(data) == crc


def test_dfu_frames_have_the_protocol_bytes():
    assert dfu_frame(1, 0xF0) == bytes.fromhex("A5 01 01 F0 97")
    assert dfu_frame(1, 0xF0, bytes([1, 2, 3, 4, 5, 6])) == bytes.fromhex("A5 01 07 F0 01 02 03 04 05 06 B2")
    assert dfu_frame(1, 0xF4, b"\x04") == bytes.fromhex("A5 01 02 F4 04 A0")


def test_130_byte_exchange(line):
    sim, host = line()
    host.rate(460800)
    image = bytes(range(130))

    def ask(frame, reply_len):
        host.write(frame)
        return host.read(reply_len)

    assert ask(dfu_frame(1, 0xF0), 11) == bytes.fromhex("A5 01 07 F0 01 02 03 04 05 06 B2")
    start = dfu_frame(1, 0xF1, (130).to_bytes(3, "big") + DFU_PASSWORD + bytes([60]))
    assert ask(start, 6) == bytes.fromhex("A5 01 02 F1 00 99")
    for offset, nxt in ((0, 60), (60, 120), (120, 130)):
        frame = dfu_frame(1, 0xF2, offset.to_bytes(3, "big") + image[offset:offset + 60])
        assert ask(frame, 8) == dfu_frame(1, 0xF2, nxt.to_bytes(3, "big"))
    done = dfu_frame(1, 0xF3, stm32_crc32(image).to_bytes(4, "big"))
    assert done[-5:] == bytes.fromhex("CF CF C1 42 3F")
    assert ask(done, 6) == dfu_frame(1, 0xF3, b"\x00")
    up = sim.upgrade
    assert up.crc_ok and bytes(up.image) == image
    assert [f.command for f in up.frames] == [0xF0, 0xF1, 0xF2, 0xF2, 0xF2, 0xF3]
    assert {f.rate for f in up.frames} == {460800}


def test_wrong_password_and_start_status(line):
    sim, host = line(knobs=UpgradeKnobs(start_status=2))
    host.write(dfu_frame(1, 0xF1, (61).to_bytes(3, "big") + b"\x00\x00" + bytes([60])))
    assert host.read(6) == dfu_frame(1, 0xF1, b"\x01")
    host.write(dfu_frame(1, 0xF1, (61).to_bytes(3, "big") + DFU_PASSWORD + bytes([60])))
    assert host.read(6) == dfu_frame(1, 0xF1, b"\x02")
    host.write(dfu_frame(1, 0xF4, b"\x04"))
    assert host.read(6) == dfu_frame(1, 0xF4, b"\x00")
    assert sim.upgrade.exit_values == [4]


def test_reply_knobs_shape_the_bytes(line):
    reply = bytes.fromhex("A5 01 07 F0 01 02 03 04 05 06 B2")
    sim, host = line(knobs=UpgradeKnobs(bad_sum={1}, corrupt_copy={2}, bad_length={3}, silent_after=3))
    for expect in (reply[:-1] + bytes([reply[-1] ^ 0xFF]),
                   reply[:-1] + bytes([reply[-1] ^ 0x5A]) + reply,
                   bytes.fromhex("A5 01 30 F2") + reply):
        host.write(dfu_frame(1, 0xF0))
        assert host.read(len(expect)) == expect
    host.write(dfu_frame(1, 0xF0))
    assert host.read(1, timeout=0.3) == b""  # fallen silent
    assert len(sim.upgrade.frames) == 4


def test_bytewise_replies_arrive_one_byte_per_read(line):
    # Each read takes all there is: only a hand that wrote the reply one byte
    # at a time gives one byte per read. The gap leaves a loaded machine time.
    sim, host = line(knobs=UpgradeKnobs(bytewise=True, write_gap=0.1))
    host.write(dfu_frame(1, 0xF1, (61).to_bytes(3, "big") + DFU_PASSWORD + bytes([60])))
    reads = []
    end = time.monotonic() + 5.0
    while sum(map(len, reads)) < 6 and time.monotonic() < end:
        if select.select([host.fd], [], [], 0.5)[0]:
            reads.append(os.read(host.fd, 64))
    assert reads == [bytes([b]) for b in dfu_frame(1, 0xF1, b"\x00")]


def ota_frames(host, count, timeout=3.0):
    """Reads `count` version-0 frames and decodes them as UMtrToApp."""
    pb = orvex_pb.load()
    out = []
    for _ in range(count):
        head = host.read(8, timeout)
        assert head[:4] == b"VlMp", head
        n = int.from_bytes(head[6:8], "big")
        rest = host.read(n + (4 - (8 + n) % 4) % 4 + 4, timeout)
        frame = head + rest
        assert int.from_bytes(frame[-4:], "big") == stm32_crc32(frame[:-4])
        assert (frame[4], frame[5]) == (3, 2)
        m = pb.UMtrToApp()
        m.ParseFromString(frame[8:8 + n])
        out.append(m.ota_resp)
    return out


def test_ota_exchange(line):
    pb = orvex_pb.load()
    sim, host = line(fw_type="V1Standard", knobs=UpgradeKnobs(ota_in_queue=True))
    enter = bytes.fromhex("56 6C 4D 70 02 03 00 04 0A 02 08 01")
    enter += stm32_crc32(enter).to_bytes(4, "big")
    host.write(enter)
    r = ota_frames(host, 2)
    assert [(x.cmd_code, x.cmd_status) for x in r] == [(1, 1), (1, 3)]

    req = pb.UAppToMtr()
    req.ota_operation_request.cmd_code = 2
    req.ota_operation_request.firmware_info.ota_version = 5
    req.ota_operation_request.firmware_info.image_size = 600
    req.ota_operation_request.firmware_info.crc32 = 258
    host.write(v0_frame(2, 3, req.SerializeToString()))
    (r,) = ota_frames(host, 1)
    assert (r.cmd_code, r.cmd_status, r.cmd_extra_info.next_offset_expected) == (2, 4, 0)
    assert sim.upgrade.fw_info == (5, 600, 258)

    def data(offset, chunk):
        m = pb.UAppToMtr()
        m.ota_operation_request.cmd_code = 3
        m.ota_operation_request.firmware_data.offset = offset
        m.ota_operation_request.firmware_data.data = chunk
        return v0_frame(2, 3, m.SerializeToString())

    image = bytes(i % 251 for i in range(600))
    host.write(data(0, image[:499]))
    queued, nxt = ota_frames(host, 2)
    assert queued.cmd_extra_info.next_offset_expected == 0xFFFFFFFF
    assert (nxt.cmd_status, nxt.cmd_extra_info.next_offset_expected) == (5, 499)
    host.write(data(499, image[499:]))
    (r,) = ota_frames(host, 1)
    assert r.cmd_status == pb.OTA_CMD_STATUS_OK_FW_UPDATED
    assert bytes(sim.upgrade.image) == image
    assert [f.kind for f in sim.upgrade.frames] == ["ota"] * 4
