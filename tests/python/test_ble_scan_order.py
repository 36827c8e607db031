"""Scan starts and stops against the BlueZ mock, on pools of one and two
workers: BlueZ receives them in call order, and once the last call has
resolved the adapter and the scan flag are what that call asked for. The pool
size is read once per process, so each pool runs in a fresh interpreter."""
import json
import pathlib

import pytest

from subproc import run_python

SIM = str(pathlib.Path(__file__).resolve().parents[1] / "sim")
HERE = str(pathlib.Path(__file__).resolve().parent)

SDF, START, STOP = "SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"

# name: (slow SetDiscoveryFilter in seconds, BlueZ's calls in order, discovering at the end)
CASES = {
    # awaited one after the other; the start's StartDiscovery waits for a slow filter
    "start; stop": (0.5, [SDF, START, STOP], False),
    # a scan runs; then a stop and a start called together
    "start; 0.3 s; stop + start": (0, [SDF, START, STOP, SDF, START], True),
    # the same while the first start still waits for its filter
    "start; 0.3 s; stop + start, filter pending": (0.5, [SDF, START, STOP, SDF, START], True),
    # a stop cancelled while it waits for the start before it sends nothing
    "start; stop cancelled while it waits its turn": (1.0, [SDF, START], True),
}

SCRIPT = f"""
import asyncio, json, sys, time
sys.path[:0] = [{SIM!r}, {HERE!r}]
import ra_duvuvi_zaz
from ble_fixtures import ADAPTER, ADDR, TALVENN, start_peer
ble = ra_duvuvi_zaz.ble
peer = start_peer()
adapter = peer.bus.get_object("org.bluez", ADAPTER)
results = []
ble.set_scan_result_callback(lambda ident, r: results.append(r.battery_level))


def calls():
    log = adapter.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
    return [str(name) for _t, name, _a in log if str(name) in ({SDF!r}, {START!r}, {STOP!r})]


def discovering():
    return bool(peer.prop(ADAPTER, "org.bluez.Adapter1", "Discovering"))


async def flag_on(probe):
    # The listener reports an advertisement only while the flag is set.
    peer.set_manufacturer_data(ADDR, {{0x4556: bytes([probe, 1])}})
    deadline = time.monotonic() + 3
    while probe not in results and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    return probe in results


async def run_case(name):
    if name == "start; stop":
        await ble.start_scan()
        await ble.stop_scan()
    elif name.startswith("start; 0.3 s; stop + start"):
        first = asyncio.ensure_future(ble.start_scan())
        await asyncio.sleep(0.3)
        assert await asyncio.gather(ble.stop_scan(), ble.start_scan()) == [(), ()]
        await first
    else:
        first = asyncio.ensure_future(ble.start_scan())
        await asyncio.sleep(0.2)
        stop = asyncio.ensure_future(ble.stop_scan())
        await asyncio.sleep(0.1)
        stop.cancel()
        await first
        try:
            await stop
        except asyncio.CancelledError:
            return "cancelled"
    return "resolved"


async def observe(name, delay, probe):
    peer.mock.ResetLE()
    peer.add_le_device(ADDR, uuids=[TALVENN], manufacturer={{0x4556: b"\\x00\\x01"}}, known=True)
    if delay:
        peer.mock.SetCallDelay(ADAPTER, {SDF!r}, delay, "")
    last = await run_case(name)
    seen = {{"last call": last, "calls": calls(), "discovering": discovering(), "flag": await flag_on(probe)}}
    # A call that changes nothing sends nothing: a stop with no scan, a start while one runs.
    sent = len(seen["calls"])
    await (ble.start_scan() if seen["flag"] else ble.stop_scan())
    seen["repeat sent"] = calls()[sent:]
    seen["discovering after repeat"] = discovering()
    await ble.stop_scan()
    return seen


async def main(cases):
    await ble.init_adapter()
    out = {{}}
    for probe, (name, delay) in enumerate(cases, start=10):
        out[name] = await observe(name, delay, probe)
    return out


try:
    print("RESULT " + json.dumps(asyncio.run(asyncio.wait_for(main(CASES), 90))))
finally:
    peer.stop()
"""


@pytest.mark.parametrize("workers", ["1", "2"])
def test_scan_calls_reach_bluez_in_call_order_and_the_last_one_decides(workers):
    cases = json.dumps([[name, delay] for name, (delay, _c, _d) in CASES.items()])
    out = run_python(f"CASES = {cases}\n" + SCRIPT, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers}, timeout=150)
    seen = json.loads([ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1][7:])
    expected = {name: {"last call": "cancelled" if "cancelled" in name else "resolved", "calls": order,
                       "discovering": on, "flag": on, "repeat sent": [], "discovering after repeat": on}
                for name, (_delay, order, on) in CASES.items()}
    assert seen == expected, json.dumps(seen, indent=1)
