"""The cap's configuration over Bluetooth LE: request ids, the AppBle requests
in the log, refusals before any work, the bytes a connected cap receives
(BlueZ mock on a private bus), and a Wi-Fi password in no log record. Each test runs in a fresh interpreter: the
request-id counter is process-wide."""
import json

import pytest

from cap_fixtures import cap_sim, frame, wendle_pb
from subproc import run_python

PEER = "A4:C1:38:0B:7E:22"
BUILDER = "ra_duvuvi_zaz.proto.wendle.msg_builder.wendle_msg_builder"

LOG_PRELUDE = """
import asyncio, json, logging
records = []
class H(logging.Handler):
    def emit(self, r): records.append((r.name, r.levelname, r.getMessage()))
logging.getLogger().addHandler(H()); logging.getLogger().setLevel(1)  # every record the module emits
import ra_duvuvi_zaz
w = ra_duvuvi_zaz.wendle
"""


def run(code):
    out = run_python(code, prelude=LOG_PRELUDE)
    return json.loads(out.strip().splitlines()[-1])


def test_without_an_adapter_each_call_yields_the_next_id_and_logs_its_request():
    r = run(f"""
        async def main():
            ids = [await w.get_ble_device_info({PEER!r}),
                   await w.get_wifi_config({PEER!r}),
                   await w.get_wifi_status(id={PEER!r}),
                   await w.set_ble_device_info({PEER!r}, "", ""),
                   await w.set_wifi_config({PEER!r}, True, w.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "lab", "hunter2"),
                   await w.set_ble_device_info({PEER!r}, model="W32", sn="SN-1")]
            print(json.dumps(dict(ids=ids, records=records)))
        asyncio.run(main())
        """)
    assert r["ids"] == [1, 2, 3, 4, 5, 6]
    lines = [m for name, _, m in r["records"] if name == BUILDER]
    assert lines == [
        'encode_app_to_ble: {"msgId":1,"deviceInfoReq":{"value":true}}',
        'encode_app_to_ble: {"msgId":2,"wifiConfigReq":{"value":true}}',
        'encode_app_to_ble: {"msgId":3,"wifiStatusReq":{"value":true}}',
        'encode_app_to_ble: {"msgId":4,"deviceInfo":{}}',
        'encode_app_to_ble: {"msgId":5,"wifiConfig":{"band40mhz":{"value":1},"wpaConfig":'
        '{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":"***"}}}',
        'encode_app_to_ble: {"msgId":6,"deviceInfo":{"model":"W32","sn":"SN-1"}}',
    ]
    errors = [(name, m) for name, level, m in r["records"] if level == "ERROR"]
    assert errors == [("ra_duvuvi_zaz.ble.lib", "No central adapter available.")] * 6
    assert not any("hunter2" in m for _, _, m in r["records"])


def test_refused_calls_take_no_id():
    r = run(f"""
        refusals = []
        calls = [
            lambda: w.set_wifi_config({PEER!r}, 1, w.WiFiSecurity.SECURITY_OPEN, "ab", ""),
            lambda: w.set_wifi_config({PEER!r}, True, 2, "ab", ""),
            lambda: w.set_wifi_config({PEER!r}, True, w.WiFiSecurity.SECURITY_OPEN, b"ab", ""),
            lambda: w.set_wifi_config({PEER!r}, True, w.WiFiSecurity.SECURITY_OPEN, "ab"),
            lambda: w.get_wifi_status(5),
            lambda: w.set_ble_device_info({PEER!r}, "W32", None),
        ]
        async def main():
            for call in calls:
                try:
                    call()
                    refusals.append(None)
                except TypeError as e:
                    refusals.append(str(e))
            first = await w.get_wifi_status({PEER!r})
            print(json.dumps(dict(refusals=refusals, first=first)))
        asyncio.run(main())
        """)
    names = ["enable", "security", "ssid", "password", "id", "sn"]
    for text, name in zip(r["refusals"], names):
        assert text is not None and name in text, (name, text)
    assert r["first"] == 1


