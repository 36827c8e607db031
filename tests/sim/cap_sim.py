"""Simulated EEG cap: an asyncio TCP server on 127.0.0.1 speaking the
cap's framed protobuf messages, built with its own CRC code and the Python
protobuf package (wendle_pb.py), never with the module under test.

Frames: "VLMR" 02 0B, payload length (little-endian), source, destination, 0,
payload, CRC-16/MODBUS low byte first. Modules: main board 0, BLE 1, app 2.

    sim = CapSim()                   # CapSim(port=8888): that port, not a free one
    await sim.start()                # sim.port
    ... WendleClient("127.0.0.1", sim.port) ...
    await sim.connected.wait()
    await sim.send_eeg(range(0, 8))  # two MainApp frames of four EegSample blocks
    sim.requests                     # every AppMain decoded, in order
    sim.received                     # every byte the client wrote
    await sim.stop()                 # a cap switched off: its client sees the close
    await sim.start()                # switched on again, at the same port

A sim left running when its event loop ends goes quietly with the loop.

Knobs (attributes, change any time): `write_mode` "whole" | "bytes" (every
byte its own write) | "coalesce" (frames of one send in one write);
`garbage` (bytes written before each frame); `bad_crc_every` (every n-th frame
gets a wrong CRC); `hang_up_after` (frames, then the connection closes);
`leadoff_blocks` (blocks streamed per lead-off request, four per message,
until a request with `enable` false); `leadoff_rate` (blocks per second of
that stream; 0 sends them at once); `leadoff_reply` (None: a lead-off request
gets no reply, as the cap's requests are described; "first" or "second": the
cap answers that request of the pair, before it streams);
`eeg_stream_blocks` (pattern blocks streamed on start_eeg_stream, until a
request that stops the EEG stream); `eeg_stream_rate` (blocks per second of
that stream, as a cap at that sampling rate sends them; 0 sends them at once);
`imu_stream_samples` (IMU samples streamed on start_imu_stream, one
ImuData per message, until a request that stops the IMU stream; 0, none, by
default); `imu_stream_rate` (samples per second of that stream; 0 sends them
at once); `imu_vectors` (which of "accel", "gyro", "mag" every sample
carries; all three by default; sample i's values are `imu_value(i, vector,
axis)`, its timestamp i); `leadoff_pattern(i, channel)` (raw word of
lead-off block i); `auto_reply`
(answers device-info and EEG and IMU configuration requests, and lead-off requests as
`leadoff_reply` says; without it, `answer_leadoff()` replies to the newest
lead-off request). Gaps, wraps and a config
change mid-stream are made by the timestamps and messages a test sends.
"""
from __future__ import annotations

import asyncio
import math
from typing import Callable, Iterable, List, Optional

import wendle_pb

MAGIC = b"VLMR\x02\x0b"
HEADER_LEN = 11
MCU, BLE, APP = 0, 1, 2
CHANNELS = 32
BLOCK_LEN = 108
STATUS_WORD = 0xC00000


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(payload: bytes, src: int = MCU, dst: int = APP, bad_crc: bool = False) -> bytes:
    body = MAGIC + len(payload).to_bytes(2, "little") + bytes([src, dst, 0]) + payload
    crc = crc16(body) ^ (0x5A5A if bad_crc else 0)
    return body + crc.to_bytes(2, "little")


def split_frames(data: bytes):
    """Complete frames at the start of `data`: ([(src, dst, payload, crc_ok)], rest)."""
    out = []
    i = 0
    while True:
        j = data.find(MAGIC, i)
        if j < 0:
            return out, data[max(i, len(data) - len(MAGIC) + 1):]
        if len(data) - j < HEADER_LEN:
            return out, data[j:]
        n = int.from_bytes(data[j + 6:j + 8], "little")
        end = j + HEADER_LEN + n + 2
        if len(data) < end:
            return out, data[j:]
        body = data[j:end - 2]
        ok = crc16(body) == int.from_bytes(data[end - 2:end], "little")
        out.append((data[j + 8], data[j + 9], bytes(data[j + HEADER_LEN:end - 2]), ok))
        i = end


# ---------------------------------------------------------------- sample blocks

def pattern_word(ts: int, channel: int) -> int:
    """The raw 24-bit signed word of `channel` in the EEG block with sequence
    number `ts`: distinct per channel and block, both signs, within range."""
    return ((ts * 7919 + channel * 104729) % 2_000_001) - 1_000_000


