"""The ble module against a BlueZ mock (python-dbusmock's bluez5 plus
tests/sim/bluez_le.py) on a private system bus: adapter, scans and their
decoding, filters, connections and their failures, notifications, writes,
disconnection, ids and the callback slots."""
import asyncio
import ctypes
import ctypes.util
import logging
import threading
import time

import dbus
import pytest

import ra_duvuvi_zaz
from ble_fixtures import (ADAPTER, ADDR, BATTERY, DEV, KINDS, PIRELO, TALVENN, TALVENN_DATA, TALVENN_WRITE,
                          Recorder, cap_gatt, settle, start_peer, std, until)

ble = ra_duvuvi_zaz.ble
LIB = "ra_duvuvi_zaz.ble.lib"
ADAPTER_IFACE = "org.bluez.Adapter1"
DEVICE_IFACE = "org.bluez.Device1"


def run(work, timeout=60):
    """Runs a coroutine, or a callable returning an awaitable (called inside
    the loop), on a fresh event loop, bounded."""
    async def main():
        return await asyncio.wait_for(work() if callable(work) else work, timeout)
    return asyncio.run(main())


@pytest.fixture(scope="module")
def peer():
    p = start_peer()
    yield p
    p.stop()


@pytest.fixture
def env(peer, caplog):
    """A clean mock, fresh recorders in the seven slots, an adapter chosen."""
    caplog.set_level(logging.DEBUG, logger="ra_duvuvi_zaz")
    rec = Recorder()
    for kind in KINDS:
        getattr(ble, f"set_{kind}_callback")(rec.hook(kind))
    run(lambda: ble.init_adapter())
    yield peer, rec
    async def down():
        await ble.stop_scan()
        await until(lambda: not peer.prop(ADAPTER, ADAPTER_IFACE, "Discovering"), 10, "discovery to stop")
        peer.mock.ResetLE()
        await settle(0.2)  # the removals' Disconnected reach this test's recorder, not the next one's
    run(down())


def lines(caplog, level=None, prefix=""):
    return [r.getMessage() for r in caplog.records
            if r.name == LIB and (level is None or r.levelno == level) and r.getMessage().startswith(prefix)]


def states(rec, addr=ADDR):
    return [s for i, s in rec.of("connection_state") if i == addr]


async def scan(peer, uuids=None):
    """Starts a scan and waits until the mock's discovery runs."""
    await ble.start_scan(uuids)
    await until(lambda: peer.prop(ADAPTER, ADAPTER_IFACE, "Discovering"), 10, "discovery to start")


async def connected(peer, rec, addr=ADDR, ident=None):
    await ble.connect(ident or addr)
    assert states(rec, addr)[-1] == 1, rec.events


# ---- adapter ----------------------------------------------------------------

def test_first_adapter_of_two_is_chosen(env, caplog):
    peer, _rec = env
    peer.mock.AddLEAdapter("hci1", "second")
    try:
        caplog.clear()
        run(lambda: ble.init_adapter())
        assert lines(caplog, prefix="Using adapter: ") == ["Using adapter: /org/bluez/hci0 (00:01:02:03:04:05)"]
        assert lines(caplog, logging.DEBUG, "Other adapter: ") == ["Other adapter: /org/bluez/hci1 (01:02:03:04:05:06)"]
        assert lines(caplog, prefix="Central adapter initialized.")
        run(scan(peer))
        assert peer.calls(ADAPTER, "StartDiscovery") and not peer.calls("/org/bluez/hci1", "StartDiscovery")
    finally:
        peer.mock.RemoveAdapter("hci1")


def test_power_change_is_logged_and_adapter_callback_never_called(env, caplog):
    peer, rec = env
    peer.mock.SetPowered("hci0", False)
    try:
        run(until(lambda: "Central StateUpdate: PoweredOff" in lines(caplog), 10, "state update"))
        assert rec.of("adapter_state") == []
    finally:
        peer.mock.SetPowered("hci0", True)


# ---- scan results -------------------------------------------------------------

DECODING = [
    # services, manufacturer data, (pairing, battery), warn records
    ([TALVENN], {0x4556: b"\x50\x01"}, (True, 80), ["is_tlvn: true, is_pirelo: false"]),
    ([TALVENN], {0x4556: b"\x50\x01", 0x5645: b"\x10\x00"}, (True, 80), ["is_tlvn: true, is_pirelo: false"]),
    ([TALVENN], {0x5645: b"\x20\x01"}, (True, 32), ["is_tlvn: true, is_pirelo: false"]),
    ([TALVENN], {0x4556: b"\x50"}, (False, 0), ["is_tlvn: true, is_pirelo: false"]),
    ([PIRELO], {0x4556: bytes([0, 0, 0, 0, 0, 0, 0x3C, 0x02])}, (False, 60), ["is_tlvn: false, is_pirelo: true"]),
    ([PIRELO], {0x5645: bytes([0, 0, 0, 0, 0, 0, 0x3C, 0x01])}, (True, 60), ["is_tlvn: false, is_pirelo: true"]),
    ([PIRELO], {0x4556: bytes([0, 0, 0, 0, 0, 0, 0x3C])}, (False, 0), ["is_tlvn: false, is_pirelo: true"]),
    ([TALVENN, PIRELO], {0x4556: bytes([9, 1, 0, 0, 0, 0, 0x3C, 0x00])}, (True, 9), ["is_tlvn: true, is_pirelo: true"]),
    ([], {0x4556: b"\x50\x01"}, (False, 0), []),
    ([TALVENN], {0x1234: b"\x50\x01"}, (False, 0), ["is_tlvn: true, is_pirelo: false", "No manufacturer data found."]),
]