def test_calls_need_a_running_event_loop_and_take_no_id_without_one():
    r = run(f"""
        try:
            w.get_wifi_config({PEER!r})
            outside = None
        except RuntimeError as e:
            outside = str(e)
        async def main():
            return await w.get_wifi_config({PEER!r})
        print(json.dumps(dict(outside=outside, first=asyncio.run(main()))))
        """)
    assert r["outside"] == "no running event loop"
    assert r["first"] == 1


BLE_PRELUDE = LOG_PRELUDE + """
import os, sys
sys.path.insert(0, {tests!r})
from ble_fixtures import ADDR, DEV, TALVENN_DATA, cap_gatt, start_peer, until
"""


def test_a_connected_cap_receives_each_request_in_chunks_of_20_bytes():
    # As request 2, set_wifi_config(id, False, SECURITY_OPEN, "ab", "") is the
    # payload 08 02 22 0A 0A 00 12 06 08 01 12 02 61 62 (band_40mhz present
    # holding 0, no password), framed to 27 bytes and written as 20 + 7
    # without response. A malformed id raises what the write logs.
    import os
    out = run_python("""
        peer = start_peer()
        try:
            ble = ra_duvuvi_zaz.ble
            peer.add_le_device(ADDR, gatt=cap_gatt(), known=True)
            states = []
            ble.set_connection_state_callback(lambda i, s: states.append((i, int(s))))
            write = DEV + "/service0001/char0102"
            async def main():
                await ble.init_adapter()
                await ble.connect(ADDR)
                await until(lambda: (ADDR, 1) in states, timeout=20, what="connected")
                first = await w.get_wifi_status(ADDR.lower())
                second = await w.set_wifi_config(ADDR, False, w.WiFiSecurity.SECURITY_OPEN, "ab", "")
                try:
                    bad = await w.get_ble_device_info("not-a-peripheral")
                except RuntimeError as e:
                    bad = str(e)
                calls = peer.calls(write, "WriteValue")
                return dict(ids=[first, second], bad=bad,
                            writes=[bytes(c[0]).hex() for c in calls],
                            types=sorted({str(c[1].get("type", "")) for c in calls}),
                            errors=[m for _, level, m in records if level == "ERROR"])
            print(json.dumps(asyncio.run(main())))
        finally:
            peer.stop()
        """, prelude=BLE_PRELUDE.format(tests=os.path.dirname(os.path.abspath(__file__))), timeout=120)
    r = json.loads(out.strip().splitlines()[-1])
    assert r["ids"] == [1, 2]
    writes = [bytes.fromhex(h) for h in r["writes"]]
    assert [len(x) for x in writes] == [19, 20, 7]  # request 1: a 6-byte payload, one write
    payload = bytes.fromhex("08 02 22 0A 0A 00 12 06 08 01 12 02 61 62")
    frame = writes[1] + writes[2]
    assert len(frame) == 27 and frame[-16:-2] == payload
    assert r["types"] == ["command"]
    assert len(r["errors"]) == 1 and r["errors"][0].startswith("Write value process failed: ")
    assert "not-a-peripheral" in r["errors"][0] and r["bad"] == r["errors"][0]


def _frames(data):
    """Splits the bytes the cap received into frames (header, length, CRC
    checked here) and decodes each payload with the Python protobuf package."""
    from parser_frames import crc16, pb2
    out = []
    while data:
        assert data[:5] == b"VLMR\x02", data[:16].hex()
        size = data[6] | data[7] << 8
        end = 11 + size + 2
        frame, data = data[:end], data[end:]
        assert len(frame) == end and crc16(frame[:-2]) == int.from_bytes(frame[-2:], "little"), "torn frame"
        msg = pb2()["wendle"].AppBle()
        msg.ParseFromString(frame[11:-2])
        out.append(msg)
    return out


