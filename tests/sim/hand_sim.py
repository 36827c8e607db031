"""Simulated hands: a Modbus RTU slave on the master side of a pseudo-terminal.

The link under test opens ``sim.path`` (the pty's slave side, kept open here in
raw mode so the pty never hangs up). One simulator answers for several slave
ids, each with its own register banks preloaded from the V1 or V2 register map.
Every request is logged; fault rules change the answer to chosen requests.
A register written reads back what was written (but the action-sequence
registers, which keep their own protocol), and a V2 hand keeps a finger's
limit, written as a (finger index, value) pair, in that finger's place of the
limit's read block, as a hand does; nothing moves: no command changes the
positions, speeds, currents and states the hand reports (2000 to 2023).
``fw_types`` puts hands of both generations on one line:
``HandSim(slave_ids=(1, 2, 3), fw_type="V2Standard", fw_types={1: "V1Standard"})``.
After echoing the write of 1 to EnterOta (900) the line answers firmware-upgrade
frames only (hand_upgrade_sim: serial DFU or protobuf OTA, with its knobs),
until the upgrade completes: the hand then restarts into its new firmware and
the line answers Modbus RTU again, for every slave id; ``sim.upgrade`` keeps
the finished upgrade's record until the next write to EnterOta.

    with HandSim(slave_ids=(1, 2), fw_type="V2Standard") as sim:
        sim.add_fault(Fault("no_reply", slave=2, address=2000, occurrences={1}))
        ... open sim.path at 115200 baud ...
        sim.requests  # RequestRecord list
"""
from __future__ import annotations

import heapq
import os
import select
import threading
import time
import tty
from dataclasses import dataclass, field
from typing import Iterable, Optional

from hand_upgrade_sim import UpgradeHand, UpgradeKnobs

__all__ = ["HandSim", "Fault", "RequestRecord", "crc16", "with_crc", "V1_MAP", "V2_MAP"]

# ---------------------------------------------------------------- CRC-16/MODBUS


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body: bytes) -> bytes:
    return bytes(body) + crc16(body).to_bytes(2, "little")


# ---------------------------------------------------------------- register maps
# (name, address, words, bank) with bank "holding", "input" or "none" (write-only
# commands count as holding: they answer function 06/16).

V2_MAP = [
    ("EnterOta", 900, 1, "holding"), ("SkuType", 901, 1, "holding"),
    ("ResetGesture", 902, 1, "holding"), ("ResetSettings", 903, 1, "holding"),
    ("SetFactoryKey", 910, 10, "holding"), ("SetSn", 920, 10, "holding"),
    ("ThumbFlexCurrent", 930, 1, "holding"), ("ThumbAuxCurrent", 931, 1, "holding"),
    ("IndexCurrent", 932, 1, "holding"), ("MiddleCurrent", 933, 1, "holding"),
    ("RingCurrent", 934, 1, "holding"), ("PinkyCurrent", 935, 1, "holding"),
    ("ThumbAuxLockCurrent", 936, 1, "holding"), ("UnitMode", 937, 1, "holding"),
    ("FingerMinPosition", 938, 2, "holding"), ("FingerMaxPosition", 940, 2, "holding"),
    ("FingerMaxSpeed", 942, 2, "holding"), ("FingerMaxCurrent", 944, 2, "holding"),
    ("FingerMinPositionRead", 946, 6, "holding"), ("FingerMaxPositionRead", 952, 6, "holding"),
    ("FingerMaxSpeedRead", 958, 6, "holding"), ("FingerMaxCurrentRead", 964, 6, "holding"),
    ("SlaveId", 1000, 1, "holding"), ("Baudrate", 1001, 1, "holding"),
    ("BaudrateCAN", 1002, 1, "holding"), ("SetReboot", 1009, 1, "holding"),
    ("PositionAndTime", 1010, 12, "holding"), ("PositionAndSpeed", 1022, 12, "holding"),
    ("Speed", 1034, 6, "holding"), ("Current", 1040, 6, "holding"), ("Pwm", 1046, 6, "holding"),
    ("PositionAndTimeSingle", 1052, 3, "holding"), ("PositionAndSpeedSingle", 1055, 3, "holding"),
    ("SpeedSingle", 1058, 2, "holding"), ("CurrentSingle", 1060, 2, "holding"),
    ("PwmSingle", 1062, 2, "holding"), ("Led", 1064, 1, "holding"), ("Turbo", 1065, 1, "holding"),
    ("TurboInterval", 1066, 1, "holding"), ("AutoCalibration", 1068, 1, "holding"),
    ("ManualCalibration", 1069, 1, "holding"), ("PositionByPercent", 1070, 6, "holding"),
    # The turbo duration: the word after TurboInterval, with no name of its own.
    ("TurboDurationWord", 1067, 1, "holding"),
    ("ActionCmd", 1098, 1, "holding"), ("ActionNum", 1099, 1, "holding"),
    ("ActionData", 1100, 20, "holding"),
    ("GetNowPosition", 2000, 6, "input"), ("GetNowSpeed", 2006, 6, "input"),
    ("GetNowCurrent", 2012, 6, "input"), ("GetMotorState", 2018, 6, "input"),
    ("GetButtonStatus", 2025, 1, "input"), ("GetFwVersion", 3000, 10, "input"),
    ("GetSn", 3010, 10, "input"),
]

