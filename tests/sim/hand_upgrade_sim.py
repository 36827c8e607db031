"""The simulated hand's upgrade mode: after it echoed the write of 1 to
register 900, the hand answers firmware-upgrade frames on the same pty.

Two protocols, told apart by their first bytes:
- serial DFU: A5, device id, n, command, data, one-byte sum (V2Standard);
- protobuf OTA: version-0 frames "VlMp", destination, source, big-endian
  length, payload, zero padding to a word, CRC-32 (MPEG-2 over little-endian
  words) big-endian, carrying UAppToMtr requests; answered with UMtrToApp.

A hand whose upgrade completed (its transfer-done reply with status 0, or an
OkFwUpdated response) restarts into its new firmware: `restarted` is set, and
the line goes back to Modbus RTU. An upgrade that ended otherwise (a refused
start, a rejected image, an exit-upgrade command) leaves the hand in its
upgrade mode, where a device-information request begins the upgrade again.

Every host frame is logged with its time and the line rate the host set.
Knobs change the answers: split replies, one byte per write, a bad checksum
on chosen replies, a start or transfer-done status, late replies, silence
after some frames, noise instead of replies, and OTA responses that name
offset 0xFFFFFFFF or the image end, refuse every chunk, or finish at once.
"""
from __future__ import annotations

import fcntl
import struct
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import orvex_pb

__all__ = ["UpgradeKnobs", "UpgradeHand", "HostFrame", "dfu_sum", "dfu_frame", "stm32_crc32",
           "v0_frame", "line_rate", "DFU_PASSWORD"]

# Compiled now, at import: protoc runs in a child process, and a fork made
# while the code under test holds a port open would hold its lock a moment.
PB = orvex_pb.load()

# The boot loader's upgrade password (bytes 3 and 4 of a start command).
DFU_PASSWORD = b"\x5a\xa5"
V0_PREFIX = b"VlMp"
HOST, MOTOR_BOARD = 3, 2
TCGETS2 = 0x802C542A


def line_rate(fd: int) -> int:
    """The output rate the tty holds now (termios2)."""
    buf = fcntl.ioctl(fd, TCGETS2, bytes(44))
    return struct.unpack_from("I", buf, 40)[0]


# ---------------------------------------------------------------- checksums and frames


def dfu_sum(data: bytes) -> int:
    return sum(data) & 0xFF


def dfu_frame(device: int, command: int, data: bytes = b"") -> bytes:
    body = bytes([0xA5, device, 1 + len(data), command]) + bytes(data)
    return body + bytes([dfu_sum(body)])


