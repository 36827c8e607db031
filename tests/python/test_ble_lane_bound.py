"""A received-data callable that stalls while notifications pour in: its
lane keeps a bounded number of deliveries, drops the oldest, says how many
(and of which peripheral) in one error record, goes on in order once the
callable returns, and says when it has caught up. Runs in a fresh
interpreter (resident size, a callable that may never return)."""
import pathlib

import pytest

from subproc import run_python

SIM = str(pathlib.Path(__file__).resolve().parents[1] / "sim")
HERE = str(pathlib.Path(__file__).resolve().parent)

NOTIFICATIONS = 100_000

SCRIPT = f"""
import asyncio, logging, os, struct, sys, threading
sys.path[:0] = [{SIM!r}, {HERE!r}]
from ble_fixtures import ADDR, BATTERY, TALVENN, TALVENN_DATA, cap_gatt, start_peer, until
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append((r.levelname, r.getMessage()))
logging.getLogger("ra_duvuvi_zaz").addHandler(Keep())
logging.getLogger("ra_duvuvi_zaz").setLevel(logging.INFO)
import ra_duvuvi_zaz
ble = ra_duvuvi_zaz.ble

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

peer = start_peer()
try:
    peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
    entered, release, seen, battery = threading.Event(), threading.Event(), [], []
    def stalls(ident, value):
        seen.append(value)
        entered.set()
        release.wait(300)
    ble.set_received_data_callback(stalls)
    ble.set_battery_level_callback(lambda ident, level: battery.append(level))

    async def main():
        await ble.init_adapter()
        await ble.connect(ADDR)
        assert peer.mock.Notify(ADDR, TALVENN_DATA, b"first")
        await until(entered.is_set, 10, "the stalled callable")
        before = resident()
        assert peer.mock.NotifyBurst(ADDR, TALVENN_DATA, {NOTIFICATIONS}, timeout=300)
        # Notifications come in bus order: once the battery one is delivered
        # on its own lane, every data one before it has been queued.
        assert peer.mock.Notify(ADDR, BATTERY, b"\\x42")
        await until(lambda: battery == [0x42], 120, "the battery marker")
        grown = resident() - before
        assert grown < 6 * 2**20, f"resident size grew by {{grown}} bytes"
        errors = [m for lvl, m in records if lvl == "ERROR"]
        release.set()
        await until(lambda: [m for lvl, m in records if lvl == "ERROR"], 30, "the error record")
        record = [m for lvl, m in records if lvl == "ERROR"]
        prefix = "Delivery lane ble-data lagged behind, dropped "
        assert len(record) == 1 and record[0].startswith(prefix), record
        dropped = int(record[0][len(prefix):].split()[0])
        await until(lambda: len(seen) == 1 + {NOTIFICATIONS} - dropped, 60, "the kept deliveries")
        await asyncio.sleep(0.3)
        return grown, errors, dropped
    grown, errors_while_stalled, dropped = asyncio.run(asyncio.wait_for(main(), 400))
    kept = [struct.unpack_from("<I", v)[0] for v in seen[1:]]
    print("grown", grown, "dropped", dropped, "kept", len(kept))
    assert seen[0] == b"first"
    assert errors_while_stalled == [], errors_while_stalled  # one record, once the lane moves again
    assert 1_000 <= len(kept) <= 10_000, len(kept)
    assert kept == list(range(dropped, {NOTIFICATIONS})), (kept[:3], kept[-3:])
    # One error record, naming the peripheral whose deliveries went, then
    # one that says the lane caught up, with nothing dropped since.
    assert [(lvl, m) for lvl, m in records if lvl == "ERROR" or m.startswith("Delivery lane")] == [
        ("ERROR", f"Delivery lane ble-data lagged behind, dropped {{dropped}} deliveries ({{dropped}} of {{ADDR}})"),
        ("INFO", "Delivery lane ble-data caught up, dropped 0 deliveries since its last record")]
finally:
    release.set()
    peer.stop()
print("ok")
"""


@pytest.mark.alone
def test_stalled_data_callable_keeps_a_bounded_queue():
    out = run_python(SCRIPT, timeout=600)
    assert out.splitlines()[-1] == "ok", out