V1_MAP = [
    ("EnterOta", 900, 1, "holding"), ("SkuType", 901, 1, "holding"),
    ("SetFactoryKey", 910, 10, "holding"), ("SetSn", 920, 10, "holding"),
    ("StallDuration", 936, 6, "holding"), ("PwmSmall", 942, 6, "holding"),
    ("PwmNormal", 948, 6, "holding"), ("PwmFull", 954, 6, "holding"),
    ("StallCurrentSmall", 960, 6, "holding"), ("StallCurrentNormal", 966, 6, "holding"),
    ("StallCurrentFull", 972, 6, "holding"), ("SlaveId", 1000, 1, "holding"),
    ("Baudrate", 1001, 1, "holding"), ("Force", 1002, 1, "holding"),
    ("SetReboot", 1009, 1, "holding"), ("Position", 1010, 6, "holding"),
    ("Speed", 1016, 6, "holding"), ("Led", 1022, 1, "holding"), ("Current", 1023, 1, "holding"),
    ("Turbo", 1030, 1, "holding"), ("TurboInterval", 1031, 1, "holding"),
    ("TurboDuration", 1032, 1, "holding"), ("AutoCalibration", 1033, 1, "holding"),
    ("ManualCalibration", 1034, 1, "holding"), ("ActionCmd", 1098, 1, "holding"),
    ("ActionNum", 1099, 1, "holding"), ("ActionData", 1100, 20, "holding"),
    ("GetNowPosition", 2000, 6, "input"), ("GetNowSpeed", 2006, 6, "input"),
    ("GetNowCurrent", 2012, 6, "input"), ("GetMotorState", 2018, 6, "input"),
    ("GetVoltage", 2024, 1, "input"), ("GetButtonStatus", 2025, 1, "input"),
    ("GetFwVersion", 3000, 10, "input"), ("GetSn", 3010, 10, "input"),
]

# V1Touch only: status block (read as 69 registers from 4000), commands,
# enables, firmware versions and the raw-data block (94 registers from 4300).
V1_TOUCH_MAP = [
    ("TouchStatus", 4000, 69, "input"),
    ("TouchReset", 4100, 5, "holding"), ("TouchCalibration", 4105, 5, "holding"),
    ("TouchEnabled", 4110, 5, "holding"),
    ("GetTouchFwVersion", 4200, 50, "input"),
    ("GetTouchRawData", 4300, 94, "input"),
]


def text_registers(text: str, width: int = 10) -> list[int]:
    raw = text.encode("latin-1")
    if len(raw) % 2:
        raw += b"\0"
    regs = [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]
    return (regs + [0] * width)[:max(width, len(regs))]