def block_from_words(words: List[int]) -> bytes:
    """108 bytes: four chips, each a status word then eight channels, 24-bit
    big-endian two's complement."""
    assert len(words) == CHANNELS
    out = bytearray()
    for chip in range(4):
        out += STATUS_WORD.to_bytes(3, "big")
        for w in words[chip * 8:chip * 8 + 8]:
            out += (w & 0xFFFFFF).to_bytes(3, "big")
    return bytes(out)


def pattern_block(ts: int) -> bytes:
    return block_from_words([pattern_word(ts, c) for c in range(CHANNELS)])


GAINS = {1: 1, 2: 2, 3: 4, 4: 6, 5: 8, 6: 12, 7: 24}


def microvolts(word: int, gain_code: int) -> float:
    """The decoding rule, written independently: word * (9 / G) * 2^-24 * 1e6."""
    return word * (9.0 / GAINS.get(gain_code, 6)) * 2.0 ** -24 * 1e6


def leadoff_sine(i: int, channel: int, fs: float = 250.0) -> int:
    """round(a sin(2 pi 31.25 i / fs)), the 31.25 Hz excitation as a cap at
    `fs` samples it, the amplitude a = 10000 - 250 channel its own on every
    channel, so a channel read in another's place shows."""
    return round((10000 - 250 * channel) * math.sin(2 * math.pi * 31.25 * i / fs))


IMU_VECTORS = ("accel", "gyro", "mag")


def imu_value(i: int, vector: str, axis: int) -> float:
    """Axis 0, 1 or 2 (x, y, z) of `vector` in IMU sample i: distinct per
    sample, vector and axis, both signs, exact in single precision."""
    v = (i % 1000) + 0.125 * (3 * IMU_VECTORS.index(vector) + axis + 1)
    return -v if axis == 1 else v


# ---------------------------------------------------------------- server

