"""Shared pieces of the Bluetooth LE tests: the BlueZ peer on a private bus,
recorders for the seven callbacks, bounded waits."""
import asyncio
import os
import pathlib
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "sim"))

from bluez_peer import BluezPeer  # noqa: E402  pylint: disable=wrong-import-position

TALVENN = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
PIRELO = "4de50001-a20c-ae01-bf63-0242ac130002"
TALVENN_DATA = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9"
TALVENN_WRITE = "0d740002-d26f-4dbb-95e8-a4f5c55c57a9"
BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"
DEVICE_INFO_SERVICE = "0000180a-0000-1000-8000-00805f9b34fb"


def std(short):
    return f"0000{short:04x}-0000-1000-8000-00805f9b34fb"


BATTERY = std(0x2A19)
ADAPTER = "/org/bluez/hci0"
ADDR = "A4:C1:38:0B:7E:22"
DEV = ADAPTER + "/dev_A4_C1_38_0B_7E_22"

KINDS = ["adapter_state", "device_discovered", "scan_result", "connection_state", "received_data",
         "battery_level", "device_info"]


def cap_gatt(notify=True, write_flags=("write-without-response", "write"), battery=b"\x50", info=None,
             extra=()):
    """A Talvenn-family GATT table: vendor notify/write, battery, device information."""
    vendor = []
    if notify:
        vendor.append((TALVENN_DATA, ["notify"], b""))
    if write_flags:
        vendor.append((TALVENN_WRITE, list(write_flags), b""))
    vendor.extend(extra)
    gatt = [(TALVENN, vendor)]
    if battery is not None:
        gatt.append((BATTERY_SERVICE, [(BATTERY, ["read", "notify"], battery)]))
    if info:
        gatt.append((DEVICE_INFO_SERVICE, [(std(k), ["read"], v) for k, v in info.items()]))
    return gatt


class Recorder:
    """Records callback events as (kind, args...) tuples, from any thread."""

    def __init__(self):
        self.events = []
        self._lock = threading.Lock()

    def hook(self, kind):
        def record(*args):
            with self._lock:
                self.events.append((kind, *args))
        return record

    def of(self, kind):
        with self._lock:
            return [e[1:] for e in self.events if e[0] == kind]

    def clear(self):
        with self._lock:
            self.events.clear()


async def until(cond, timeout=10.0, what="condition"):
    """Waits (bounded) until cond() is true, polling."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.01)


async def settle(seconds=0.2):
    """Gives events that must NOT arrive a chance to show up."""
    await asyncio.sleep(seconds)


def start_peer():
    peer = BluezPeer()
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = peer.address
    peer.mock.AddLEAdapter("hci0", "host")
    return peer
