"""The simulated cap checked on its own: its frames against the bytes the
device documents, its codec against the protobuf package, and its server
against a plain asyncio client, switched off and on again and left running
at the end; its IMU stream as the module reads it."""
import asyncio
import socket
import subprocess
import sys

import pytest

from cap_fixtures import SIM_DIR, EMPTY_APP_TO_MCU, LEADOFF_PAIR, CapSim, cap_sim, frame, split_frames, wendle_pb
from cap_proc import run_cap


@pytest.fixture(scope="module")
def pb():
    return wendle_pb.load()


def test_frames_match_the_documented_bytes(pb):
    assert frame(b"", src=cap_sim.APP, dst=cap_sim.MCU) == EMPTY_APP_TO_MCU
    assert cap_sim.crc16(b"123456789") == 0x4B37
    first = pb.AppMain(msg_id=1)
    first.eeg.enable.SetInParent()
    second = pb.AppMain(msg_id=2)
    lo = second.eeg.lead_off
    lo.chip, lo.ac_freq, lo.current, lo.gain = 1, 3, 1, 1
    second.eeg.enable.value = True
    second.eeg.mode = pb.EEG_MODE_LEAD_OFF
    pair = b"".join(frame(m.SerializeToString(), src=cap_sim.APP, dst=cap_sim.MCU) for m in (first, second))
    assert pair == LEADOFF_PAIR and len(pair) == 52
    assert pair[17:19] == b"\x2F\xD3" and pair[-2:] == b"\xF2\x73"


def test_split_frames_resynchronises_and_flags_bad_crc():
    a, b = frame(b"\x08\x01"), frame(b"\x08\x02")
    bad = a[:-1] + bytes([a[-1] ^ 1])
    frames, rest = split_frames(b"xx" + a + b"VLM" + bad + b + b[:5])
    assert [(p, ok) for _, _, p, ok in frames] == [(b"\x08\x01", True), (b"\x08\x01", False), (b"\x08\x02", True)]
    assert rest == b[:5]


def test_pattern_blocks_decode_to_their_words():
    blk = cap_sim.pattern_block(12345)
    assert len(blk) == 108
    for chip in range(4):
        assert int.from_bytes(blk[chip * 27:chip * 27 + 3], "big") == cap_sim.STATUS_WORD
    words = []
    for w in range(36):
        if w % 9:
            raw = int.from_bytes(blk[3 * w:3 * w + 3], "big")
            words.append(raw - (1 << 24) if raw & 0x800000 else raw)
    assert words == [cap_sim.pattern_word(12345, c) for c in range(32)]
    assert any(w < 0 for w in words) and any(w > 0 for w in words)
    assert cap_sim.microvolts(1 << 23, 1) == pytest.approx(4.5e6)


def test_server_answers_and_streams_to_a_plain_client(pb):
    async def main():
        async with CapSim() as sim:
            reader, writer = await asyncio.open_connection("127.0.0.1", sim.port)
            await sim.connected.wait()
            req = pb.AppMain(msg_id=9)
            req.device_info_req.value = True
            writer.write(frame(req.SerializeToString(), src=cap_sim.APP, dst=cap_sim.MCU))
            await writer.drain()
            await sim.wait_requests(1)
            sim.write_mode = "bytes"
            sim.garbage = b"\x00\xff"
            await sim.send_eeg(range(8))
            data = b""
            while True:
                frames, _ = split_frames(data)
                if len(frames) >= 3:
                    break
                data += await asyncio.wait_for(reader.read(4096), 5)
            writer.close()
            return sim.requests, frames

    requests, frames = asyncio.run(main())
    assert requests[0].msg_id == 9 and requests[0].device_info_req.value
    info = pb.MainApp.FromString(frames[0][2])
    assert (info.msg_id, info.device_info.sn) == (9, "SN0001")
    eeg = pb.MainApp.FromString(frames[2][2]).eeg.data
    assert [eeg.sample_1.timestamp, eeg.sample_4.timestamp] == [4, 7]
    assert eeg.sample_2.data == cap_sim.pattern_block(5)


def test_paced_stream_runs_in_order_until_a_stop_request(pb):
    async def main():
        async with CapSim() as sim:
            sim.eeg_stream_blocks, sim.eeg_stream_rate = 100_000, 2000
            reader, writer = await asyncio.open_connection("127.0.0.1", sim.port)
            await sim.connected.wait()
            start = pb.AppMain(msg_id=1)
            start.eeg.enable.value, start.eeg.mode = True, pb.EEG_MODE_NORMAL
            writer.write(frame(start.SerializeToString(), src=cap_sim.APP, dst=cap_sim.MCU))
            await writer.drain()
            data, stamps = b"", []
            while len(stamps) < 200:
                data += await asyncio.wait_for(reader.read(65536), 5)
                frames, data = split_frames(data)
                for _src, _dst, payload, ok in frames:
                    assert ok
                    d = pb.MainApp.FromString(payload).eeg.data
                    stamps += [s.timestamp for s in (d.sample_1, d.sample_2, d.sample_3, d.sample_4)]
            stop = pb.AppMain(msg_id=2)
            stop.eeg.enable.SetInParent()  # present, false: what stop_eeg_stream writes
            writer.write(frame(stop.SerializeToString(), src=cap_sim.APP, dst=cap_sim.MCU))
            await writer.drain()
            await sim.wait_requests(2)
            await asyncio.sleep(0.1)
            sent = sim.frames_sent
            await asyncio.sleep(0.3)
            writer.close()
            return stamps, sent, sim.frames_sent

    stamps, sent, later = asyncio.run(main())
    assert stamps == list(range(len(stamps)))
    assert later == sent < 100_000 // 4


