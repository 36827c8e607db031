"""MessageParser from Python: binding, feeding, the message dispatch started
by start_message_stream, and MessageStream through the test probe. Frames
come from parser_frames (own CRCs, Python protobuf package)."""
import asyncio
import json
import logging
import os

import pytest

import ra_duvuvi_zaz as rdz
from parser_frames import cap_frame, hand_frame, kit_frame, pb2
from probes import probe_dir
from subproc import run_python

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------- binding


@pytest.mark.parametrize("make, error", [
    (lambda: rdz.MessageParser(1, rdz.MsgType.Pasko), "device_id"),
    (lambda: rdz.MessageParser("d", 3), "msg_type"),
    (lambda: rdz.MessageParser("d", "Pasko"), "msg_type"),
    (lambda: rdz.MessageParser("d", rdz.MsgType.Pasko).receive_data(bytearray(b"\x01")), "data"),
    (lambda: rdz.MessageParser("d", rdz.MsgType.Pasko).receive_data("text"), "data"),
    (lambda: rdz.MessageParser("d", rdz.MsgType.Pasko).receive_data(), "data"),
])
def test_binding_errors_name_the_argument(make, error):
    with pytest.raises(TypeError, match=error):
        make()


def test_any_family_constructs_and_empty_chunk_is_logged(caplog):
    assert rdz.MessageParser("q", rdz.MsgType.Quendar) is not None
    parser = rdz.MessageParser("d", rdz.MsgType.Pasko)
    with caplog.at_level(logging.DEBUG, logger="ra_duvuvi_zaz"):
        caplog.clear()
        assert parser.receive_data(b"") is None
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ra_duvuvi_zaz.proto.msg_parser", "ERROR", "Data should not be empty")]


@pytest.mark.parametrize("code", [4, 9])
def test_hand_message_without_json_form_is_dropped_with_its_line(caplog, code):
    # The firmware upgrade's own parser keeps such a message; a Python parser does not.
    m = pb2()["orvex"].UMtrToApp()
    m.ota_resp.cmd_code = code
    m.ota_resp.cmd_status = 6
    parser = rdz.MessageParser("d", rdz.MsgType.Orvex)
    with caplog.at_level(logging.DEBUG, logger="ra_duvuvi_zaz"):
        caplog.clear()
        parser.receive_data(hand_frame(m))
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.levelname == "ERROR"] == [
        ("ERROR", f'Failed to parse message, error: JsonError(Error("Invalid variant {code}", line: 0, column: 0))')]


def test_start_message_stream_needs_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        rdz.MessageParser("d", rdz.MsgType.Pasko).start_message_stream()


def test_no_constructor_for_message_stream():
    with pytest.raises(TypeError, match="No constructor defined for MessageStream"):
        rdz.MessageStream()


# ---------------------------------------------------------------- dispatch (process-wide callback)

PRELUDE = f"""
import asyncio, json, logging, re, sys, time
sys.path.insert(0, {HERE!r})
from parser_frames import cap_frame, hand_frame, kit_frame, pb2
LOG = []
class _Collect(logging.Handler):
    def emit(self, r):
        LOG.append((r.name, r.levelname, r.getMessage()))
_root = logging.getLogger('ra_duvuvi_zaz')
_root.addHandler(_Collect())
_root.setLevel(logging.DEBUG)
import ra_duvuvi_zaz as rdz
P = pb2()
CALLS = []
rdz.set_msg_resp_callback(lambda device_id, text: CALLS.append((device_id, text)))

def logs(name, level=None):
    return [m for n, lv, m in LOG if n == name and (level is None or lv == level)]

async def until(predicate, what, timeout=10.0):
    end = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < end, 'timed out waiting for ' + what
        await asyncio.sleep(0.005)

async def marker(parser, n):
    # Messages are handled in order: once the marker arrived, so did the rest.
    parser.receive_data(kit_frame(P['pasko'].DongleApp(msg_id=n)))
    await until(lambda: any('"msgId":%d' % n in t for _, t in CALLS), 'marker')
"""


def run_dispatch(code):
    return run_python(code, prelude=PRELUDE)


def test_kit_message_reaches_the_callback_after_its_line():
    run_dispatch("""
    async def main():
        parser = rdz.MessageParser('kit-9', rdz.MsgType.Pasko)
        assert await parser.start_message_stream() is None
        parser.receive_data(kit_frame(P['pasko'].DongleApp(msg_id=3, error=1)))
        await until(lambda: CALLS, 'callback')
        await asyncio.sleep(0.05)
        assert CALLS == [('kit-9', '{"Dongle2App":{"msgId":3,"error":"SUCCESS"}}')], CALLS
        lines = logs('ra_duvuvi_zaz.pasko.data', 'INFO')
        assert len(lines) == 1 and lines[0].startswith('Received message: Dongle2App(DongleApp { '), lines
    asyncio.run(main())
    """)