def test_requests_sent_together_reach_the_cap_whole_and_in_call_order():
    # Each request is four or five 20-byte chunks; the mock answers each
    # chunk slowly, so concurrent writes would interleave theirs. The fourth
    # request is cancelled once its first chunk is out: it still goes out
    # whole. The fifth waits its turn behind it.
    import os
    out = run_python("""
        peer = start_peer()
        try:
            ble = ra_duvuvi_zaz.ble
            peer.add_le_device(ADDR, gatt=cap_gatt(), known=True)
            write = DEV + "/service0001/char0102"
            async def main():
                await ble.init_adapter()
                await ble.connect(ADDR)
                peer.mock.SetCallDelay(write, "WriteValue", 0.02, "")
                sec = w.WiFiSecurity.SECURITY_WPA2_MIXED_PSK
                ids = await asyncio.gather(*[w.set_wifi_config(ADDR, True, sec, f"net-{n}-" + "s" * 40, "pw")
                                             for n in range(3)])
                before = len(peer.calls(write, "WriteValue"))
                cancelled = asyncio.ensure_future(w.set_wifi_config(ADDR, True, sec, "cut-" + "c" * 40, "pw"))
                while len(peer.calls(write, "WriteValue")) == before:
                    await asyncio.sleep(0.005)
                cancelled.cancel()
                last = await w.get_wifi_status(ADDR)
                data = b"".join(bytes(c[0]) for c in peer.calls(write, "WriteValue"))
                return dict(ids=list(ids), last=last, data=data.hex(), cancelled=cancelled.cancelled())
            print(json.dumps(asyncio.run(main())))
        finally:
            peer.stop()
        """, prelude=BLE_PRELUDE.format(tests=os.path.dirname(os.path.abspath(__file__))), timeout=120)
    r = json.loads(out.strip().splitlines()[-1])
    frames = _frames(bytes.fromhex(r["data"]))
    assert r["cancelled"]
    assert len(frames) == 5
    assert [f.msg_id for f in frames[:3]] == r["ids"]
    assert [f.wifi_config.wpa_config.ssid for f in frames[:3]] == [f"net-{n}-" + "s" * 40 for n in range(3)]
    assert frames[3].wifi_config.wpa_config.ssid == "cut-" + "c" * 40
    assert frames[4].msg_id == r["last"] and frames[4].HasField("wifi_status_req")


PASSWORD = "Pw-7xQ!zK2"


def _password_forms():
    """The forms a log record could show the password in: its text, and its
    bytes as a decimal or hexadecimal list or as one hexadecimal run."""
    raw = PASSWORD.encode()
    return [PASSWORD, ", ".join(str(b) for b in raw), ", ".join(f"{b:02x}" for b in raw), raw.hex(),
            raw.hex().upper()]


def test_the_password_reaches_a_connected_cap_and_the_program_but_no_log_record():
    # The request is really written to the cap (the write logs its length
    # only), another request's write keeps its byte list, and the cap's report
    # of its Wi-Fi settings, notified back and fed to a parser, reaches the
    # message-response callback whole while its log lines show "***".
    import os
    pb = wendle_pb.load()
    report = pb.BleApp(msg_id=2)
    report.wifi_config.band_40mhz.value = 1
    report.wifi_config.wpa_config.security = pb.SECURITY_WPA2_MIXED_PSK
    report.wifi_config.wpa_config.ssid = "lab"
    report.wifi_config.wpa_config.password = PASSWORD
    notified = frame(report.SerializeToString(), src=cap_sim.BLE)
    out = run_python(f"""
        peer = start_peer()
        try:
            ble = ra_duvuvi_zaz.ble
            peer.add_le_device(ADDR, gatt=cap_gatt(), known=True)
            states, resp = [], []
            ble.set_connection_state_callback(lambda i, s: states.append((i, int(s))))
            ra_duvuvi_zaz.set_msg_resp_callback(lambda dev, msg: resp.append((dev, msg)))
            parser = ra_duvuvi_zaz.MessageParser("cap", ra_duvuvi_zaz.MsgType.Wendle)
            ble.set_received_data_callback(lambda i, data: parser.receive_data(data))
            write = DEV + "/service0001/char0102"
            async def main():
                await parser.start_message_stream()
                await ble.init_adapter()
                await ble.connect(ADDR)
                await until(lambda: (ADDR, 1) in states, timeout=20, what="connected")
                await w.set_wifi_config(ADDR, True, w.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "lab", {PASSWORD!r})
                await w.get_wifi_status(ADDR)
                peer.mock.Notify(ADDR, TALVENN_DATA, {notified!r})
                await until(lambda: resp, timeout=20, what="the report")
                return dict(writes=[bytes(c[0]).hex() for c in peer.calls(write, "WriteValue")],
                            resp=resp, records=records)
            print(json.dumps(asyncio.run(main())))
        finally:
            peer.stop()
        """, prelude=BLE_PRELUDE.format(tests=os.path.dirname(os.path.abspath(__file__))), timeout=120)
    r = json.loads(out.strip().splitlines()[-1])
    writes = [bytes.fromhex(h) for h in r["writes"]]
    *wifi_chunks, status_frame = writes
    assert all(len(c) == 20 for c in wifi_chunks[:-1]) and len(status_frame) == 19
    wifi_frame = b"".join(wifi_chunks)
    assert PASSWORD.encode() in wifi_frame

    messages = [m for _, _, m in r["records"]]
    leaks = [(form, m) for m in messages for form in _password_forms() if form in m]
    assert not leaks
    written = [m for m in messages if m.startswith("Writing value to peripheral: ")]
    assert written == [f"Writing value to peripheral: {PEER}, data: {len(wifi_frame)} bytes",
                       f"Writing value to peripheral: {PEER}, data: {list(status_frame)}"]
    received = [m for _, _, m in r["records"] if m.startswith("Received message: Ble2App(")]
    decoded = [m for _, level, m in r["records"] if m.startswith("Decoded message: ") and level == "DEBUG"]
    assert len(received) == 1 and 'password: "***"' in received[0]
    assert len(decoded) == 1 and '"password":"***"' in decoded[0]

    assert [dev for dev, _ in r["resp"]] == ["cap"]
    wpa = json.loads(r["resp"][0][1])["Ble2App"]["wifiConfig"]["wpaConfig"]
    assert wpa == {"security": "SECURITY_WPA2_MIXED_PSK", "ssid": "lab", "password": PASSWORD}


