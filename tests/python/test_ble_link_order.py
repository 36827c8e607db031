"""A peripheral's connects and disconnects, gathered, against the BlueZ mock on
pools of one and two workers: BlueZ receives them in call order, each whole
(a failed connect's clean-up included) before the next, and once the last has
resolved the link and the last reported state are what that call asked for.

The peripheral resolves its services only some time after the first Connect,
so a call that overtook a connect would find it still setting up; and a
connect whose set-up fails waits before it cleans up (the layer's test seam,
reached through the test probe, which carries its own copy of the layer), so
a later call's link would be up by then for the clean-up to meet. The pool
size is read once per process, so each case runs in a fresh interpreter."""
import json
import pathlib

import pytest

from probes import probe_path_line
from subproc import run_python

SIM = str(pathlib.Path(__file__).resolve().parents[1] / "sim")
HERE = str(pathlib.Path(__file__).resolve().parent)

CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED = 0, 1, 2, 3

# name: (the calls, gathered in this order; whether the first connect fails to
# subscribe; BlueZ's calls; the states reported, in order; connected at the end)
CASES = {
    "connect, disconnect, connect": (["connect", "disconnect", "connect"], False, ["Connect", "Disconnect", "Connect"],
                                     [CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED, CONNECTING, CONNECTED],
                                     True),
    # a disconnect with no link: BlueZ refuses it and nothing goes down
    "disconnect, connect": (["disconnect", "connect"], False, ["Disconnect", "Connect"],
                            [DISCONNECTING, CONNECTING, CONNECTED], True),
    "connect, disconnect": (["connect", "disconnect"], False, ["Connect", "Disconnect"],
                            [CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED], False),
    "connect, connect": (["connect", "connect"], False, ["Connect", "Connect"],
                         [CONNECTING, CONNECTED, CONNECTING, CONNECTED], True),
    # the first takes its own link down and raises, before the second brings one up
    "connect that fails on its own, connect": (["connect", "connect"], True, ["Connect", "Disconnect", "Connect"],
                                               [CONNECTING, DISCONNECTED, CONNECTING, CONNECTED], True),
}

SCRIPT = f"""
import asyncio, json, sys
sys.path[:0] = [{SIM!r}, {HERE!r}]
import _rdz_probe as probe
from ble_fixtures import ADDR, DEV, TALVENN, cap_gatt, settle, start_peer, until
RX = DEV + "/service0001/char0101"
peer = start_peer()
METHODS = ("Connect", "Disconnect")


def bluez_calls():
    log = peer.bus.get_object("org.bluez", DEV).GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
    return [str(name) for _t, name, _a in log if str(name) in METHODS]


async def resolve_late():
    # Services resolve a while after the first Connect: long enough for
    # calls sent meanwhile to reach the peripheral first.
    await until(lambda: "Connect" in bluez_calls(), 60, "the first Connect")
    await asyncio.sleep(0.3)
    peer.mock.HoldUnresolved(ADDR, False)


async def main():
    await probe.ble_init_adapter()
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True, hold=True)
    if FAIL_FIRST_SUBSCRIBE:
        peer.mock.FailNextCall(RX, "StartNotify", "org.bluez.Error.Failed")
    probe.ble_pause_before_undo(0.3)
    probe.ble_record_connection_states()
    calls = [getattr(probe, "ble_" + name)(ADDR) for name in CALLS]
    results, _ = await asyncio.gather(asyncio.gather(*calls, return_exceptions=True), resolve_late())
    await settle()  # a report no call made would show up meanwhile
    return {{"results": [type(r).__name__ + ": " + str(r).split(":")[0] if isinstance(r, BaseException) else list(r)
                         for r in results], "bluez calls": bluez_calls(),
             "states": [s for ident, s in probe.ble_connection_states() if ident == ADDR],
             "connected": bool(peer.prop(DEV, "org.bluez.Device1", "Connected"))}}


try:
    print("RESULT " + json.dumps(asyncio.run(asyncio.wait_for(main(), 90))))
finally:
    peer.stop()
"""


@pytest.mark.parametrize("workers", ["1", "2"])
@pytest.mark.parametrize("case", CASES)
def test_the_calls_reach_bluez_in_call_order_and_the_last_one_decides_the_link(case, workers):
    calls, fail_first_subscribe, bluez, states, connected = CASES[case]
    given = f"CALLS = {json.dumps(calls)}\nFAIL_FIRST_SUBSCRIBE = {fail_first_subscribe}\n"
    out = run_python(probe_path_line() + given + SCRIPT, env={"RA_DUVUVI_ZAZ_WORKER_THREADS": workers}, timeout=150)
    seen = json.loads([ln for ln in out.splitlines() if ln.startswith("RESULT ")][-1][7:])
    results = [[]] * len(calls)
    if fail_first_subscribe:
        results[0] = "RuntimeError: Failed to connect to peripheral"
    assert seen == {"results": results, "bluez calls": bluez, "states": states, "connected": connected}
