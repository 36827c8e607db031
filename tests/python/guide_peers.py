"""The simulated devices that docs/GUIDE.md's examples run against. A block's
first line "# needs: <peer>" names one of PEERS; entering the peer yields a
Run: the environment the block reads its device's address from, and what to
run the interpreter under (a network namespace for mDNS, with a responder
announcing a cap inside it, or set up by the guide's own netns.sh). A block
that starts simulators of its own imports them from tests/sim on PYTHONPATH,
as the guide says, and runs in a directory outside the checkout."""
import asyncio
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Optional

import dbus
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(os.path.dirname(HERE), "sim")
ROOT = os.path.dirname(os.path.dirname(HERE))
GUIDE = os.path.join(ROOT, "docs", "GUIDE.md")
sys.path.insert(0, SIM)

from ble_fixtures import TALVENN, TALVENN_DATA, TALVENN_WRITE, cap_gatt  # noqa: E402
from bluez_peer import BluezPeer  # noqa: E402
from cap_sim import APP, BLE, CapSim, frame, split_frames  # noqa: E402
from hand_sim import HandSim  # noqa: E402
from kit_sim import KitSim  # noqa: E402

CAP_ADDR = "A4:C1:38:0B:7E:22"
CHAR_IFACE = "org.bluez.GattCharacteristic1"


@dataclass
class Run:
    env: dict = field(default_factory=dict)
    prefix: list = field(default_factory=list)  # the command the interpreter runs under
    prelude: str = ""  # run before the block, in its interpreter
    cwd: Optional[str] = None  # where the block runs; None: the test's own


@contextlib.contextmanager
def no_peer():
    yield Run()


@contextlib.contextmanager
def hand():
    """A hand with V2 firmware answering slave id 1; it switches to its upgrade
    mode when asked, as a real one does."""
    with HandSim(slave_ids=(1,), fw_type="V2Standard") as sim:
        yield Run(env={"HAND_PORT": sim.path})


@contextlib.contextmanager
def hand_v1():
    """The same hand with V1 firmware: its upgrade is the protobuf one."""
    with HandSim(slave_ids=(1,), fw_type="V1Standard") as sim:
        yield Run(env={"HAND_PORT": sim.path})


@contextlib.contextmanager
def hand_sku_9():
    """The V2 hand, its SKU register holding 9: a code no `SkuType` member has."""
    with HandSim(slave_ids=(1,), fw_type="V2Standard") as sim:
        bank = sim.banks[1]
        bank.holding[bank.addresses["SkuType"]] = 9
        yield Run(env={"HAND_PORT": sim.path})


@contextlib.contextmanager
def hands_v1_v2():
    """One line, three hands: V1 firmware at slave id 1, V2 at 2 and 3."""
    with HandSim(slave_ids=(1, 2, 3), fw_type="V2Standard", fw_types={1: "V1Standard"}) as sim:
        yield Run(env={"HAND_PORT": sim.path})


@contextlib.contextmanager
def kit(imu_samples=1, afe_samples=1):
    """The kit; each IMU report carries `imu_samples` samples of each sensor,
    each AFE report `afe_samples` samples of each channel."""
    with KitSim(stream_period=0.005, imu_samples=imu_samples, afe_samples=afe_samples) as sim:
        yield Run(env={"KIT_PORT": sim.path})