def stm32_crc32(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for i in range(0, len(data), 4):
        word = int.from_bytes(data[i:i + 4], "little")
        crc ^= word
        for _ in range(32):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def v0_frame(destination: int, source: int, payload: bytes) -> bytes:
    head = V0_PREFIX + bytes([destination, source]) + len(payload).to_bytes(2, "big")
    body = head + payload + bytes((4 - (len(head) + len(payload)) % 4) % 4)
    return body + stm32_crc32(body).to_bytes(4, "big")


# ---------------------------------------------------------------- records and knobs


@dataclass
class HostFrame:
    time: float
    rate: int
    kind: str          # "dfu" or "ota"
    raw: bytes
    device: int = 0    # DFU device id, or the OTA destination module
    command: int = 0   # DFU command code, or the OTA cmd_code
    message: object = None  # the decoded UAppToMtr (OTA)


@dataclass
class UpgradeKnobs:
    split: bool = False           # each reply in two writes: its first byte, then the rest
    bytewise: bool = False        # each reply one byte per write
    bad_sum: set = field(default_factory=set)  # DFU replies (1-based) sent with a wrong sum
    corrupt_copy: set = field(default_factory=set)  # replies preceded by a corrupt copy of themselves
    bad_length: set = field(default_factory=set)  # replies preceded by A5 id 30 F2 (a corrupt length)
    start_status: int = 0         # DFU start-upgrade status
    silent_after: Optional[int] = None  # host frames answered before the hand falls silent
    ota_in_queue: bool = False    # one response naming 0xFFFFFFFF before the first data reply
    ota_image_end: bool = False   # the last data reply names the image end instead of finishing
    write_gap: float = 0.002      # seconds between the writes of a split reply
    reply_delay: float = 0.0      # seconds before each reply
    done_status: Optional[int] = None  # DFU transfer-done status (default: 0 when the CRC is good, else 1)
    noise: bytes = b""            # sent every noise_every seconds for noise_for seconds instead of any reply
    noise_every: float = 0.05
    noise_for: float = 3.0
    ota_data_error: Optional[int] = None  # every data request answered with this status and no offset
    ota_done_at_prep: Optional[int] = None  # OkFwUpdated with this command code right after OkEnterOtaPrep


class UpgradeHand:
    """The upgrade responder of one simulated hand line."""

    def __init__(self, knobs: Optional[UpgradeKnobs] = None, rate_fd: Optional[int] = None):
        self.knobs = knobs or UpgradeKnobs()
        self.rate_fd = rate_fd
        self.frames: list[HostFrame] = []
        self.replies = 0
        self.image = bytearray()
        self.image_size = 0
        self.crc_ok: Optional[bool] = None
        self.fw_info = None
        self.exit_values: list[int] = []
        self.restarted = False  # set with the reply that completed the upgrade
        self._in_queue_sent = False
        self._noise_sent = False
        self.pb = PB

    # -- framing of what the host sends

    def take(self, buf: bytearray, send: Callable[[bytes, float], None]) -> None:
        """Answers the whole frames at the start of `buf`, until the hand restarts."""
        while buf and not self.restarted:
            if buf[0] == 0xA5:
                if len(buf) < 3 or len(buf) < buf[2] + 4:
                    return
                n = buf[2] + 4
                frame = bytes(buf[:n])
                del buf[:n]
                self._dfu(frame, send)
            elif buf[:1] == V0_PREFIX[:1]:
                if len(buf) < 8:
                    if not V0_PREFIX.startswith(bytes(buf[:4])):
                        del buf[:1]
                    return
                if bytes(buf[:4]) != V0_PREFIX:
                    del buf[:1]
                    continue
                length = int.from_bytes(buf[6:8], "big")
                total = 8 + length + (4 - (8 + length) % 4) % 4 + 4
                if len(buf) < total:
                    return
                frame = bytes(buf[:total])
                del buf[:total]
                self._ota(frame, send)
            else:
                del buf[:1]  # not a frame start

    def _log(self, **kw) -> HostFrame:
        rate = line_rate(self.rate_fd) if self.rate_fd is not None else 0
        rec = HostFrame(time.monotonic(), rate, **kw)
        self.frames.append(rec)
        return rec

    def _silent(self, send) -> bool:
        k = self.knobs
        if k.noise:
            if not self._noise_sent:
                self._noise_sent = True
                for i in range(int(k.noise_for / k.noise_every)):
                    send(k.noise, i * k.noise_every)
            return True
        return k.silent_after is not None and len(self.frames) > k.silent_after

    def _reply(self, data: bytes, send) -> None:
        self.replies += 1
        k = self.knobs
        if self.replies in k.corrupt_copy:
            send(data[:-1] + bytes([data[-1] ^ 0x5A]), 0.0)
        if self.replies in k.bad_length:
            send(bytes([0xA5, data[1], 0x30, 0xF2]), 0.0)
        if data[0] == 0xA5 and self.replies in k.bad_sum:
            data = data[:-1] + bytes([data[-1] ^ 0xFF])
        at = k.reply_delay
        if k.bytewise:
            for i, b in enumerate(data):
                send(bytes([b]), at + i * k.write_gap)
        elif k.split:
            send(data[:1], at)
            send(data[1:], at + k.write_gap)
        else:
            send(data, at)

    # -- serial DFU

    def _dfu(self, frame: bytes, send) -> None:
        device, cmd, data = frame[1], frame[3], frame[4:-1]
        self._log(kind="dfu", raw=frame, device=device, command=cmd)
        if dfu_sum(frame[:-1]) != frame[-1] or self._silent(send):
            return
        if cmd == 0xF0:
            self._reply(dfu_frame(device, 0xF0, bytes([1, 2, 3, 4, 5, 6])), send)
        elif cmd == 0xF1:
            self.image_size = int.from_bytes(data[0:3], "big")
            self.image = bytearray(self.image_size)
            status = self.knobs.start_status if data[3:5] == DFU_PASSWORD else 1
            self._reply(dfu_frame(device, 0xF1, bytes([status])), send)
        elif cmd == 0xF2:
            offset = int.from_bytes(data[0:3], "big")
            chunk = data[3:]
            self.image[offset:offset + len(chunk)] = chunk
            self._reply(dfu_frame(device, 0xF2, (offset + len(chunk)).to_bytes(3, "big")), send)
        elif cmd == 0xF3:
            self.crc_ok = int.from_bytes(data[0:4], "big") == stm32_crc32(bytes(self.image))
            status = self.knobs.done_status
            if status is None:
                status = 0 if self.crc_ok else 1
            self._reply(dfu_frame(device, 0xF3, bytes([status])), send)
            if status == 0:
                self.restarted = True
        elif cmd == 0xF4:
            self.exit_values.append(data[0])
            self._reply(dfu_frame(device, 0xF4, bytes([0])), send)

    # -- protobuf OTA

    def _ota_reply(self, cmd, status, offset=None, send=None) -> None:
        pb = self.pb
        m = pb.UMtrToApp()
        m.ota_resp.cmd_code = cmd
        m.ota_resp.cmd_status = status
        if offset is not None:
            m.ota_resp.cmd_extra_info.next_offset_expected = offset
        self._reply(v0_frame(HOST, MOTOR_BOARD, m.SerializeToString()), send)
        if status == pb.OTA_CMD_STATUS_OK_FW_UPDATED:
            self.restarted = True

    def _ota(self, frame: bytes, send) -> None:
        pb = self.pb
        payload = frame[8:8 + int.from_bytes(frame[6:8], "big")]
        msg = pb.UAppToMtr()
        msg.ParseFromString(payload)
        req = msg.ota_operation_request
        self._log(kind="ota", raw=frame, device=frame[4], command=req.cmd_code, message=msg)
        if int.from_bytes(frame[-4:], "big") != stm32_crc32(frame[:-4]) or self._silent(send):
            return
        if req.cmd_code == pb.OTA_CMD_OTACMD_ENTER_OTA:
            self._ota_reply(req.cmd_code, pb.OTA_CMD_STATUS_OK_ENTER_OTA_PREP, send=send)
            if self.knobs.ota_done_at_prep is not None:
                self._ota_reply(self.knobs.ota_done_at_prep, pb.OTA_CMD_STATUS_OK_FW_UPDATED, send=send)
                return
            self._ota_reply(req.cmd_code, pb.OTA_CMD_STATUS_OK_OTA_STARTED, send=send)
        elif req.cmd_code == pb.OTA_CMD_OTACMD_SEND_FW_INFO:
            self.fw_info = (req.firmware_info.ota_version, req.firmware_info.image_size,
                            req.firmware_info.crc32)
            self.image_size = req.firmware_info.image_size
            self.image = bytearray(self.image_size)
            self._ota_reply(req.cmd_code, pb.OTA_CMD_STATUS_OK_FW_INFO, 0, send)
        elif req.cmd_code == pb.OTA_CMD_OTACMD_SEND_FW_DATA:
            d = req.firmware_data
            if self.knobs.ota_data_error is not None:
                self._ota_reply(req.cmd_code, self.knobs.ota_data_error, send=send)
                return
            self.image[d.offset:d.offset + len(d.data)] = d.data
            nxt = d.offset + len(d.data)
            if self.knobs.ota_in_queue and not self._in_queue_sent:
                self._in_queue_sent = True
                self._ota_reply(req.cmd_code, pb.OTA_CMD_STATUS_OK_FW_DATA_ACCEPTED, 0xFFFFFFFF, send)
            if nxt < self.image_size:
                self._ota_reply(req.cmd_code, pb.OTA_CMD_STATUS_OK_FW_DATA_ACCEPTED, nxt, send)
            elif self.knobs.ota_image_end:
                self._ota_reply(req.cmd_code, pb.OTA_CMD_STATUS_OK_FW_DATA_ACCEPTED, nxt, send)
            else:
                self._ota_reply(req.cmd_code, pb.OTA_CMD_STATUS_OK_FW_UPDATED, send=send)
