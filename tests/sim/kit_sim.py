"""Simulated education kit: dongle and sensor behind one pseudo-terminal.

The device under test opens ``sim.path`` (the pty's slave side, kept open here
in raw mode so the master never reads EIO). The simulator reassembles the
kit's version-2 frames (prefix "VLMR", version 2, project 0x0C, little-endian
length, source, destination, 0, payload, CRC-16/MODBUS low byte first),
decodes requests with the protobuf package compiled from proto/pasko.proto,
records every byte and request, and answers:

- a dongle ``ConfigGet`` with a ``DongleApp`` carrying device info;
- ``StartDataStream`` to the sensor by streaming ``SensorApp`` reports (AFE,
  then IMU, then magnetometer, round and round) until ``StopDataStream``; an
  AFE report carries ``afe_samples`` samples of each of its eight channels,
  one byte string a channel, and an IMU report ``imu_samples`` samples of
  each sensor (one of each by default);
- any report a test hands to ``send_report``.

    with KitSim() as sim:
        ... PyPaskoDevice(sim.path, 115200) ...
        sim.wait_for_requests(1)
"""
from __future__ import annotations

import os
import select
import threading
import time
import tty
from dataclasses import dataclass
from typing import Optional

import schemas
from hand_sim import crc16

__all__ = ["KitSim", "KitRequest", "pasko_pb2", "frame", "parse_frames", "afe_report", "imu_report",
           "mag_report", "afe_count", "AFE_SCALE", "APP", "DONGLE", "SENSOR"]

PREFIX = b"VLMR"
VERSION = 2
PROJECT = 0x0C
HEADER = 11  # prefix, version, project, length (2), source, destination, 0
APP, DONGLE, SENSOR = 1, 2, 3
# Volts per AFE count: 2.42 V reference, gain 6, 24-bit two's complement; a
# row holds counts times AFE_SCALE times 10**6, in microvolts.
AFE_SCALE = 2.42 / 6 / 8388607

def pasko_pb2():
    """The kit's schema compiled by protoc for the protobuf package (once per
    process). Raises when protoc is missing: a test needing it must fail."""
    return schemas.load("pasko")


def frame(payload: bytes, source: int, destination: int) -> bytes:
    body = PREFIX + bytes([VERSION, PROJECT]) + len(payload).to_bytes(2, "little") + \
        bytes([source, destination, 0]) + bytes(payload)
    return body + crc16(body).to_bytes(2, "little")


def parse_frames(buf: bytearray) -> list[tuple[int, int, bytes, bytes]]:
    """Takes every complete frame off the front of `buf` as (source,
    destination, payload, frame bytes); skips bytes that start no valid frame."""
    out = []
    while True:
        start = buf.find(PREFIX)
        if start < 0:
            del buf[:max(0, len(buf) - len(PREFIX) + 1)]
            return out
        del buf[:start]
        if len(buf) < HEADER:
            return out
        total = HEADER + int.from_bytes(buf[6:8], "little") + 2
        if len(buf) < total:
            return out
        raw = bytes(buf[:total])
        if buf[4] != VERSION or buf[5] != PROJECT or \
                crc16(raw[:-2]).to_bytes(2, "little") != raw[-2:]:
            del buf[:1]
            continue
        del buf[:total]
        out.append((raw[8], raw[9], raw[HEADER:-2], raw))


# ---------------------------------------------------------------- reports


def afe_report(seq: int, channels: list[bytes], lead_off_bits: int = 0):
    pb = pasko_pb2()
    msg = pb.SensorApp()
    msg.afe_data.seq_num = seq
    msg.afe_data.lead_off_bits = lead_off_bits
    msg.afe_data.channel_adc_value.extend(channels)
    return msg


def imu_report(seq: int, acc: bytes, gyro: bytes):
    pb = pasko_pb2()
    msg = pb.SensorApp()
    msg.imu_data.seq_num = seq
    msg.imu_data.acc_raw_data = acc
    msg.imu_data.gyro_raw_data = gyro
    return msg


def mag_report(seq: int, mag: bytes):
    pb = pasko_pb2()
    msg = pb.SensorApp()
    msg.mag_data.seq_num = seq
    msg.mag_data.mag_raw_data = mag
    return msg


def _i24(v: int) -> bytes:
    return (v & 0xFFFFFF).to_bytes(3, "big")


def _i16s(*vals: int) -> bytes:
    return b"".join((v & 0xFFFF).to_bytes(2, "little") for v in vals)


def afe_count(seq: int, channel: int, k: int) -> int:
    """The count of sample k of AFE channel `channel` (0 to 7) in the streamed
    report with sequence number `seq`."""
    return seq * 1000 - 4000 + channel + 100 * k


def stream_report(n: int, imu_samples: int = 1, afe_samples: int = 1):
    """The n-th streamed report (n from 0): AFE, IMU and magnetometer in turn,
    each with sequence number n // 3 and values derived from it; an AFE report
    carries `afe_samples` samples of each of eight channels (afe_count), an
    IMU report `imu_samples` x, y, z samples of each sensor, sample k's values
    set apart by k."""
    seq = n // 3
    kind = n % 3
    if kind == 0:
        channels = [b"".join(_i24(afe_count(seq, c, k)) for k in range(afe_samples)) for c in range(8)]
        return afe_report(seq, channels, lead_off_bits=seq & 0xFF)
    if kind == 1:
        return imu_report(seq, b"".join(_i16s(seq, -seq, 100 + k) for k in range(imu_samples)),
                          b"".join(_i16s(1 + k, 2, -3 - seq) for k in range(imu_samples)))
    return mag_report(seq, _i16s(seq, 7, -7))