def test_hand_message_is_only_logged_with_the_device_id():
    run_dispatch("""
    async def main():
        parser = rdz.MessageParser('hand "7"', rdz.MsgType.Orvex)
        await parser.start_message_stream()
        parser.receive_data(hand_frame(P['orvex'].UMtrToApp(ota_resp=P['orvex'].MtrOtaResp(cmd_code=1))))
        name = 'ra_duvuvi_zaz.proto.enums'
        await until(lambda: logs(name), 'line')
        await asyncio.sleep(0.05)
        line, = logs(name, 'INFO')
        want = 'Received message, device_id: "hand \\\\"7\\\\"", message: Orvex(Mtr2App(UMtrToApp { '
        assert line.startswith(want), line
        assert CALLS == []
        assert logs('ra_duvuvi_zaz.proto.msg_parser', 'DEBUG')[-1] == (
            'Decoded message: {"Orvex":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}}}}')
    asyncio.run(main())
    """)


def test_cap_message_reaches_the_callback_once_however_often_the_stream_started():
    run_dispatch("""
    async def main():
        parser = rdz.MessageParser('cap', rdz.MsgType.Wendle)
        await parser.start_message_stream()
        await parser.start_message_stream()
        await asyncio.gather(parser.start_message_stream(), parser.start_message_stream())
        parser.receive_data(cap_frame(P['wendle'].BleApp(msg_id=4)))
        parser.receive_data(cap_frame(P['wendle'].BleApp(msg_id=5)))
        await until(lambda: len(CALLS) >= 2, 'two calls')
        await asyncio.sleep(0.2)  # time for any extra call to show
        assert CALLS == [('cap', '{"Ble2App":{"msgId":%d}}' % i) for i in (4, 5)], CALLS
        assert len(logs('ra_duvuvi_zaz.wendle.data', 'INFO')) == 2
    asyncio.run(main())
    """)


def test_sensor_report_without_samples_has_no_line_and_a_failed_start_dispatches_nothing():
    run_dispatch("""
    parser = rdz.MessageParser('kit', rdz.MsgType.Pasko)
    try:
        parser.start_message_stream()
    except RuntimeError:
        pass
    else:
        raise AssertionError('no loop, no start')
    async def main():
        await parser.start_message_stream()
        parser.receive_data(kit_frame(P['pasko'].SensorApp(msg_id=5), source=3))
        await marker(parser, 6)
        assert CALLS[0] == ('kit', '{"Sensor2App":{"msgId":5}}'), CALLS
        assert len(CALLS) == 2, 'one dispatch only'
        assert not any('Sensor2App' in m for m in logs('ra_duvuvi_zaz.pasko.data'))
    asyncio.run(main())
    """)


def test_lag_is_logged_with_the_count_and_the_dispatch_goes_on():
    run_dispatch("""
    import threading
    gate = threading.Event()
    class HoldFirst(logging.Handler):
        # A `logging` handler runs on the thread that logs: the dispatch stops
        # inside its first message's line.
        held = False
        def handle(self, r):  # without the handler's lock: other records pass
            if not HoldFirst.held and r.getMessage().startswith('Received message: '):
                HoldFirst.held = True
                gate.wait(30)
    _root.addHandler(HoldFirst())
    def lane_dropped():
        # Records while the lane lags and the one when it caught up, each
        # with what it dropped since the one before, all of them the kit's.
        found = [re.fullmatch(r'Delivery lane msg-resp (?:lagged behind|caught up), dropped ([0-9]+) deliveries'
                              r'(?: since its last record)? \\(([0-9]+) of kit\\)', m)
                 for m in logs('ra_duvuvi_zaz.runtime.lane', 'ERROR')]
        assert all(m and m.group(1) == m.group(2) for m in found), found
        return sum(int(m.group(1)) for m in found)
    async def main():
        parser = rdz.MessageParser('kit', rdz.MsgType.Pasko)
        await parser.start_message_stream()
        one = kit_frame(P['pasko'].DongleApp(msg_id=1))
        parser.receive_data(one)
        await until(lambda: HoldFirst.held, 'first message')
        n = 16384 + 50
        parser.receive_data(one * n)  # the ring holds the newest 16384 of them
        gate.set()
        # The newest 16384 reach the callback (those its lane could not hold
        # are counted in the lane's error records); 50 were overwritten unseen.
        await until(lambda: len(CALLS) + lane_dropped() == 1 + 16384, 'the rest', timeout=60)
        await asyncio.sleep(0.05)
        assert len(CALLS) + lane_dropped() == 1 + 16384
        assert logs('ra_duvuvi_zaz.utils.message_dispatch', 'ERROR') == [
            'Message dispatch lagged behind, missed 50 messages']
    asyncio.run(main())
    """)