@pytest.mark.parametrize("services,data,expected,warns", DECODING)
def test_scan_result_decoding_on_appearance_and_on_change(env, caplog, services, data, expected, warns):
    peer, rec = env

    async def body():
        peer.add_le_device(ADDR, name="cap", rssi=-70, uuids=services, manufacturer=data)
        await scan(peer)
        await until(lambda: len(rec.of("scan_result")) == 1, 10, "result of the appearing device")
        caplog.clear()
        peer.set_manufacturer_data(ADDR, data)  # the next advertisement: a change during the scan
        await until(lambda: len(rec.of("scan_result")) == 2, 10, "result of the change")
        # Its own lane: on a busy machine it may come after the scan results.
        await until(lambda: rec.of("device_discovered"), 10, "the discovery")
    run(body())
    for ident, result in rec.of("scan_result"):
        assert ident == result.id == ADDR
        assert (result.name, result.rssi) == ("cap", -70)
        assert (result.is_in_pairing_mode, result.battery_level) == expected
    assert lines(caplog, logging.WARNING) == warns
    pairing, battery = expected
    assert lines(caplog, logging.INFO, "Device address: ") == [
        f"Device address: {ADDR}, name: Some(\"cap\"), RSSI: -70, is_in_pairing_mode: {str(pairing).lower()}, "
        f"battery_level: {battery}"]
    discovered = rec.of("device_discovered")
    assert [(i, r.id, r.name, r.rssi, r.is_in_pairing_mode, r.battery_level) for i, r in discovered] == [
        (ADDR, ADDR, "cap", -70, False, 0)]


def test_scan_result_without_name_and_rssi_and_nothing_without_a_scan(env, caplog):
    peer, rec = env

    async def body():
        peer.add_le_device(ADDR, uuids=[TALVENN], manufacturer={0x4556: b"\x50\x01"}, known=True)
        peer.set_manufacturer_data(ADDR, {0x4556: b"\x51\x01"})  # no scan asked for: no record
        await settle()
        assert rec.of("scan_result") == [] and rec.of("device_discovered") == []
        await scan(peer)
        peer.set_manufacturer_data(ADDR, {0x4556: b"\x52\x00"})
        await until(lambda: rec.of("scan_result"), 10, "scan result")
    run(body())
    (_i, result), = rec.of("scan_result")
    assert (result.name, result.rssi, result.battery_level, result.is_in_pairing_mode) == ("N/A", 0, 0x52, False)
    assert "name: None, RSSI: 0," in lines(caplog, logging.INFO, "Device address: ")[0]


# ---- scan filter --------------------------------------------------------------

def test_filter_texts_reach_bluez_lower_case_and_outsiders_are_never_reported(env, caplog):
    peer, rec = env
    texts = [TALVENN.upper(), "{" + PIRELO + "}", "urn:uuid:" + std(0x180F).upper(), TALVENN.replace("-", "")]

    async def body():
        peer.add_le_device(ADDR, name="in", uuids=[TALVENN], manufacturer={0x4556: b"\x01\x01"})
        peer.add_le_device("11:22:33:44:55:66", name="out", uuids=[std(0x1800)], manufacturer={0x4556: b"\x01"},
                           known=True)
        await scan(peer, texts)
        await until(lambda: rec.of("scan_result"), 10, "the matching device")
        peer.set_manufacturer_data("11:22:33:44:55:66", {0x4556: b"\x02"})
        await settle()
    run(body())
    (flt,), = peer.calls(ADAPTER, "SetDiscoveryFilter")
    assert dict(flt) == {"Transport": "le", "UUIDs": [TALVENN, PIRELO, std(0x180F), TALVENN],
                         "DuplicateData": True}
    assert {i for i, _r in rec.of("scan_result")} == {ADDR}
    assert {i for i, _r in rec.of("device_discovered")} == {ADDR}
    assert lines(caplog, logging.INFO, "start_scan_with_uuids: ") == [
        f"start_scan_with_uuids: [{TALVENN}, {PIRELO}, {std(0x180F)}, {TALVENN}]"]


def test_bad_filter_text_panics_and_leaves_the_flag(env):
    peer, _rec = env

    async def body():
        with pytest.raises(Exception) as err:
            await ble.start_scan([TALVENN, "abc"])
        assert type(err.value).__name__ == "AsyncPanic"
        assert str(err.value).startswith("native task panicked: ") and '"abc"' in str(err.value)
        await scan(peer)  # the flag was left alone: this start goes through
    run(body())
    assert len(peer.calls(ADAPTER, "StartDiscovery")) == 1


@pytest.mark.parametrize("arg", [TALVENN, [1], 5])
def test_filter_argument_errors_raise_at_call_time(arg):
    with pytest.raises(TypeError, match="with_uuids"):
        ble.start_scan(arg)