@dataclass
class KitRequest:
    destination: int  # DONGLE or SENSOR
    message: object  # AppDongle or AppSensor of the protobuf package
    frame: bytes


class KitSim:
    def __init__(self, stream_period: float = 0.002, start: bool = True, imu_samples: int = 1,
                 afe_samples: int = 1):
        self.stream_period = stream_period
        self.imu_samples = imu_samples  # x, y, z samples of each sensor per IMU report
        self.afe_samples = afe_samples  # samples of each channel per AFE report
        self.received = bytearray()  # every byte read from the port
        self.requests: list[KitRequest] = []
        self.sent: list[bytes] = []  # every frame written to the port
        self.streamed = 0  # reports streamed so far
        self.streaming = False
        self._next_report = 0.0
        self.dongle_info = {"model": "KIT-DONGLE", "sn": "D0001", "fw_version": "1.2.3"}
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        tty.setraw(self._master)
        os.set_blocking(self._master, False)
        self.path = os.ttyname(self._slave)
        self._stop_r, self._stop_w = os.pipe()
        self._thread: Optional[threading.Thread] = None
        if start:
            self.start()

    # -- control

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="kit-sim", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        if self._thread is not None:
            os.write(self._stop_w, b"x")
            self._thread.join(5)
            assert not self._thread.is_alive(), "kit simulator did not stop"
            self._thread = None
        for fd in (self._master, self._slave, self._stop_r, self._stop_w):
            try:
                os.close(fd)
            except OSError:
                pass
        self._master = self._slave = self._stop_r = self._stop_w = -1

    def __enter__(self) -> "KitSim":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def send_report(self, message, source: int = SENSOR) -> bytes:
        """Frames a report (any message of the protobuf package) from `source`
        to the app and writes it; returns the frame."""
        data = frame(message.SerializeToString(), source, APP)
        if not self.send_raw(data):
            raise TimeoutError("the device did not read the kit's port")
        return data

    def send_raw(self, data: bytes, timeout: float = 5.0) -> bool:
        """Writes `data` whole unless the port stays full for `timeout` seconds
        (the device stopped reading) or the simulator stops; False then."""
        end = time.monotonic() + timeout
        with self._write_lock:
            view = memoryview(data)
            while view:
                remaining = end - time.monotonic()
                if remaining < 0:
                    return False
                stop, writable, _ = select.select([self._stop_r], [self._master], [], remaining)
                if stop:
                    return False
                if writable:
                    try:
                        view = view[os.write(self._master, view):]
                    except BlockingIOError:
                        pass
        with self._lock:
            self.sent.append(bytes(data))
        return True

    def request_log(self) -> list[KitRequest]:
        with self._lock:
            return list(self.requests)

    def wait_for_requests(self, n: int, timeout: float = 5.0) -> list[KitRequest]:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            log = self.request_log()
            if len(log) >= n:
                return log
            time.sleep(0.005)
        return self.request_log()

    def wait_streamed(self, n: int, timeout: float = 10.0) -> int:
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.streamed < n:
            time.sleep(0.005)
        return self.streamed

    # -- the device loop

    def _run(self) -> None:
        buf = bytearray()
        while True:
            timeout = max(0.0, self._next_report - time.monotonic()) if self.streaming else None
            ready, _, _ = select.select([self._master, self._stop_r], [], [], timeout)
            if self._stop_r in ready:
                return
            if self._master in ready:
                try:
                    chunk = os.read(self._master, 4096)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    time.sleep(0.005)
                    continue
                with self._lock:
                    self.received += chunk
                buf += chunk
                for _source, destination, payload, raw in parse_frames(buf):
                    self._handle(destination, payload, raw)
            if self.streaming and time.monotonic() >= self._next_report:
                # A report the port cannot take within a second is lost, as on a
                # real line; the simulator never blocks on a reader that stopped.
                report = stream_report(self.streamed, self.imu_samples, self.afe_samples)
                data = frame(report.SerializeToString(), SENSOR, APP)
                if self.send_raw(data, timeout=1.0):
                    self.streamed += 1
                self._next_report = max(self._next_report + self.stream_period, time.monotonic() - 0.1)

    def _handle(self, destination: int, payload: bytes, raw: bytes) -> None:
        pb = pasko_pb2()
        if destination == DONGLE:
            msg = pb.AppDongle.FromString(payload)
        elif destination == SENSOR:
            msg = pb.AppSensor.FromString(payload)
        else:
            return
        with self._lock:
            self.requests.append(KitRequest(destination, msg, raw))
        if destination == DONGLE and msg.msg_type == pb.DONGLE_MSG_TYPE_CONFIG_GET:
            reply = pb.DongleApp(msg_id=msg.msg_id)
            for key, value in self.dongle_info.items():
                setattr(reply.device_info, key, value)
            self.send_report(reply, source=DONGLE)
        elif destination == SENSOR and msg.msg_cmd == pb.MSG_CMD_START_DATA_STREAM:
            if not self.streaming:
                self._next_report = time.monotonic()
            self.streaming = True
        elif destination == SENSOR and msg.msg_cmd == pb.MSG_CMD_STOP_DATA_STREAM:
            self.streaming = False
