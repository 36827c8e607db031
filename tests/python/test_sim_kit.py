"""The simulated kit, checked against the kit's documented bytes and driven
over its pseudo-terminal with hand-built frames (no code of the module)."""
import os
import select
import struct
import sys
import time
import tty

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

from kit_sim import (APP, DONGLE, SENSOR, KitSim, afe_count, frame, parse_frames,  # noqa: E402
                     pasko_pb2)

DONGLE_INFO_1 = bytes.fromhex("564C4D52020C0400010200080110023843")
AFE_CONFIG_7 = bytes.fromhex("564C4D52020C0A000103000807A20105080410FF01C1EC")


def test_frames_match_the_documented_bytes():
    pb = pasko_pb2()
    assert frame(pb.AppDongle(msg_id=1).SerializeToString(), APP, DONGLE) == \
        bytes.fromhex("564C4D52020C02000102000801D739")
    assert frame(pb.AppDongle(msg_id=1, msg_type=pb.DONGLE_MSG_TYPE_CONFIG_GET).SerializeToString(),
                 APP, DONGLE) == DONGLE_INFO_1
    req = pb.AppSensor(msg_id=7)
    req.afe_config.sample_rate = pb.AFE_SAMPLE_RATE_500
    req.afe_config.channel_bits = 255
    assert frame(req.SerializeToString(), APP, SENSOR) == AFE_CONFIG_7


def test_reassembly_skips_garbage_and_bad_checksums():
    corrupt = bytearray(DONGLE_INFO_1)
    corrupt[-1] ^= 0xFF
    buf = bytearray(b"\x00VL" + bytes(corrupt) + b"junk" + DONGLE_INFO_1 + AFE_CONFIG_7[:9])
    frames = parse_frames(buf)
    assert [(s, d, p) for s, d, p, _ in frames] == [(APP, DONGLE, bytes.fromhex("08011002"))]
    buf += AFE_CONFIG_7[9:]
    (src, dst, payload, raw), = parse_frames(buf)
    assert (src, dst, raw) == (APP, SENSOR, AFE_CONFIG_7)
    assert payload == bytes.fromhex("0807A20105080410FF01")
    assert buf == b""


class Port:
    """The device side of the simulator's pty, read and written by the test."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.buf = bytearray()

    def write(self, data):
        os.write(self.fd, data)

    def frames(self, n, timeout=5.0):
        out = []
        end = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                self.buf += os.read(self.fd, 4096)
                out += parse_frames(self.buf)
        return out

    def close(self):
        os.close(self.fd)


@pytest.mark.parametrize("samples", [1, 2])
def test_answers_dongle_info_and_streams_between_start_and_stop(samples):
    pb = pasko_pb2()
    with KitSim(stream_period=0.001, imu_samples=samples, afe_samples=samples) as sim:
        port = Port(sim.path)
        try:
            # Split across writes, behind noise.
            port.write(b"\x55\xAA" + DONGLE_INFO_1[:5])
            time.sleep(0.02)
            port.write(DONGLE_INFO_1[5:])
            (src, dst, payload, _), = port.frames(1)
            assert (src, dst) == (DONGLE, APP)
            reply = pb.DongleApp.FromString(payload)
            assert reply.msg_id == 1 and reply.device_info.model == "KIT-DONGLE"

            start = pb.AppSensor(msg_id=2, msg_cmd=pb.MSG_CMD_START_DATA_STREAM)
            port.write(frame(start.SerializeToString(), APP, SENSOR))
            # One read may bring more than nine: the first nine are checked.
            reports = [pb.SensorApp.FromString(p) for s, d, p, _ in port.frames(9)[:9]]
            assert [[f.name for f, _ in r.ListFields()] for r in reports] == \
                [["afe_data"], ["imu_data"], ["mag_data"]] * 3
            assert [r.afe_data.seq_num for r in reports[::3]] == [0, 1, 2]
            n = samples
            afe = reports[3].afe_data  # one byte string a channel, its n samples in turn
            assert afe.channel_adc_value[0][:3] == (1000 - 4000).to_bytes(3, "big", signed=True)
            assert list(afe.channel_adc_value) == [
                b"".join(afe_count(1, c, k).to_bytes(3, "big", signed=True) for k in range(n)) for c in range(8)]
            imu = reports[4].imu_data  # sequence number 1: sample k of each sensor set apart by k
            assert struct.unpack(f"<{3 * n}h", imu.acc_raw_data) == sum(((1, -1, 100 + k) for k in range(n)), ())
            assert struct.unpack(f"<{3 * n}h", imu.gyro_raw_data) == sum(((1 + k, 2, -4) for k in range(n)), ())

            stop = pb.AppSensor(msg_id=3, msg_cmd=pb.MSG_CMD_STOP_DATA_STREAM)
            port.write(frame(stop.SerializeToString(), APP, SENSOR))
            sim.wait_for_requests(3)
            time.sleep(0.05)
            port.frames(10 ** 6, timeout=0.2)  # drain what was in flight
            count = sim.streamed
            assert port.frames(1, timeout=0.3) == []
            assert sim.streamed == count

            assert [(r.destination, r.message.msg_id) for r in sim.request_log()] == \
                [(DONGLE, 1), (SENSOR, 2), (SENSOR, 3)]
            assert bytes(sim.received[:2]) == b"\x55\xAA"
        finally:
            port.close()


def test_stops_while_nobody_reads_a_full_port():
    pb = pasko_pb2()
    sim = KitSim(stream_period=0.0)
    port = Port(sim.path)
    try:
        port.write(frame(pb.AppSensor(msg_id=1, msg_cmd=pb.MSG_CMD_START_DATA_STREAM).SerializeToString(),
                         APP, SENSOR))
        sim.wait_for_requests(1)
        time.sleep(0.5)  # the pty fills up: nobody reads it
        began = time.monotonic()
        sim.stop()
        assert time.monotonic() - began < 4
    finally:
        port.close()
