"""The ble module without its peers: no system bus at all, or a bus whose
BlueZ has no adapter. The layer's adapter, listener and scan flag are
process-wide, so each case runs in a fresh interpreter."""
import pathlib

import pytest

from subproc import run_python

SIM = str(pathlib.Path(__file__).resolve().parents[1] / "sim")
HERE = str(pathlib.Path(__file__).resolve().parent)

PRELUDE = f"""
import asyncio, logging, sys, time
sys.path[:0] = [{SIM!r}, {HERE!r}]
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelname, r.getMessage()))
logging.getLogger("ra_duvuvi_zaz").addHandler(Keep())
logging.getLogger("ra_duvuvi_zaz").setLevel(logging.DEBUG)
import ra_duvuvi_zaz
ble = ra_duvuvi_zaz.ble
def lib():
    return [(lvl, m) for n, lvl, m in records if n == "ra_duvuvi_zaz.ble.lib"]
"""


@pytest.mark.alone
def test_no_bus_every_call_resolves_and_the_process_exits_cleanly(tmp_path):
    out = run_python("""
        states = []
        ble.set_connection_state_callback(lambda *a: states.append(a))
        async def main():
            t = time.monotonic()
            results = []
            for make in (ble.init_adapter, ble.start_scan, ble.stop_scan, lambda: ble.connect("A4:C1:38:0B:7E:22"),
                         lambda: ble.disconnect("A4:C1:38:0B:7E:22"), ble.init_adapter):
                results.append(await asyncio.wait_for(make(), 10))
            return results, time.monotonic() - t
        results, took = asyncio.run(main())
        assert results == [()] * 6, results
        assert took < 10, took
        assert states == []
        errors = [m for lvl, m in lib() if lvl == "ERROR"]
        assert errors == ["No central adapter available."] * 2, lib()
        print("ok")
    """, env={"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus-here"}, prelude=PRELUDE, timeout=60)
    assert out.strip() == "ok"


def test_no_adapter_stores_nothing_and_a_start_without_adapter_clears_the_flag():
    out = run_python("""
        from bluez_peer import BluezPeer
        import os
        peer = BluezPeer()
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = peer.address
        try:
            async def main():
                assert await ble.init_adapter() == ()
                assert lib() == [], lib()  # no adapter: nothing logged, nothing stored
                await ble.connect("A4:C1:38:0B:7E:22")
                assert lib() == [("ERROR", "No central adapter available.")], lib()
                await ble.start_scan()  # no adapter: the start task clears the flag again
                await asyncio.sleep(0.2)
                path = peer.mock.AddLEAdapter("hci0", "host")
                await ble.init_adapter()
                await ble.start_scan()
                deadline = time.monotonic() + 10
                while not peer.calls(path, "StartDiscovery"):
                    assert time.monotonic() < deadline, "no scan started"
                    await asyncio.sleep(0.02)
                await ble.stop_scan()
            asyncio.run(asyncio.wait_for(main(), 30))
        finally:
            peer.stop()
        print("ok")
    """, prelude=PRELUDE, timeout=90)
    assert out.strip() == "ok"


def test_exit_leaves_a_blocked_callable_and_drops_what_is_queued():
    out = run_python("""
        import threading
        from ble_fixtures import ADDR, TALVENN, TALVENN_DATA, cap_gatt, start_peer
        peer = start_peer()
        try:
            entered = threading.Event()
            never = threading.Event()
            def blocked(ident, data):
                entered.set()
                never.wait()
            ble.set_received_data_callback(blocked)
            peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
            async def main():
                await ble.init_adapter()
                await ble.connect(ADDR)
                for i in range(3):
                    assert peer.mock.Notify(ADDR, TALVENN_DATA, bytes([i]))
                while not entered.is_set():
                    await asyncio.sleep(0.01)
            asyncio.run(asyncio.wait_for(main(), 30))
        finally:
            peer.stop()
        print("ok")
    """, prelude=PRELUDE, timeout=60)
    assert out.strip() == "ok"