class CapSim:
    def __init__(self, model: str = "WCAP-32", sn: str = "SN0001", port: Optional[int] = None):
        self.pb = wendle_pb.load()
        self.model, self.sn = model, sn
        self.port = port  # None: a free one, which the first start takes and later starts keep
        self.received = bytearray()
        self.requests: list = []          # AppMain, in order
        self.bad_frames = 0               # frames from the client that failed
        self.connected = asyncio.Event()
        self.request_event = asyncio.Event()
        self.write_mode = "whole"
        self.garbage = b""
        self.bad_crc_every = 0
        self.hang_up_after: Optional[int] = None
        self.auto_reply = True
        self.leadoff_blocks = 252
        self.leadoff_rate = 0.0
        self.leadoff_reply: Optional[str] = None
        self.eeg_stream_blocks = 0
        self.eeg_stream_rate = 0.0
        self.imu_stream_samples = 0
        self.imu_stream_rate = 0.0
        self.imu_vectors = IMU_VECTORS
        self.imu_config = self.pb.ImuConfig()
        self.leadoff_pattern: Callable[[int, int], int] = leadoff_sine
        self.leadoff_streams: list = []   # (chip, first block index) per lead-off request answered
        self.eeg_config = self.pb.EegConfig()
        self.frames_sent = 0
        self._server = None
        self._writer: Optional[asyncio.StreamWriter] = None
        self._rx = b""
        self._tasks: set = set()
        self._eeg_stream: Optional[asyncio.Task] = None
        self._leadoff_stream: Optional[asyncio.Task] = None
        self._imu_stream: Optional[asyncio.Task] = None

    # -- life cycle
    async def start(self):
        self.connected.clear()  # set again by this start's first client
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.port or 0)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        for t in list(self._tasks):
            t.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self.hang_up()
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None

    async def hang_up(self):
        w, self._writer = self._writer, None
        if w is not None:
            w.close()
            try:
                await w.wait_closed()
            except (ConnectionError, OSError):
                pass

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exc):
        await self.stop()

    async def _serve(self, reader, writer):
        if self._writer is not None:  # one client at a time
            writer.close()
            return
        self._writer = writer
        self._rx = b""  # a frame the last client left unfinished is no part of this one's
        self.connected.set()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.received += data
                self._rx += data
                frames, self._rx = split_frames(self._rx)
                for src, dst, payload, ok in frames:
                    if not ok or src != APP or dst != MCU:
                        self.bad_frames += 1
                        continue
                    msg = self.pb.AppMain()
                    msg.ParseFromString(payload)
                    self.requests.append(msg)
                    self.request_event.set()
                    if self.auto_reply:
                        await self._answer(msg)
        except (ConnectionError, OSError):
            pass
        except asyncio.CancelledError:
            # The loop is ending with the sim still up: the connection goes
            # with it, and a cancelled handler would print a traceback.
            pass
        finally:
            if self._writer is writer:
                self._writer = None
            writer.close()

    async def wait_requests(self, n: int, timeout: float = 10.0):
        async def _wait():
            while len(self.requests) < n:
                self.request_event.clear()
                await self.request_event.wait()
        await asyncio.wait_for(_wait(), timeout)
        return self.requests

    # -- answers
    async def _answer(self, req):
        pb = self.pb
        if req.HasField("device_info_req"):
            m = pb.MainApp(msg_id=req.msg_id)
            m.device_info.model, m.device_info.sn = self.model, self.sn
            m.device_info.fw_version = "1.2.3"
            await self.send_message(m)
        if req.HasField("eeg"):
            e = req.eeg
            if e.HasField("config"):
                self.eeg_config.CopyFrom(e.config)
            if e.HasField("config") or (e.HasField("config_req") and e.config_req.value):
                m = pb.MainApp(msg_id=req.msg_id)
                m.eeg.config.CopyFrom(self.eeg_config)
                await self.send_message(m)
            if e.HasField("enable") and not e.enable.value:
                # The cap stops measuring: nothing of either stream follows.
                for t in (self._eeg_stream, self._leadoff_stream):
                    if t is not None:
                        t.cancel()
                if self.leadoff_reply == "first":  # a stop's too: the cap cannot tell them apart
                    await self.send_message(self.leadoff_reply_to(req))
            if e.mode == pb.EEG_MODE_NORMAL and e.enable.value and self.eeg_stream_blocks:
                self._eeg_stream = self._spawn(self._stream_eeg(self.eeg_stream_blocks, self.eeg_stream_rate))
            if e.HasField("lead_off") and e.mode == pb.EEG_MODE_LEAD_OFF and e.enable.value:
                # A reply comes first: every block after it is this request's.
                if self.leadoff_reply == "second":
                    await self.send_message(self.leadoff_reply_to(req))
                self._leadoff_stream = self._spawn(self._stream_leadoff(e.lead_off.chip))
        if req.HasField("imu"):
            await self._answer_imu(req)

    def _spawn(self, coro) -> asyncio.Task:
        t = asyncio.ensure_future(coro)
        self._tasks.add(t)
        t.add_done_callback(self._tasks.discard)
        return t

    async def _answer_imu(self, req):
        i = req.imu
        if i.HasField("config"):
            self.imu_config.CopyFrom(i.config)
        if i.HasField("config") or (i.HasField("config_req") and i.config_req.value):
            m = self.pb.MainApp(msg_id=req.msg_id)
            m.imu.config.CopyFrom(self.imu_config)
            await self.send_message(m)
        if i.HasField("enable"):
            if self._imu_stream is not None:
                self._imu_stream.cancel()
                self._imu_stream = None
            if i.enable.value and self.imu_stream_samples:
                self._imu_stream = self._spawn(
                    self._paced(self.imu_stream_samples, self.imu_stream_rate, self.send_imu, per_message=1))

    def imu_message(self, i: int):
        """A MainApp carrying IMU sample i: timestamp i and `imu_vectors`."""
        m = self.pb.MainApp()
        d = m.imu.data
        d.timestamp = i
        for name in self.imu_vectors:
            v = getattr(d, name)
            v.cord_x, v.cord_y, v.cord_z = (imu_value(i, name, axis) for axis in range(3))
        return m

    async def send_imu(self, indices):
        """IMU samples `indices`, one message each."""
        await self.send_frames([frame(self.imu_message(i).SerializeToString()) for i in indices])

    def leadoff_reply_to(self, req):
        """The reply to a lead-off request: its id, the lead-off settings and mode."""
        m = self.pb.MainApp(msg_id=req.msg_id)
        if req.eeg.HasField("lead_off"):
            m.eeg.lead_off.CopyFrom(req.eeg.lead_off)
        m.eeg.mode = self.pb.EEG_MODE_LEAD_OFF
        return m

    async def answer_leadoff(self):
        """Replies to the newest lead-off request (for tests that stream by hand)."""
        req = [r for r in self.requests if r.HasField("eeg") and r.eeg.HasField("lead_off")][-1]
        await self.send_message(self.leadoff_reply_to(req))

    @staticmethod
    async def _paced(blocks: int, rate: float, send_range, per_message: int = 4):
        """Blocks 0 .. blocks - 1 through `send_range(range)`, `per_message`
        to a message; at `rate` blocks per second, each sent once its time has
        come (a late tick sends every block then due), or all at once for a
        rate of 0."""
        if not rate:
            await send_range(range(blocks))
            return
        loop = asyncio.get_running_loop()
        began, sent = loop.time(), 0
        while sent < blocks:
            due = min(blocks, int((loop.time() - began) * rate))
            due -= (due - sent) % per_message if due < blocks else 0  # whole messages
            if due > sent:
                await send_range(range(sent, due))
                sent = due
            await asyncio.sleep(0.005)

    async def _stream_eeg(self, blocks: int, rate: float):
        """Pattern blocks 0 .. blocks - 1 at `rate` (see _paced)."""
        await self._paced(blocks, rate, self.send_eeg)

    async def _stream_leadoff(self, chip: int):
        self.leadoff_streams.append(chip)
        await self._paced(self.leadoff_blocks, self.leadoff_rate, lambda r: self.send_leadoff(chip, r))

    def leadoff_block(self, chip: int, i: int) -> bytes:
        """Block i of a lead-off stream: the pattern on the chip's eight channels."""
        words = [0] * CHANNELS
        for j in range(8):
            words[(chip - 1) * 8 + j] = self.leadoff_pattern(i, (chip - 1) * 8 + j)
        return block_from_words(words)

    async def send_leadoff(self, chip: int, indices, lead_off_chip: Optional[int] = None):
        """Lead-off blocks `indices` (timestamps = indices), four per message."""
        idx = list(indices)
        for k in range(0, len(idx), 4):
            await self.send_blocks([(i, self.leadoff_block(chip, i)) for i in idx[k:k + 4]],
                                   lead_off_chip=chip if lead_off_chip is None else lead_off_chip)
            # A write that the socket takes at once does not give the loop up:
            # a long stream would hold the scenario sharing it (and its
            # requests to this cap) until it ends.
            await asyncio.sleep(0)

    # -- sending
    def eeg_message(self, blocks, lead_off_chip: int = 0):
        """A MainApp of up to four (timestamp, bytes) blocks; None skips a slot."""
        m = self.pb.MainApp()
        d = m.eeg.data
        for slot, blk in zip((d.sample_1, d.sample_2, d.sample_3, d.sample_4), blocks):
            if blk is None:
                continue
            slot.timestamp, slot.data = blk
        d.lead_off_chip = lead_off_chip
        return m

    async def send_blocks(self, blocks, lead_off_chip: int = 0):
        await self.send_message(self.eeg_message(blocks, lead_off_chip))

    async def send_eeg(self, timestamps: Iterable[int]):
        """Pattern blocks for `timestamps`, four per MainApp."""
        ts = list(timestamps)
        frames = [frame(self.eeg_message([(t, pattern_block(t)) for t in ts[k:k + 4]]).SerializeToString())
                  for k in range(0, len(ts), 4)]
        await self.send_frames(frames)

    async def send_message(self, msg, src: int = MCU):
        await self.send_frames([frame(msg.SerializeToString(), src=src)])

    async def send_frames(self, frames: List[bytes]):
        out = []
        for f in frames:
            self.frames_sent += 1
            if self.bad_crc_every and self.frames_sent % self.bad_crc_every == 0:
                f = f[:-2] + bytes([f[-2] ^ 0xFF, f[-1]])
            out.append(self.garbage + f)
        await self.send_raw(b"".join(out) if self.write_mode == "coalesce" else out)
        if self.hang_up_after is not None and self.frames_sent >= self.hang_up_after:
            await self.hang_up()

    async def send_raw(self, chunks):
        w = self._writer
        if w is None:
            raise ConnectionError("no client connected")
        if isinstance(chunks, (bytes, bytearray)):
            chunks = [chunks]
        for c in chunks:
            if self.write_mode == "bytes":
                for k in range(len(c)):
                    w.write(c[k:k + 1])
                    await w.drain()
            else:
                w.write(c)
                await w.drain()