# ---- connect ------------------------------------------------------------------

INFO = {0x2A29: b"Mak\xffer", 0x2A24: b"M1", 0x2A27: b"hw2", 0x2A26: b"fw3"}  # no serial number


def test_connect_reports_states_info_and_subscribes(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, name="cap", uuids=[TALVENN], gatt=cap_gatt(info=INFO), known=True)
    run(connected(peer, rec, ident=ADDR.lower()))
    kinds = [e[0] for e in rec.events]
    assert kinds == ["connection_state", "device_info", "connection_state"]
    assert states(rec) == [0, 1] and all(type(s) is int for s in states(rec))
    (ident, info), = rec.of("device_info")
    assert ident == ADDR
    assert (info.manufacturer, info.model, info.serial, info.hardware, info.firmware) == (
        "Mak\ufffder", "M1", "", "hw2", "fw3")
    assert lines(caplog, prefix="Successfully connected to peripheral: ") == [
        "Successfully connected to peripheral: " + ADDR.lower()]
    assert "Read battery level: 80" in lines(caplog, logging.INFO)
    assert peer.calls(DEV, "Connect") == [[]]
    chars = {str(peer.prop(p, "org.bluez.GattCharacteristic1", "UUID")): p
             for p in _char_paths(peer)}
    assert peer.calls(chars[TALVENN_DATA], "StartNotify") == [[]]
    assert peer.calls(chars[BATTERY], "StartNotify") == [[]]


def _char_paths(peer):
    import dbus
    om = dbus.Interface(peer.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
    return [str(p) for p, ifs in om.GetManagedObjects().items() if "org.bluez.GattCharacteristic1" in ifs]


def test_connect_without_battery_goes_on(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(battery=None), known=True)
    run(connected(peer, rec))
    assert "Battery characteristic not found." in lines(caplog, logging.INFO)
    assert rec.of("device_info")  # a slot holds a callable: the strings are read, all empty here


SETUP_FAILURES = [
    # gatt, fault (method on a characteristic uuid or the device), expected error text
    ("no notify", cap_gatt(notify=False), None, "Notify characteristic not found"),
    ("no write", cap_gatt(write_flags=()), None, "Write characteristic not found"),
    ("no vendor chars", cap_gatt(notify=False, write_flags=()), None, "Notify characteristic not found"),
    ("connect refused", cap_gatt(), ("device", "Connect"), "org.bluez.Error.Failed"),
    ("subscribe refused", cap_gatt(), (TALVENN_DATA, "StartNotify"), "org.bluez.Error.Failed"),
]


@pytest.mark.parametrize("case,gatt,fault,text", SETUP_FAILURES, ids=[c[0] for c in SETUP_FAILURES])
def test_each_setup_failure_reports_one_disconnected_with_the_link_down(env, caplog, case, gatt, fault, text):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=gatt, known=True)
    if fault and fault[0] == "device":
        peer.mock.FailNextCall(DEV, fault[1], "org.bluez.Error.Failed")
    elif fault:
        # The characteristic objects exist only on connect: fail it at its future path.
        peer.mock.FailNextCall(DEV + "/service0001/char0101", fault[1], "org.bluez.Error.Failed")
    with pytest.raises(RuntimeError) as raised:
        run(lambda: ble.connect(ADDR))
    assert states(rec) == [0, 3]  # reported before the call raised
    run(settle())
    assert states(rec) == [0, 3]
    assert not peer.prop(DEV, DEVICE_IFACE, "Connected")
    (err,) = lines(caplog, logging.ERROR, "Failed to connect to peripheral: ")
    assert text in err and str(raised.value) == err


def test_unknown_peripheral_fails_without_bus_call(env, caplog):
    _peer, rec = env
    with pytest.raises(RuntimeError, match="^Failed to connect to peripheral: Peripheral not found"):
        run(lambda: ble.connect("01:02:03:04:05:06"))
    assert states(rec, "01:02:03:04:05:06") == [0, 3]
    assert lines(caplog, logging.ERROR, "Failed to connect to peripheral: Peripheral not found")


@pytest.mark.parametrize("fault", ["RemoveLEDevice", "DropLink"])
def test_peer_lost_while_resolving_services(env, caplog, fault):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True, hold=True)

    async def body():
        task = asyncio.ensure_future(ble.connect(ADDR))
        await until(lambda: peer.calls(DEV, "Connect") if fault == "DropLink" else states(rec) == [0], 10, "Connect")
        await settle(0.1)
        getattr(peer.mock, fault)(ADDR)
        with pytest.raises(RuntimeError, match="^Failed to connect to peripheral: "):
            await asyncio.wait_for(task, 10)
        await settle()
    run(body())
    assert states(rec) == [0, 3]
    assert lines(caplog, logging.ERROR, "Failed to connect to peripheral: ")


# ---- notifications ------------------------------------------------------------