class Bank:
    """The registers of one simulated hand."""

    def __init__(self, slave: int, fw_type: str):
        self.holding: dict[int, int] = {}
        self.input: dict[int, int] = {}
        layout = {"V2Standard": V2_MAP, "V1Standard": V1_MAP,
                  "V1Touch": V1_MAP + V1_TOUCH_MAP}.get(fw_type)
        if layout is None:
            raise ValueError(f"no register map for firmware type {fw_type}")
        self.fw_type = fw_type
        for _name, addr, words, kind in layout:
            target = self.holding if kind == "holding" else self.input
            for a in range(addr, addr + words):
                target[a] = 0
        self.addresses = {name: addr for name, addr, _w, _k in layout}
        h, i = self.holding, self.input
        h[901] = 1                       # SkuType MediumRight
        h[1000] = slave                  # SlaveId
        h[1001] = 0                      # Baud115200
        h[1002 if fw_type != "V2Standard" else 937] = 2 if fw_type != "V2Standard" else 0
        for f in range(6):
            i[2000 + f] = 100 * (f + 1)  # positions
            i[2006 + f] = f              # speeds
            i[2012 + f] = 10 * (f + 1)   # currents
        self.set_input(3000, text_registers("1.0.7-sim"))
        self.set_input(3010, text_registers(f"SIMHAND{slave:04d}"))
        if fw_type == "V1Touch":
            for f in range(5):
                self.set_input(4200 + 10 * f, text_registers(f"T{f}.2"))

        # Action sequences stored under their id (rows of 20 words), the
        # transfer or read-back in progress, and the ids run, in order.
        self.actions: dict[int, list[list[int]]] = {}
        self.ran: list[int] = []
        self.action_num_high = 0  # high byte shown in ActionNum on a read-back
        self._transfer: Optional[tuple[int, list[list[int]]]] = None
        self._readback: Optional[list[list[int]]] = None
        if fw_type == "V1Touch":
            self.set_holding(4110, [1] * 5)  # all five touch sensors enabled

    # -- action-sequence protocol on 1098 (command), 1099 (count), 1100 (row)

    def on_action_cmd(self, word: int) -> None:
        cmd, ident = word >> 8, word & 0xFF
        if cmd == 1:    # SetStart
            self._transfer = (ident, [])
        elif cmd == 2:  # SetFinish: the rows received become the stored sequence
            if self._transfer is not None and self._transfer[0] == ident:
                self.actions[ident] = self._transfer[1]
            self._transfer = None
        elif cmd == 3:  # ReadStart: the count, then the rows one read at a time
            self._readback = list(self.actions.get(ident, []))
            self.holding[1099] = (self.action_num_high << 8) | (len(self._readback) & 0xFF)
        elif cmd == 4:  # ReadFinish
            self._readback = None
        elif cmd == 6:  # Run
            self.ran.append(ident)

    def on_action_row_written(self, values: list[int]) -> None:
        if self._transfer is not None:
            self._transfer[1].append(list(values))

    def before_action_row_read(self) -> None:
        if self._readback:
            self.set_holding(1100, self._readback.pop(0))

    # -- a finger's limit: the pair (finger index, value) on V2, kept in the
    # finger's place of the read block of six

    LIMITS = {"FingerMinPosition": "FingerMinPositionRead", "FingerMaxPosition": "FingerMaxPositionRead",
              "FingerMaxSpeed": "FingerMaxSpeedRead", "FingerMaxCurrent": "FingerMaxCurrentRead"}

    def on_pair_written(self, address: int, values: list[int]) -> None:
        for pair, block in self.LIMITS.items():
            if self.addresses.get(pair) == address and len(values) == 2 and values[0] < 6:
                self.holding[self.addresses[block] + values[0]] = values[1]

    def set_input(self, address: int, values: Iterable[int]) -> None:
        for k, v in enumerate(values):
            self.input[address + k] = v & 0xFFFF

    def set_holding(self, address: int, values: Iterable[int]) -> None:
        for k, v in enumerate(values):
            self.holding[address + k] = v & 0xFFFF


# ---------------------------------------------------------------- requests and faults


@dataclass
class RequestRecord:
    time: float
    slave: int
    function: int
    address: int
    count: int
    values: list[int]
    raw: bytes
    crc_ok: bool = True


@dataclass
class Fault:
    """Changes the answer to matching requests.

    kind: "no_reply", "exception" (code), "delay" (seconds, then the normal
    reply), "short" (a well-formed reply with `registers` fewer registers),
    "bad_crc", "garbage" (bytes sent before the reply), "late_duplicate" (the
    normal reply, then the same reply again after `seconds`).
    Matches by slave, function, address (None: any) and by the occurrence
    number among matching requests (1-based; None: every one).
    """

    kind: str
    slave: Optional[int] = None
    function: Optional[int] = None
    address: Optional[int] = None
    occurrences: Optional[set[int]] = None
    code: int = 0x04
    seconds: float = 0.0
    registers: int = 1
    garbage: bytes = b"\xff\x00"
    seen: int = field(default=0, compare=False)

    def matches(self, req: RequestRecord) -> bool:
        if self.slave is not None and req.slave != self.slave:
            return False
        if self.function is not None and req.function != self.function:
            return False
        if self.address is not None and req.address != self.address:
            return False
        self.seen += 1
        return self.occurrences is None or self.seen in self.occurrences