# ---------------------------------------------------------------- MessageStream (stream probe)
# `_rdz_probe_proto` registers the same protobuf schemas as the module, so it
# runs in a process of its own that never imports ra_duvuvi_zaz.


def run_stream(code):
    where = probe_dir()
    prelude = f"""
import asyncio, json, sys
sys.path.insert(0, {HERE!r})
sys.path.insert(0, {where!r})
import pytest
import _rdz_probe_proto as probe
from parser_frames import cap_frame, hand_frame, kit_frame, pb2
pb = pb2()
assert 'ra_duvuvi_zaz' not in sys.modules
"""
    return run_python(code, prelude=prelude)


def test_stream_yields_json_bytes_in_order_then_ends():
    run_stream("""
    async def main():
        parser = probe.MessageParser("d", probe.MsgType.Pasko)
        stream = probe.message_stream(parser)
        assert stream.__aiter__() is stream
        parser.receive_data(kit_frame(pb["pasko"].DongleApp(msg_id=1)) + kit_frame(pb["pasko"].DongleApp()))
        assert await stream.__anext__() == b'{"Pasko":{"Dongle2App":{"msgId":1}}}'
        assert await stream.__anext__() == b'{"Pasko":{"Dongle2App":{}}}'
        parser.receive_data(kit_frame(pb["pasko"].DongleApp(msg_id=2)))
        del parser
        assert json.loads(await stream.__anext__()) == {"Pasko": {"Dongle2App": {"msgId": 2}}}
        for _ in range(2):
            with pytest.raises(RuntimeError, match="^Stream ended unexpectedly$"):
                await asyncio.wait_for(stream.__anext__(), 10)
        with pytest.raises(TypeError, match="No constructor defined for MessageStream"):
            probe.MessageStream()
    asyncio.run(main())
    """)


def test_stream_reports_a_lag_and_goes_on_with_the_oldest():
    run_stream("""
    async def main():
        parser = probe.MessageParser("d", probe.MsgType.Wendle)
        stream = probe.message_stream(parser)
        parser.receive_data(b"".join(cap_frame(pb["wendle"].MainApp(msg_id=i), source=0) for i in range(16384 + 7)))
        with pytest.raises(RuntimeError, match=r"^Lagged\\(7\\)$"):
            await stream.__anext__()
        assert await stream.__anext__() == b'{"Wendle":{"Mcu2App":{"msgId":7}}}'
    asyncio.run(main())
    """)


def test_stream_message_without_json_form_raises_and_is_skipped():
    run_stream("""
    async def main():
        parser = probe.MessageParser("d", probe.MsgType.Pasko)
        stream = probe.message_stream(parser)
        parser.receive_data(kit_frame(pb["pasko"].DongleApp(error=9)) + kit_frame(pb["pasko"].DongleApp(msg_id=3)))
        with pytest.raises(RuntimeError, match=r'^Error\\("Invalid variant 9", line: 0, column: 0\\)$'):
            await stream.__anext__()
        assert await stream.__anext__() == b'{"Pasko":{"Dongle2App":{"msgId":3}}}'
    asyncio.run(main())
    """)


def test_stream_gives_the_program_a_reported_password_whole():
    # Only log records mask it.
    run_stream("""
    async def main():
        parser = probe.MessageParser("d", probe.MsgType.Wendle)
        stream = probe.message_stream(parser)
        m = pb["wendle"].BleApp(msg_id=3)
        m.wifi_config.wpa_config.password = "Pw-7xQ!zK2"
        parser.receive_data(cap_frame(m))
        wpa = json.loads(await stream.__anext__())["Wendle"]["Ble2App"]["wifiConfig"]["wpaConfig"]
        assert wpa == {"password": "Pw-7xQ!zK2"}
    asyncio.run(main())
    """)


def test_stream_cancelled_wait_releases_the_stream():
    run_stream("""
    async def main():
        parser = probe.MessageParser("d", probe.MsgType.Orvex)
        stream = probe.message_stream(parser)
        pending = stream.__anext__()
        await asyncio.sleep(0.05)
        assert not pending.done()
        pending.cancel()
        await asyncio.sleep(0.05)
        parser.receive_data(hand_frame(pb["orvex"].UMtrToApp(ota_resp=pb["orvex"].MtrOtaResp(cmd_code=1))))
        assert await asyncio.wait_for(stream.__anext__(), 10) == (
            b'{"Orvex":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}}}}')
    asyncio.run(main())
    """)