@pytest.mark.parametrize("reply", [None, "first", "second"])
def test_leadoff_request_gets_its_blocks_and_a_reply_only_when_asked(pb, reply):
    # As the cap's requests are described, a lead-off request is not answered:
    # the chip's blocks follow. A test may have either request of the pair answered first.
    async def main():
        async with CapSim() as sim:
            sim.leadoff_reply, sim.leadoff_blocks = reply, 8
            reader, writer = await asyncio.open_connection("127.0.0.1", sim.port)
            await sim.connected.wait()
            writer.write(LEADOFF_PAIR)
            await writer.drain()
            data, messages = b"", []
            while len([m for m in messages if m.eeg.HasField("data")]) < 2:
                data += await asyncio.wait_for(reader.read(65536), 5)
                frames, data = split_frames(data)
                messages += [pb.MainApp.FromString(p) for _s, _d, p, ok in frames if ok]
            writer.close()
            return messages

    messages = asyncio.run(main())
    replies = [m for m in messages if not m.eeg.HasField("data")]
    data = [m for m in messages if m.eeg.HasField("data")]
    assert [m.msg_id for m in replies] == {None: [], "first": [1], "second": [2]}[reply]
    assert messages[:len(replies)] == replies
    assert [m.eeg.data.lead_off_chip for m in data] == [1, 1]
    assert [m.eeg.data.sample_1.timestamp for m in data] == [0, 4]


@pytest.mark.parametrize("vectors", [("accel", "gyro", "mag"), ("accel", "mag")])
def test_imu_stream_reads_as_the_guide_lays_out_its_rows(vectors):
    # Started by start_imu_stream, stopped by stop_imu_stream; each row is
    # [timestamp, then x, y, z of each vector sent, in accel, gyro, mag order].
    r = run_cap(f"""
        sim.imu_stream_samples, sim.imu_stream_rate, sim.imu_vectors = 100_000, 100, {vectors!r}
        client, parser = await connect(sim)
        await client.set_imu_config(w.ImuSampleRate.SR_100Hz)
        await client.start_imu_stream()
        rows = []
        while len(rows) < 30:
            await asyncio.sleep(0.05)
            rows += w.get_imu_buffer(1000, True)
        await client.stop_imu_stream()
        await sim.wait_requests(3)
        await sync(sim)
        sent = sim.frames_sent
        await asyncio.sleep(0.3)
        return rows + w.get_imu_buffer(1000, True), sim.frames_sent - sent, RESP
    """)
    rows, sent_after_stop, replies = r
    expect = [[float(i)] + [cap_sim.imu_value(i, v, axis) for v in vectors for axis in range(3)]
              for i in range(len(rows))]
    assert rows == expect and len(rows) < 100_000
    assert sent_after_stop == 0
    assert any('"imu":{"config":{"freq":"IMU_SR_100Hz"' in text for _dev, text in replies), replies


def test_a_cap_switched_off_and_on_again_listens_at_its_port_and_serves_anew(pb):
    # A cap that goes away and comes back at the same address: the port given
    # to the constructor, then the one a restart keeps.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]

    async def ask(sim, msg_id):
        reader, writer = await asyncio.open_connection("127.0.0.1", sim.port)
        await sim.connected.wait()
        writer.write(frame(pb.AppMain(msg_id=msg_id, device_info_req={"value": True}).SerializeToString(),
                           src=cap_sim.APP, dst=cap_sim.MCU))
        data = b""
        while not split_frames(data)[0]:
            data += await asyncio.wait_for(reader.read(4096), 5)
        return reader, writer, pb.MainApp.FromString(split_frames(data)[0][0][2]).msg_id

    async def main():
        sim = await CapSim(port=port).start()
        try:
            first = sim.port
            reader, writer, one = await ask(sim, 1)
            await sim.stop()
            closed = await asyncio.wait_for(reader.read(4096), 5)  # the client sees the close
            writer.close()
            refused = None
            try:
                await asyncio.open_connection("127.0.0.1", port)
            except ConnectionRefusedError as e:
                refused = e
            await sim.start()
            waits_for_its_client = not sim.connected.is_set()
            _reader, writer, two = await ask(sim, 2)
            writer.close()
            return first, closed, refused, sim.port, waits_for_its_client, [one, two]
        finally:
            await sim.stop()

    first, closed, refused, again, waits, answered = asyncio.run(main())
    assert first == again == port
    assert closed == b"" and refused is not None
    assert waits and answered == [1, 2]


def test_a_cap_left_running_ends_quietly_with_its_loop():
    # A program that never stops its sim, with a client still connected:
    # asyncio.run cancels the connection's handler on the way out.
    out = subprocess.run([sys.executable, "-c", f"""
import asyncio, sys
sys.path.insert(0, {SIM_DIR!r})
from cap_sim import CapSim

async def main():
    sim = await CapSim().start()
    reader, writer = await asyncio.open_connection("127.0.0.1", sim.port)
    await sim.connected.wait()
    print("connected")

asyncio.run(main())
"""], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "connected\n", "")