def test_notifications_route_by_characteristic_and_bursts_arrive_whole(env, caplog):
    peer, rec = env
    other = "0d740009-d26f-4dbb-95e8-a4f5c55c57a9"
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(extra=[(other, ["notify"], b"")]), known=True)

    async def body():
        await connected(peer, rec)
        assert peer.mock.Notify(ADDR, TALVENN_DATA, b"\x01\x02\x03")
        assert peer.mock.Notify(ADDR, TALVENN_DATA, b"")
        assert peer.mock.Notify(ADDR, BATTERY, b"\x55")
        assert not peer.mock.Notify(ADDR, other, b"\x09")  # never subscribed to: the peer sends nothing
        assert peer.mock.NotifyBurst(ADDR, TALVENN_DATA, 300)
        await until(lambda: len(rec.of("received_data")) == 302, 20, "the burst")
        await settle()
    run(body())
    data = rec.of("received_data")
    assert data[:2] == [(ADDR, b"\x01\x02\x03"), (ADDR, b"")]
    assert [int.from_bytes(v[:4], "little") for _i, v in data[2:]] == list(range(300))
    assert rec.of("battery_level") == [(ADDR, 85)]
    assert len(data) == 302
    assert "N/A, battery level: 85" in lines(caplog, logging.DEBUG)


def test_two_connects_and_two_init_adapters_deliver_once(env):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)

    async def body():
        await connected(peer, rec)
        await ble.init_adapter()
        await connected(peer, rec)
        peer.mock.Notify(ADDR, TALVENN_DATA, b"\x07")
        await until(lambda: rec.of("received_data"), 10, "notification")
        peer.mock.DropLink(ADDR)
        await until(lambda: 3 in states(rec), 10, "Disconnected")
        await settle()
    run(body())
    assert rec.of("received_data") == [(ADDR, b"\x07")]
    assert states(rec) == [0, 1, 0, 1, 3]


# ---- writes (native entry, through the probe's own copy of the layer) ---------

@pytest.mark.parametrize("size,chunks", [(20, [20]), (21, [20, 1]), (45, [20, 20, 5]), (0, [])])
def test_write_value_chunks_of_20(env, probe, size, chunks):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    data = bytes(range(size))
    run(connected(peer, rec))
    run(lambda: probe.ble_init_adapter())
    run(lambda: probe.ble_write_value(ADDR, data, True))
    calls = peer.calls(DEV + "/service0001/char0102", "WriteValue")
    assert [len(v) for v, _o in calls] == chunks
    assert b"".join(bytes(v) for v, _o in calls) == data
    assert all(dict(o) == {"type": "command"} for _v, o in calls)


def test_write_with_response_uses_the_write_characteristic_and_a_refusal_stops(env, probe, caplog):
    peer, rec = env
    gatt = cap_gatt(write_flags=("write-without-response",), extra=[(std(0x2B00), ["write"], b"")])
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=gatt, known=True)
    run(connected(peer, rec))
    run(lambda: probe.ble_init_adapter())
    request_char = DEV + "/service0001/char0103"
    run(lambda: probe.ble_write_value(ADDR, b"x" * 25, False))
    assert [(len(v), dict(o)) for v, o in peer.calls(request_char, "WriteValue")] == [
        (20, {"type": "request"}), (5, {"type": "request"})]
    peer.mock.FailNextCall(request_char, "WriteValue", "org.bluez.Error.Failed")
    with pytest.raises(RuntimeError, match="^Write value process failed: .*org.bluez.Error.Failed") as raised:
        run(lambda: probe.ble_write_value(ADDR, b"y" * 45, False))
    assert len(peer.calls(request_char, "WriteValue")) == 3  # the refused first chunk, nothing after
    assert lines(caplog, logging.ERROR, "Write value process failed: ") == [str(raised.value)]


# ---- disconnect -----------------------------------------------------------------

def test_disconnect_reports_disconnecting_then_disconnected_once_down(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)

    async def body():
        await connected(peer, rec)
        await ble.disconnect(ADDR)
        await until(lambda: 3 in states(rec), 10, "Disconnected")
        await settle()
    run(body())
    assert states(rec) == [0, 1, 2, 3]
    assert not peer.prop(DEV, DEVICE_IFACE, "Connected")
    assert lines(caplog, logging.INFO, "Successfully disconnected from peripheral: ")
    assert peer.calls(DEV, "Disconnect") == [[]]


DISCONNECT_FAILURES = [
    # case, peripheral, connected first, BlueZ refuses Disconnect, raises: only a link still up does
    ("refused, link up", ADDR, True, True, True),
    ("not connected", ADDR, False, False, False),  # BlueZ answers NotConnected: the link is down
    ("not found", "01:02:03:04:05:06", False, False, False),
]


@pytest.mark.parametrize("case,ident,link,refused,raises", DISCONNECT_FAILURES,
                         ids=[c[0] for c in DISCONNECT_FAILURES])
def test_a_failed_disconnect_raises_only_while_the_link_stays_up(env, caplog, case, ident, link, refused, raises):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)

    async def body():
        if link:
            await connected(peer, rec)
        if refused:
            peer.mock.FailNextCall(DEV, "Disconnect", "org.bluez.Error.Failed")
        try:
            result = await ble.disconnect(ident)
        except RuntimeError as err:
            result = str(err)
        return result
    result = run(body())
    (err,) = lines(caplog, logging.ERROR, "Failed to disconnect from peripheral: ")
    if raises:
        assert result == err and "org.bluez.Error.Failed" in err
        assert peer.prop(DEV, DEVICE_IFACE, "Connected")
        assert states(rec) == [0, 1, 2]
        run(lambda: ble.disconnect(ident))  # the next one takes the link down
        run(until(lambda: 3 in states(rec), 10, "Disconnected"))
    else:
        assert result == ()
    assert not peer.prop(DEV, DEVICE_IFACE, "Connected")