ILLEGAL_FUNCTION, ILLEGAL_DATA_ADDRESS, ILLEGAL_DATA_VALUE = 1, 2, 3
ENTER_OTA = 900


class HandSim:
    def __init__(self, slave_ids: Iterable[int] = (1,), fw_type: str = "V1Touch",
                 start: bool = True, upgrade_knobs: Optional[UpgradeKnobs] = None,
                 fw_types: Optional[dict[int, str]] = None):
        # fw_types: the firmware of some slave ids, each other one's fw_type
        # (hands of both generations on one line).
        self.fw_type = fw_type
        # Set once the hand echoed the write of 1 to EnterOta: from then on it
        # answers upgrade frames only (hand_upgrade_sim), until that upgrade
        # completes and the hand restarts. None leaves the upgrade mode at once.
        self.upgrade: Optional[UpgradeHand] = None
        self.upgrade_knobs = upgrade_knobs
        self.banks = {s: Bank(s, (fw_types or {}).get(s, fw_type)) for s in slave_ids}
        self.requests: list[RequestRecord] = []
        self.replies: list[bytes] = []  # every frame sent, garbage included
        self.faults: list[Fault] = []
        self._lock = threading.Lock()
        self._master, self._slave = os.openpty()
        tty.setraw(self._slave)
        tty.setraw(self._master)
        self.path = os.ttyname(self._slave)
        self._stop_r, self._stop_w = os.pipe()
        self._closed = False
        self._thread: Optional[threading.Thread] = None
        self._outbox: list[tuple[float, int, bytes]] = []
        self._seq = 0
        if start:
            self.start()

    # -- control

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="hand-sim", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Stops the loop and closes the pty (the line hangs up). Idempotent:
        each descriptor is closed once, never a later owner of its number."""
        if self._thread is not None:
            os.write(self._stop_w, b"x")
            self._thread.join(5)
            self._thread = None
        if self._closed:
            return
        self._closed = True
        for fd in (self._master, self._slave, self._stop_r, self._stop_w):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self) -> "HandSim":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def add_fault(self, fault: Fault) -> Fault:
        with self._lock:
            self.faults.append(fault)
        return fault

    def clear_faults(self) -> None:
        with self._lock:
            self.faults.clear()

    def request_log(self) -> list[RequestRecord]:
        with self._lock:
            return list(self.requests)

    def wait_for_requests(self, n: int, timeout: float = 5.0) -> list[RequestRecord]:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            log = self.request_log()
            if len(log) >= n:
                return log
            time.sleep(0.005)
        return self.request_log()

    # -- the slave loop

    def _run(self) -> None:
        buf = bytearray()
        while True:
            now = time.monotonic()
            timeout = None
            if self._outbox:
                timeout = max(0.0, self._outbox[0][0] - now)
            ready, _, _ = select.select([self._master, self._stop_r], [], [], timeout)
            if self._stop_r in ready:
                return
            self._flush_outbox()
            if self._master in ready:
                try:
                    chunk = os.read(self._master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    time.sleep(0.005)  # link closed: the pty reports EIO until reopened
                    continue
                buf += chunk
                self._take_frames(buf)

    def _flush_outbox(self) -> None:
        now = time.monotonic()
        while self._outbox and self._outbox[0][0] <= now:
            _, _, data = heapq.heappop(self._outbox)
            os.write(self._master, data)
            with self._lock:
                self.replies.append(data)

    def _send(self, data: bytes, delay: float = 0.0) -> None:
        # Sends keep their order: a reply never overtakes an earlier one.
        at = time.monotonic() + delay
        if self._outbox:
            at = max(at, max(t for t, _, _ in self._outbox))
        self._seq += 1
        heapq.heappush(self._outbox, (at, self._seq, data))
        self._flush_outbox()

    @staticmethod
    def _frame_length(buf: bytes) -> int:
        if len(buf) < 2:
            return 0
        if buf[1] == 0x10:
            return 9 + buf[6] if len(buf) >= 7 else 0
        return 8

    @property
    def upgrading(self) -> bool:
        """The line answers upgrade frames only."""
        up = self.upgrade
        return up is not None and not up.restarted

    def _take_frames(self, buf: bytearray) -> None:
        while True:
            if self.upgrading:
                self.upgrade.take(buf, self._send)
                if not self.upgrading:
                    buf.clear()  # what came while the hand restarted is lost
                return
            n = self._frame_length(buf)
            if n == 0 or len(buf) < n:
                return
            frame = bytes(buf[:n])
            del buf[:n]
            self._handle(frame)

    def _handle(self, frame: bytes) -> None:
        slave, fc = frame[0], frame[1]
        address = int.from_bytes(frame[2:4], "big")
        second = int.from_bytes(frame[4:6], "big")
        values: list[int] = []
        count = second
        if fc == 0x06:
            values, count = [second], 1
        elif fc == 0x10:
            values = [int.from_bytes(frame[7 + 2 * k:9 + 2 * k], "big") for k in range(frame[6] // 2)]
        crc_ok = crc16(frame[:-2]).to_bytes(2, "little") == frame[-2:]
        rec = RequestRecord(time.monotonic(), slave, fc, address, count, values, frame, crc_ok)
        with self._lock:
            self.requests.append(rec)
            fault = next((f for f in self.faults if f.matches(rec)), None)
        bank = self.banks.get(slave)
        if not crc_ok or bank is None:
            return  # a real slave stays silent
        reply = self._answer(bank, rec)
        if fault is None:
            # Upgrade mode is on before the echo leaves: whoever saw the echo sees the mode.
            if fc == 0x06 and address == ENTER_OTA and values == [1]:
                self.upgrade = UpgradeHand(self.upgrade_knobs, rate_fd=self._slave)
            self._send(reply)
            return
        kind = fault.kind
        if kind == "no_reply":
            return
        if kind == "exception":
            self._send(with_crc(bytes([slave, fc | 0x80, fault.code])))
        elif kind == "delay":
            self._send(reply, fault.seconds)
        elif kind == "short":
            if fc in (0x03, 0x04):
                keep = max(0, count - fault.registers)
                body = reply[3:3 + 2 * keep]
                self._send(with_crc(bytes([slave, fc, len(body)]) + body))
            else:
                self._send(with_crc(reply[:4]))
        elif kind == "bad_crc":
            self._send(reply[:-2] + bytes([reply[-2] ^ 0xFF, reply[-1]]))
        elif kind == "garbage":
            self._send(fault.garbage + reply)
        elif kind == "late_duplicate":
            self._send(reply)
            self._send(reply, fault.seconds)
        else:
            raise ValueError(f"unknown fault kind {kind}")

    def _answer(self, bank: Bank, rec: RequestRecord) -> bytes:
        slave, fc, addr = rec.slave, rec.function, rec.address

        def exc(code: int) -> bytes:
            return with_crc(bytes([slave, fc | 0x80, code]))

        if fc in (0x03, 0x04):
            if not 1 <= rec.count <= 125:
                return exc(ILLEGAL_DATA_VALUE)
            table = bank.holding if fc == 0x03 else bank.input
            if fc == 0x03 and addr == 1100 and 1100 in bank.holding:
                bank.before_action_row_read()
            span = range(addr, addr + rec.count)
            if any(a not in table for a in span):
                return exc(ILLEGAL_DATA_ADDRESS)
            body = b"".join(table[a].to_bytes(2, "big") for a in span)
            return with_crc(bytes([slave, fc, len(body)]) + body)
        if fc == 0x06:
            if addr not in bank.holding:
                return exc(ILLEGAL_DATA_ADDRESS)
            bank.holding[addr] = rec.values[0]
            if addr == 1098:
                bank.on_action_cmd(rec.values[0])
            return with_crc(rec.raw[:6])
        if fc == 0x10:
            if not 1 <= rec.count <= 123 or len(rec.values) != rec.count:
                return exc(ILLEGAL_DATA_VALUE)
            if any(a not in bank.holding for a in range(addr, addr + rec.count)):
                return exc(ILLEGAL_DATA_ADDRESS)
            bank.set_holding(addr, rec.values)
            if addr == 1100:
                bank.on_action_row_written(rec.values)
            bank.on_pair_written(addr, rec.values)
            return with_crc(rec.raw[:6])
        return exc(ILLEGAL_FUNCTION)


def hand_sim_fixture(request=None, slave_ids=(1,), fw_type="V1Touch"):
    """Generator for a pytest fixture: yields a running HandSim, stops it after."""
    sim = HandSim(slave_ids=slave_ids, fw_type=fw_type)
    try:
        yield sim
    finally:
        sim.stop()