@contextlib.contextmanager
def cap(eeg_rate=250, eeg_blocks=15000):
    """The cap on 127.0.0.1, served from an event loop of its own, set as the
    guide's table says its examples run against: on start_eeg_stream it streams
    `eeg_blocks` EEG blocks (a minute at 250 Hz) at `eeg_rate` blocks per
    second, then stops, and it streams lead-off blocks for each chip asked."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="guide-cap", daemon=True)
    thread.start()

    async def start():
        sim = CapSim()
        sim.eeg_stream_blocks, sim.eeg_stream_rate = eeg_blocks, eeg_rate
        return await sim.start()

    try:
        sim = asyncio.run_coroutine_threadsafe(start(), loop).result(30)
        try:
            yield Run(env={"CAP_HOST": "127.0.0.1", "CAP_PORT": str(sim.port)})
        finally:
            asyncio.run_coroutine_threadsafe(sim.stop(), loop).result(30)
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


class CapBleModule(threading.Thread):
    """The cap's Bluetooth LE module: reads the requests written to its write
    characteristic and answers each with a notification on its data one."""

    def __init__(self, peer, pb):
        super().__init__(name="guide-cap-ble", daemon=True)
        self.peer, self.pb = peer, pb
        self.stopped = threading.Event()

    def _write_char(self):
        om = dbus.Interface(self.peer.bus.get_object("org.bluez", "/"), "org.freedesktop.DBus.ObjectManager")
        for path, ifaces in om.GetManagedObjects().items():
            if str(ifaces.get(CHAR_IFACE, {}).get("UUID", "")) == TALVENN_WRITE:
                return str(path)
        return None

    def _answer(self, req):
        reply = self.pb.BleApp(msg_id=req.msg_id)
        if req.HasField("device_info_req"):
            reply.device_info.model, reply.device_info.sn = "WCAP-32", "SN0001"
        if req.HasField("wifi_status_req"):
            reply.wifi_status = self.pb.WIFI_STATUS_CONN_SUCCESS
        if req.HasField("wifi_config_req"):
            reply.wifi_config.wpa_config.ssid = "lab"
        self.peer.mock.Notify(CAP_ADDR, TALVENN_DATA, frame(reply.SerializeToString(), src=BLE, dst=APP))

    def run(self):
        seen, rx, path = 0, b"", None
        while not self.stopped.wait(0.02):
            try:
                path = path or self._write_char()
                calls = self.peer.calls(path, "WriteValue") if path else []
            except dbus.exceptions.DBusException:  # the link dropped: the characteristic went with it
                seen, rx, path = 0, b"", None
                continue
            for value, _options in calls[seen:]:
                rx += bytes(value)
            seen = len(calls)
            frames, rx = split_frames(rx)
            for _src, _dst, payload, ok in frames:
                if ok:
                    self._answer(self.pb.AppBle.FromString(payload))


@contextlib.contextmanager
def ble():
    """BlueZ on a private system bus with one adapter and one cap advertising."""
    peer = BluezPeer()
    module = None
    try:
        peer.mock.AddLEAdapter("hci0", "host")
        peer.add_le_device(CAP_ADDR, name="WCAP-32", rssi=-60, uuids=[TALVENN], manufacturer={0x4556: b"\x50\x01"},
                           gatt=cap_gatt(info={0x2A29: b"Velmora", 0x2A24: b"WCAP-32", 0x2A25: b"SN0001"}))
        module = CapBleModule(peer, CapSim().pb)
        module.start()
        yield Run(env={"DBUS_SYSTEM_BUS_ADDRESS": peer.address})
    finally:
        if module is not None:
            module.stopped.set()
            module.join(10)
        peer.stop()


def _unshare():
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.fail("cannot create a network namespace: 'unshare' is not installed")
    probe = subprocess.run([unshare, "-n", "true"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        pytest.fail("cannot create a network namespace (it needs root, as in CI): " + probe.stderr.strip())
    return unshare


@contextlib.contextmanager
def mdns():
    """A network namespace of the block's own, loopback up, and a zeroconf
    responder in it announcing cap "SN0001" at 127.0.0.1:4321."""
    unshare = _unshare()
    prelude = f"""
import atexit as _atexit, logging as _logging, sys as _sys
_sys.path[:0] = [{HERE!r}, {SIM!r}]
import mdns_netns as _netns
_logging.getLogger().removeHandler(_netns.LOG)
_logging.getLogger().setLevel(_logging.WARNING)
_netns.net_up()
_responder = _netns.Responder()
_atexit.register(_responder.close)
_responder.register("cap-1", port=4321, txt=[["model", "WCAP-32"], ["sn", "SN0001"]])
del _atexit, _logging, _sys, _netns
"""
    yield Run(prefix=[unshare, "-n"], prelude=prelude)


def netns_script():
    """The guide's netns.sh, as written there: the namespace's set-up, then
    `exec "$@"`."""
    with open(GUIDE) as f:
        m = re.search(r"^```sh\n(# netns\.sh.*?)^```", f.read(), re.S | re.M)
    if m is None:
        pytest.fail("docs/GUIDE.md has no sh block starting '# netns.sh'")
    return m.group(1)


@contextlib.contextmanager
def own_sims():
    """Nothing running: the block starts its own simulators, imported from
    tests/sim on PYTHONPATH, in a directory of its own."""
    path = os.pathsep.join(p for p in (SIM, os.environ.get("PYTHONPATH")) if p)
    with tempfile.TemporaryDirectory(prefix="guide-") as cwd:
        yield Run(env={"PYTHONPATH": path}, cwd=cwd)


@contextlib.contextmanager
def netns():
    """A network namespace set up by the guide's netns.sh (loopback up,
    multicast routed to it) and nothing in it: the block starts its own cap
    and responder, as under `sim`."""
    with own_sims() as run:
        run.prefix = [_unshare(), "-n", "sh", "-c", netns_script(), "netns.sh"]
        yield run


PEERS = {"none": no_peer, "hand": hand, "hand-v1": hand_v1, "hand-sku-9": hand_sku_9, "hands-v1-v2": hands_v1_v2,
         "kit": kit, "cap": cap, "ble": ble, "mdns": mdns, "sim": own_sims, "netns": netns}


def run_block(code, peer, timeout=120, **device):
    """Runs one example in a fresh interpreter against `peer`, made with the
    settings `device`; returns the completed process."""
    with PEERS[peer](**device) as run:
        env = dict(os.environ, **run.env)
        return subprocess.run([*run.prefix, sys.executable, "-c", run.prelude + code], capture_output=True,
                              text=True, env=env, timeout=timeout, cwd=run.cwd)