# ---- ids --------------------------------------------------------------------------

GOOD_IDS = ["a4:c1:38:0b:7e:22", "A4:C1:38:B:7E:22", "+a4:c1:38:0b:7e:22", "A4:C1:38:0b:+7E:022"]
BAD_IDS = ["A4:C1:38:0B:7E", "A4-C1-38-0B-7E-22", "A4:C1:38:0B:7E:22:", "A4:C1:38:100:7E:22", "A4:C1:38:0x0B:7E:22",
           ":A4:C1:38:0B:7E", "A4:C1:38: 0B:7E:22"]


@pytest.mark.parametrize("ident", GOOD_IDS)
def test_accepted_id_forms_reach_the_device_and_callbacks_get_upper_case(env, ident):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    run(connected(peer, rec, ident=ident))
    assert {i for i, _s in rec.of("connection_state")} == {ADDR}


@pytest.mark.parametrize("ident", BAD_IDS)
def test_malformed_ids_end_with_one_error_record_and_no_bus_call(env, probe, caplog, ident):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    run(lambda: probe.ble_init_adapter())
    caplog.clear()
    raised = []
    for call in (lambda: ble.connect(ident), lambda: ble.disconnect(ident),
                 lambda: probe.ble_write_value(ident, b"\x01", True)):
        with pytest.raises(RuntimeError) as err:
            run(call)
        raised.append(str(err.value))
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert [e.split(":")[0] for e in errors] == [
        "Failed to connect to peripheral", "Failed to disconnect from peripheral", "Write value process failed"]
    assert raised == errors
    assert all(f'"{ident}"' in e for e in errors)
    assert rec.events == []
    assert peer.calls(DEV, "Connect") == [] and peer.calls(DEV, "Disconnect") == []


def test_free_string_through_ctypes():
    lib = ctypes.CDLL(ra_duvuvi_zaz.__file__)
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.strdup.restype = ctypes.c_void_p
    lib.free_string.argtypes = [ctypes.c_void_p]
    lib.free_string(None)
    lib.free_string(libc.strdup(b"a returned string"))


# ---- callback slots -----------------------------------------------------------------

def test_raising_callable_logs_each_event_and_later_events_arrive(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)

    def bad(ident, data):
        raise ValueError("boom " + data.hex())
    ble.set_received_data_callback(bad)

    async def body():
        await connected(peer, rec)
        for i in range(3):
            peer.mock.Notify(ADDR, TALVENN_DATA, bytes([i]))
        def errors():
            return [r for r in caplog.records if r.getMessage().startswith("Error calling callback: ")]
        await until(lambda: len(errors()) == 3, 10, "three error records")
        ble.set_received_data_callback(rec.hook("received_data"))
        peer.mock.Notify(ADDR, TALVENN_DATA, b"\x09")
        await until(lambda: rec.of("received_data"), 10, "the next event")
    run(body())
    errors = [r for r in caplog.records if r.getMessage().startswith("Error calling callback: ")]
    assert all(r.name == "ra_duvuvi_zaz.python.ble.py_mod_ble" and r.levelno == logging.ERROR for r in errors)
    assert "type: <class 'ValueError'>" in errors[0].getMessage() and "ValueError('boom 00')" in errors[0].getMessage()
    assert "traceback: Some(<traceback object" in errors[0].getMessage()
    assert rec.of("received_data") == [(ADDR, b"\x09")]