# case: (connected first, WriteValue calls that pass before one is refused, or
# None; WriteValue calls BlueZ receives; what the cause names)
WRITE_FAILURES = {
    "not connected": (False, None, 0, f"Peripheral not connected: {PEER}"),
    "refused at the first chunk": (True, 0, 1, "org.bluez.Error.Failed"),
    "refused at a later chunk": (True, 1, 2, "org.bluez.Error.Failed"),
}


@pytest.mark.parametrize("case", WRITE_FAILURES)
def test_a_request_not_written_whole_raises_without_the_password(case):
    # The request's frame is three chunks; it raises instead of yielding its
    # id, and the next request, written whole, yields the next id.
    import os
    link, passes, sent, cause = WRITE_FAILURES[case]
    out = run_python(f"""
        peer = start_peer()
        try:
            ble = ra_duvuvi_zaz.ble
            peer.add_le_device(ADDR, gatt=cap_gatt(), known=True)
            write = DEV + "/service0001/char0102"
            async def main():
                await ble.init_adapter()
                if {link!r}:
                    await ble.connect(ADDR)
                if {passes!r} is not None:
                    peer.mock.FailCallAfter(write, "WriteValue", {passes!r}, "org.bluez.Error.Failed")
                try:
                    await w.set_wifi_config(ADDR, True, w.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "lab", {PASSWORD!r})
                    raised = None
                except RuntimeError as e:
                    raised = str(e)
                sent = len(peer.calls(write, "WriteValue")) if {link!r} else 0
                nxt = await w.get_wifi_status(ADDR) if {link!r} else None
                return dict(raised=raised, sent=sent, next=nxt,
                            errors=[m for _, level, m in records if level == "ERROR"], records=records)
            print(json.dumps(asyncio.run(main())))
        finally:
            peer.stop()
        """, prelude=BLE_PRELUDE.format(tests=os.path.dirname(os.path.abspath(__file__))), timeout=120)
    r = json.loads(out.strip().splitlines()[-1])
    assert r["raised"] is not None and r["raised"].startswith("Write value process failed: ")
    assert cause in r["raised"] and r["errors"] == [r["raised"]]
    assert r["sent"] == sent
    assert r["next"] == (2 if link else None)
    texts = [r["raised"]] + [m for _, _, m in r["records"]]
    assert not [(form, t) for t in texts for form in _password_forms() if form in t]