def test_device_info_none_logs_type_error_and_the_connection_proceeds(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    ble.set_device_info_callback(None)
    run(connected(peer, rec))
    (err,) = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Error calling callback: ")]
    assert "TypeError" in err


def test_callable_setting_its_own_slot_and_racing_setters_never_deadlock(env):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    seen = []

    def selfish(ident, data):
        seen.append(data)
        ble.set_received_data_callback(selfish)  # its own slot, from inside a delivery

    stop = threading.Event()

    def churn():
        while not stop.is_set():
            ble.set_received_data_callback(selfish)

    async def body():
        await connected(peer, rec)
        ble.set_received_data_callback(selfish)
        t = threading.Thread(target=churn)
        t.start()
        try:
            peer.mock.NotifyBurst(ADDR, TALVENN_DATA, 200)
            await until(lambda: len(seen) == 200, 30, "the burst under racing setters")
        finally:
            stop.set()
            t.join(10)
        assert not t.is_alive()
    run(body())
    assert [int.from_bytes(v[:4], "little") for v in seen] == list(range(200))


# ---- mended faults ------------------------------------------------------------

SCAN_REFUSALS = [
    # the method BlueZ refuses, the call that sends it, the start of what that call raises
    ("SetDiscoveryFilter", "start", "Failed to start scan: "),
    ("StartDiscovery", "start", "Failed to start scan: "),
    ("StopDiscovery", "stop", "Failed to stop scan: "),
]


@pytest.mark.parametrize("method,call,text", SCAN_REFUSALS)
def test_a_refused_scan_call_raises_and_the_same_call_again_goes_through(env, method, call, text):
    peer, _rec = env
    op = ble.start_scan if call == "start" else ble.stop_scan

    async def body():
        if call == "stop":
            await scan(peer)
        peer.mock.FailNextCall(ADAPTER, method, "org.bluez.Error.NotReady")
        with pytest.raises(RuntimeError) as err:
            await op()
        assert str(err.value).startswith(text) and "org.bluez.Error.NotReady" in str(err.value)
        # The adapter did what it did before; the flag agrees, so the call is sent again.
        assert bool(peer.prop(ADAPTER, ADAPTER_IFACE, "Discovering")) == (call == "stop")
        assert await op() == ()
    run(body())
    assert len(peer.calls(ADAPTER, method)) == 2
    assert bool(peer.prop(ADAPTER, ADAPTER_IFACE, "Discovering")) == (call == "start")


def test_a_cancelled_connect_goes_on_whole_once_its_turn_came_and_sends_nothing_before(env, probe):
    # Through the probe's copy of the layer, whose bridge holds the cancellation
    # signals back until the first connect's turn has gone to the second, as a
    # busy machine does now and then by itself.
    peer, _rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True, hold=True)
    run(lambda: probe.ble_init_adapter())
    probe.ble_record_connection_states()

    def seen():
        return [s for i, s in probe.ble_connection_states() if i == ADDR]

    async def body():
        first = asyncio.ensure_future(probe.ble_connect(ADDR))
        await until(lambda: peer.calls(DEV, "Connect"), 10, "Connect")
        second = asyncio.ensure_future(probe.ble_connect(ADDR))  # waits for the first's turn
        probe.hold_cancel_signals(True)
        try:
            for task in (first, second):
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            peer.mock.HoldUnresolved(ADDR, False)
            await until(lambda: seen() == [0, 1], 10, "the first connect's outcome")
            await settle(0.5)  # the turn went on to the second meanwhile
        finally:
            probe.hold_cancel_signals(False)
        await settle()
        assert len(peer.calls(DEV, "Connect")) == 1 and seen() == [0, 1]
        peer.mock.DropLink(ADDR)  # the listener reports the loss: nothing left it muted
        await until(lambda: seen() == [0, 1, 3], 10, "Disconnected from the listener")
    run(body())


# ---- outcomes that match the link ---------------------------------------------------

INFO_CHAR = DEV + "/service0003/char0301"  # Manufacturer Name String, read after the subscriptions


def test_link_lost_during_the_reads_ends_with_one_disconnected_and_no_stream(env, caplog, tmp_path):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(info=INFO), known=True)
    began = tmp_path / "read-began"
    # The mock serves nothing during the slow read: the loss sent meanwhile
    # comes right after it, before the connect's next read.
    peer.mock.SetCallDelay(INFO_CHAR, "ReadValue", 1.0, str(began))

    async def body():
        task = asyncio.ensure_future(ble.connect(ADDR))
        await until(began.exists, 10, "the slow read")
        peer.mock.DropLink(ADDR)
        with pytest.raises(RuntimeError, match="Link lost while setting up the connection"):
            await asyncio.wait_for(task, 20)
        await settle()
        assert states(rec) == [0, 3]
        assert not peer.prop(DEV, DEVICE_IFACE, "Connected")
        # No stream was left behind: a connect that then fails to subscribe
        # has no streaming link to keep and takes its own down.
        peer.mock.SetCallDelay(INFO_CHAR, "ReadValue", -1, "")
        peer.mock.FailNextCall(DEV + "/service0001/char0101", "StartNotify", "org.bluez.Error.Failed")
        with pytest.raises(RuntimeError, match="org.bluez.Error.Failed"):
            await ble.connect(ADDR)
        await settle()
    run(body())
    assert states(rec) == [0, 3, 0, 3]
    assert not peer.prop(DEV, DEVICE_IFACE, "Connected")
    assert "Link lost while setting up the connection" in lines(caplog, logging.ERROR, "Failed to connect")[0]


def test_failed_repeat_connect_keeps_the_streaming_link(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)

    async def body():
        await connected(peer, rec)
        peer.mock.FailNextCall(DEV + "/service0001/char0101", "StartNotify", "org.bluez.Error.Failed")
        await ble.connect(ADDR)
        assert peer.mock.Notify(ADDR, TALVENN_DATA, b"\x05")
        await until(lambda: rec.of("received_data"), 10, "data over the kept link")
    run(body())
    assert states(rec) == [0, 1, 0, 1]
    assert peer.prop(DEV, DEVICE_IFACE, "Connected")
    assert peer.calls(DEV, "Disconnect") == []
    (err,) = lines(caplog, logging.ERROR, "Failed to connect to peripheral: ")
    assert "org.bluez.Error.Failed" in err


# ---- callables off the bus thread -------------------------------------------------------

OTHER = "11:22:33:44:55:66"
OTHER_DEV = ADAPTER + "/dev_11_22_33_44_55_66"


def test_a_blocked_data_callable_delays_no_other_kind(env):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    peer.add_le_device(OTHER, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    entered, release, left = threading.Event(), threading.Event(), []

    def blocked(ident, data):
        entered.set()
        release.wait(20)
        left.append(data)
    ble.set_received_data_callback(blocked)

    async def body():
        await connected(peer, rec)
        assert peer.mock.Notify(ADDR, TALVENN_DATA, b"\x01")
        await until(entered.is_set, 10, "the blocked callable")
        try:
            await connected(peer, rec, OTHER)  # its reports do not wait for the blocked callable
            assert left == []
        finally:
            release.set()
        await until(lambda: left, 10, "the callable to return")
    run(body())
    assert [e[0] for e in rec.events if e[1] == OTHER] == ["connection_state", "device_info", "connection_state"]


def test_a_data_callable_may_wait_for_a_disconnect_of_another_device(env):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    peer.add_le_device(OTHER, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    results = []

    async def body():
        loop = asyncio.get_running_loop()

        async def disconnect_other():
            return await ble.disconnect(OTHER)

        def waits(ident, data):
            results.append(asyncio.run_coroutine_threadsafe(disconnect_other(), loop).result(10))
        ble.set_received_data_callback(waits)
        await connected(peer, rec)
        await connected(peer, rec, OTHER)
        assert peer.mock.Notify(ADDR, TALVENN_DATA, b"\x01")
        await until(lambda: results, 15, "the callable's disconnect")
        await until(lambda: 3 in states(rec, OTHER), 10, "Disconnected")
    run(body())
    assert results == [()]
    assert states(rec, OTHER) == [0, 1, 2, 3]
    assert not peer.prop(OTHER_DEV, DEVICE_IFACE, "Connected")


def test_a_slow_set_up_holds_up_no_other_peripheral(env):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True, hold=True)
    peer.add_le_device(OTHER, uuids=[TALVENN], gatt=cap_gatt(), known=True)

    async def body():
        slow = asyncio.ensure_future(ble.connect(ADDR))
        await until(lambda: peer.calls(DEV, "Connect"), 10, "the slow connect's Connect")
        await connected(peer, rec, OTHER)  # while the slow one still waits for its services
        assert not slow.done() and states(rec) == [0]
        peer.mock.HoldUnresolved(ADDR, False)
        assert await asyncio.wait_for(slow, 20) == ()
    run(body())
    assert states(rec) == [0, 1] and states(rec, OTHER) == [0, 1]


def test_connect_resolves_after_its_reports_ran(env):
    peer, _rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    seen = []
    ble.set_connection_state_callback(lambda i, s: (time.sleep(0.2), seen.append(("state", s))))
    ble.set_device_info_callback(lambda i, info: (time.sleep(0.2), seen.append(("info",))))

    async def body():
        await ble.connect(ADDR)
        return list(seen)
    assert run(body()) == [("state", 0), ("info",), ("state", 1)]


# ---- the adapter or bluetoothd going away ----------------------------------------------

async def refused_start():
    """What start_scan raises once the module has seen the adapter go (unplugged
    or powered off). A start called before that still finds the scan running:
    it sends nothing and resolves, so the next one is tried."""
    deadline = time.monotonic() + 10
    while True:
        try:
            await ble.start_scan()
        except RuntimeError as err:
            return str(err)
        assert time.monotonic() < deadline, "start_scan never raised without an adapter"
        await asyncio.sleep(0.01)


# how the adapter goes, and how it comes back
ADAPTER_LOSSES = {
    "unplugged": (lambda mock: mock.UnplugLEAdapter("hci0"), lambda mock: mock.AddLEAdapter("hci0", "host")),
    # suspend, rfkill, a power-off by another program: discovery stops with the power
    "powered off": (lambda mock: mock.SetPowered("hci0", False), lambda mock: mock.SetPowered("hci0", True)),
}


@pytest.mark.parametrize("init", [False, True], ids=["back", "back and init_adapter"])
@pytest.mark.parametrize("scanning", [True, False], ids=["scan running", "no scan"])
@pytest.mark.parametrize("loss", ADAPTER_LOSSES)
def test_an_unplugged_or_powered_off_adapter_ends_the_scan_and_once_back_a_start_scans_again(env, loss, scanning,
                                                                                              init):
    peer, rec = env
    lose, restore = ADAPTER_LOSSES[loss]
    peer.add_le_device(ADDR, name="cap", uuids=[TALVENN], manufacturer={0x4556: b"\x50\x01"})

    async def body():
        if scanning:
            await scan(peer)
            await until(lambda: rec.of("scan_result"), 10, "a result before the adapter goes")
        lose(peer.mock)
        try:
            refused = await refused_start()
            # One line, as every failure's first line (unplugged, BlueZ's text ends in a line break).
            assert refused.startswith("Failed to start scan: ") and "\n" not in refused, repr(refused)
            with pytest.raises(RuntimeError, match="^Failed to start scan: "):
                await ble.start_scan()  # refused, the flag stays off: asked again
            assert await ble.stop_scan() == ()
        finally:
            restore(peer.mock)
        rec.clear()
        sent = len(peer.calls(ADAPTER, "StartDiscovery"))
        if init:
            await ble.init_adapter()
        await scan(peer)  # BlueZ discovers again
        peer.set_manufacturer_data(ADDR, {0x4556: b"\x51\x01"})  # a device it still knew advertises anew
        await until(lambda: rec.of("scan_result"), 10, "a result from the adapter back")
        return len(peer.calls(ADAPTER, "StartDiscovery")) - sent
    assert run(body()) == 1
    assert {i for i, _r in rec.of("scan_result")} == {ADDR}


def update_adapter(peer, changes):
    """The adapter's properties change as the peer says, signalled at once."""
    mock = dbus.Interface(peer.bus.get_object("org.bluez", ADAPTER), "org.freedesktop.DBus.Mock")
    mock.UpdateProperties(ADAPTER_IFACE, changes)


async def discovery_stopped(peer):
    update_adapter(peer, {"Discovering": dbus.Boolean(False)})


async def power_cycled_alone(peer):
    update_adapter(peer, {"Powered": dbus.Boolean(False)})
    update_adapter(peer, {"Powered": dbus.Boolean(True)})


async def stopped_with_a_late_signal(peer):
    peer.mock.SetLateStopSignal("hci0", True)
    await ble.stop_scan()
    await ble.start_scan()  # the stop's Discovering false comes before this start's answers


async def start_until_sent(peer):
    """Starts until one sends StartDiscovery: one called before the module has
    seen the end still finds the scan running and sends nothing."""
    sent = len(peer.calls(ADAPTER, "StartDiscovery"))
    deadline = time.monotonic() + 10
    while len(peer.calls(ADAPTER, "StartDiscovery")) == sent:
        assert time.monotonic() < deadline, "no start_scan sent StartDiscovery"
        await ble.start_scan()
        await asyncio.sleep(0.01)


# name: (what a running scan meets, whether that ends it)
DISCOVERY_ENDS = {
    # bluetoothd ends discovery with the adapter still powered
    "Discovering false": (discovery_stopped, True),
    # a power cycle signalled without Discovering
    "Powered false, then true": (power_cycled_alone, True),
    # stopped, then started again: the stop's Discovering false comes as late
    # as bluetoothd may send it, after the start has asked and before its answer
    "a stop's late Discovering false": (stopped_with_a_late_signal, False),
}


@pytest.mark.parametrize("case", DISCOVERY_ENDS)
def test_discovery_ended_after_the_start_answered_ends_the_scan_and_an_earlier_end_does_not(env, case):
    peer, rec = env
    meet, ends = DISCOVERY_ENDS[case]
    peer.add_le_device(ADDR, name="cap", uuids=[TALVENN], manufacturer={0x4556: b"\x50\x01"})

    async def body():
        await scan(peer)
        await meet(peer)
        sent = len(peer.calls(ADAPTER, "StartDiscovery"))
        await (start_until_sent(peer) if ends else ble.start_scan())
        rec.clear()
        peer.set_manufacturer_data(ADDR, {0x4556: b"\x51\x01"})
        await until(lambda: rec.of("scan_result"), 10, "a result of the scan")
        return len(peer.calls(ADAPTER, "StartDiscovery")) - sent
    assert run(body()) == (1 if ends else 0)
    assert peer.prop(ADAPTER, ADAPTER_IFACE, "Discovering")


def test_bluetoothd_restart_takes_links_down_and_everything_works_again(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)

    async def body():
        await connected(peer, rec)
        await scan(peer)
        peer.stop_bluez()
        await until(lambda: 3 in states(rec), 10, "Disconnected")
        with pytest.raises(RuntimeError, match="BlueZ left the system bus"):
            await ble.connect(ADDR)  # BlueZ is gone: that is the cause named
        peer.start_bluez()
        peer.mock.AddLEAdapter("hci0", "host")
        peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
        await ble.init_adapter()
        await scan(peer)  # the scan flag went with bluetoothd: this start goes through
        await connected(peer, rec)
        assert peer.mock.Notify(ADDR, TALVENN_DATA, b"\x02")
        await until(lambda: rec.of("received_data"), 10, "data after the restart")
    run(body())
    assert states(rec) == [0, 1, 3, 0, 3, 0, 1]
    assert rec.of("received_data") == [(ADDR, b"\x02")]
    (err,) = lines(caplog, logging.ERROR, "Failed to connect to peripheral: ")
    assert "BlueZ left the system bus" in err


# ---- texts a caller may parse --------------------------------------------------------------

def test_device_address_record_escapes_the_name(env, caplog):
    peer, rec = env
    peer.add_le_device(ADDR, name='ca"p\n', uuids=[TALVENN], manufacturer={0x4556: b"\x50\x01"})
    run(scan(peer))
    run(until(lambda: rec.of("scan_result"), 10, "scan result"))
    (line,) = lines(caplog, logging.INFO, "Device address: ")
    assert 'name: Some("ca\\"p\\n"), RSSI' in line


def test_long_malformed_id_is_quoted_cut_and_escaped(env, caplog):
    ident = 'é"' * 40
    with pytest.raises(RuntimeError) as raised:
        run(lambda: ble.connect(ident))
    (err,) = lines(caplog, logging.ERROR, "Failed to connect to peripheral: ")
    assert str(raised.value) == err
    assert ('Invalid peripheral id "' + 'é\\"' * 32 + '": ') in err
