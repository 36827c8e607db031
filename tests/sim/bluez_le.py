"""BlueZ mock template for LE peripherals, on top of python-dbusmock's bluez5.

Adds what the stock template lacks: LE devices with correctly typed
ManufacturerData (a{qv}) and ServiceData (a{sv}), exported only while
discovering and matching the filter's UUIDs (or at once when known); GATT
services and characteristics exported on connect before ServicesResolved and
removed when the link drops; ReadValue emitting PropertiesChanged(Value) as
bluetoothd does; notifications and numbered bursts, sent only while the
characteristic is notifying (StartNotify, StopNotify); power-off ending
discovery; peer-side faults, slow calls and late signals.

Test-side methods live on "/" in the org.bluez.Mock interface. Load it with
`python -m dbusmock --system --template tests/sim/bluez_le.py`.
"""
import struct
import time

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# The stock template's test-side methods (AddAdapter, AddDevice, ...).
from dbusmock.templates.bluez5 import *  # noqa: F401,F403  pylint: disable=wildcard-import,unused-wildcard-import

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = bluez5.BLUEZ_MOCK_IFACE
ADAPTER_IFACE = bluez5.ADAPTER_IFACE
DEVICE_IFACE = bluez5.DEVICE_IFACE
SERVICE_IFACE = "org.bluez.GattService1"
CHAR_IFACE = "org.bluez.GattCharacteristic1"

# address -> device record; (path, method) -> [calls that pass first, D-Bus error name];
# (path, method) -> seconds
DEVICES = {}
FAULTS = {}
DELAYS = {}
DISCOVERY = {}  # adapter path -> {"on": bool, "uuids": [..]}
HELD = {}  # adapter path -> adapter changes not signalled yet (SetLateStopSignal)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    DEVICES.clear()
    FAULTS.clear()
    DELAYS.clear()
    DISCOVERY.clear()
    HELD.clear()


def _manager():
    return mockobject.objects["/"]


def _emit_changed(obj, iface, changes):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, "PropertiesChanged", "sa{sv}as", [iface, changes, []])


def _set(obj, iface, changes):
    for k, v in changes.items():
        obj.props[iface][k] = v
    _emit_changed(obj, iface, changes)


def _check_fault(path, method):
    fault = FAULTS.get((str(path), str(method)))
    if fault is None:
        return
    if fault[0] > 0:
        fault[0] -= 1
        return
    del FAULTS[(str(path), str(method))]
    raise dbus.exceptions.DBusException(f"{method} failed (injected)", name=fault[1])


def _stall(obj, method):
    """A slow call: the mock answers nothing else meanwhile, so calls sent to
    it during the stall are served after it, in their order. A marker file,
    when given, shows the stall has begun without asking the mock."""
    delay = DELAYS.get((str(obj.path), str(method)))
    if delay is None:
        return
    seconds, marker = delay
    if marker:
        with open(marker, "w", encoding="ascii"):
            pass
    time.sleep(seconds)


def _manufacturer(data):
    return dbus.Dictionary({dbus.UInt16(k): dbus.Array([dbus.Byte(b) for b in v], signature="y", variant_level=1)
                            for k, v in data.items()}, signature="qv")


def _device_path(dev):
    return dev["adapter"] + "/dev_" + dev["address"].upper().replace(":", "_")


def _matches(dev, adapter):
    state = DISCOVERY.get(adapter, {})
    if not state.get("on"):
        return False
    wanted = [u.lower() for u in state.get("uuids", [])]
    return not wanted or any(u.lower() in wanted for u in dev["uuids"])


def _export(dev):
    path = _device_path(dev)
    if path in mockobject.objects:
        return path
    props = {
        "Address": dbus.String(dev["address"].upper()),
        "AddressType": dbus.String("random"),
        "Alias": dbus.String(dev["name"] or dev["address"].upper()),
        "Adapter": dbus.ObjectPath(dev["adapter"]),
        "Paired": dbus.Boolean(False),
        "Trusted": dbus.Boolean(False),
        "Blocked": dbus.Boolean(False),
        "Connected": dbus.Boolean(False),
        "ServicesResolved": dbus.Boolean(False),
        "UUIDs": dbus.Array(dev["uuids"], signature="s"),
        "ManufacturerData": _manufacturer(dev["manufacturer"]),
        "ServiceData": dbus.Dictionary({}, signature="sv"),
    }
    if dev["name"]:
        props["Name"] = dbus.String(dev["name"])
    if dev["rssi"] is not None:
        props["RSSI"] = dbus.Int16(dev["rssi"])
    _manager().AddObject(path, DEVICE_IFACE, props, [
        ("Connect", "", "", _connect),
        ("Disconnect", "", "", _disconnect),
        ("Pair", "", "", ""),
        ("CancelPairing", "", "", ""),
    ])
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                          [dbus.ObjectPath(path), {DEVICE_IFACE: props}])
    return path


def _gatt_paths(dev):
    base = _device_path(dev)
    out = []
    for si, (suuid, chars) in enumerate(dev["gatt"]):
        spath = f"{base}/service{si + 1:04x}"
        cpaths = [f"{spath}/char{si + 1:02x}{ci + 1:02x}" for ci in range(len(chars))]
        out.append((spath, suuid, list(zip(cpaths, chars))))
    return out


def _export_gatt(dev):
    man = _manager()
    base = _device_path(dev)
    for spath, suuid, chars in _gatt_paths(dev):
        sprops = {"UUID": dbus.String(suuid), "Device": dbus.ObjectPath(base), "Primary": dbus.Boolean(True)}
        man.AddObject(spath, SERVICE_IFACE, sprops, [])
        man.EmitSignal(OBJECT_MANAGER_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                       [dbus.ObjectPath(spath), {SERVICE_IFACE: sprops}])
        for cpath, (cuuid, flags, value) in chars:
            cprops = {"UUID": dbus.String(cuuid), "Service": dbus.ObjectPath(spath),
                      "Flags": dbus.Array(flags, signature="s"),
                      "Value": dbus.Array([dbus.Byte(b) for b in value], signature="y"),
                      "Notifying": dbus.Boolean(False)}
            man.AddObject(cpath, CHAR_IFACE, cprops, [
                ("ReadValue", "a{sv}", "ay", _read_value),
                ("WriteValue", "aya{sv}", "", _write_value),
                ("StartNotify", "", "", _start_notify),
                ("StopNotify", "", "", _stop_notify),
            ])
            man.EmitSignal(OBJECT_MANAGER_IFACE, "InterfacesAdded", "oa{sa{sv}}",
                           [dbus.ObjectPath(cpath), {CHAR_IFACE: cprops}])


def _remove(path, iface):
    if path not in mockobject.objects:
        return
    _manager().RemoveObject(path)
    _manager().EmitSignal(OBJECT_MANAGER_IFACE, "InterfacesRemoved", "oas", [dbus.ObjectPath(path), [iface]])


def _remove_gatt(dev):
    for spath, _suuid, chars in _gatt_paths(dev):
        for cpath, _c in chars:
            _remove(cpath, CHAR_IFACE)
        _remove(spath, SERVICE_IFACE)


def _dev_of(obj):
    return DEVICES[str(obj.props[DEVICE_IFACE]["Address"]).upper()]


def _drop_link(dev):
    obj = mockobject.objects.get(_device_path(dev))
    if obj is None or not obj.props[DEVICE_IFACE]["Connected"]:
        return
    _set(obj, DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(False)})
    _set(obj, DEVICE_IFACE, {"Connected": dbus.Boolean(False)})
    _remove_gatt(dev)


def _resolve(dev):
    obj = mockobject.objects[_device_path(dev)]
    _set(obj, DEVICE_IFACE, {"ServicesResolved": dbus.Boolean(True)})


# ---- peripheral-side methods (self is the mock object) ----

def _connect(self):
    _check_fault(self.path, "Connect")
    dev = _dev_of(self)
    if self.props[DEVICE_IFACE]["Connected"]:
        return  # bluetoothd answers success on a connected LE device
    _set(self, DEVICE_IFACE, {"Connected": dbus.Boolean(True)})
    _export_gatt(dev)
    if not dev["hold"]:
        _resolve(dev)


def _disconnect(self):
    _check_fault(self.path, "Disconnect")
    if not self.props[DEVICE_IFACE]["Connected"]:
        raise dbus.exceptions.DBusException("Not Connected", name="org.bluez.Error.NotConnected")
    _drop_link(_dev_of(self))


def _read_value(self, options):  # pylint: disable=unused-argument
    _check_fault(self.path, "ReadValue")
    _stall(self, "ReadValue")
    value = self.props[CHAR_IFACE]["Value"]
    _emit_changed(self, CHAR_IFACE, {"Value": value})
    return value


def _write_value(self, value, options):  # pylint: disable=unused-argument
    _check_fault(self.path, "WriteValue")
    _stall(self, "WriteValue")


def _start_notify(self):
    _check_fault(self.path, "StartNotify")
    _set(self, CHAR_IFACE, {"Notifying": dbus.Boolean(True)})


def _stop_notify(self):
    _check_fault(self.path, "StopNotify")
    _set(self, CHAR_IFACE, {"Notifying": dbus.Boolean(False)})


def _release_held(adapter):
    """bluetoothd sends the changes it made before any message of its own: the
    held ones go out ahead of this answer."""
    held = HELD.get(adapter.path)
    if held:
        _emit_changed(adapter, ADAPTER_IFACE, dict(held))
        held.clear()


def _refuse_unpowered(adapter):
    if not adapter.props[ADAPTER_IFACE]["Powered"]:
        raise dbus.exceptions.DBusException("Resource Not Ready", name="org.bluez.Error.NotReady")


def _start_discovery(self):
    _release_held(self)
    _check_fault(self.path, "StartDiscovery")
    _refuse_unpowered(self)
    state = DISCOVERY.setdefault(self.path, {"uuids": []})
    state["on"] = True
    _set(self, ADAPTER_IFACE, {"Discovering": dbus.Boolean(True)})
    for dev in DEVICES.values():
        if dev["adapter"] == self.path and _matches(dev, self.path):
            _export(dev)


def _stop_discovery(self):
    _release_held(self)
    _check_fault(self.path, "StopDiscovery")
    _refuse_unpowered(self)
    DISCOVERY.setdefault(self.path, {"uuids": []})["on"] = False
    stopped = {"Discovering": dbus.Boolean(False)}
    if self.path in HELD:
        self.props[ADAPTER_IFACE].update(stopped)
        HELD[self.path].update(stopped)
    else:
        _set(self, ADAPTER_IFACE, stopped)


def _set_discovery_filter(self, flt):
    _release_held(self)
    _check_fault(self.path, "SetDiscoveryFilter")
    _stall(self, "SetDiscoveryFilter")
    DISCOVERY.setdefault(self.path, {"on": False})["uuids"] = [str(u) for u in flt.get("UUIDs", [])]


# ---- test-side methods ----

@dbus.service.method(MOCK_IFACE, in_signature="ss", out_signature="s")
def AddLEAdapter(self, device_name, system_name):
    """An adapter whose discovery follows the filter's UUIDs."""
    path = self.AddAdapter(device_name, system_name)
    adapter = mockobject.objects[path]
    adapter.AddMethods(ADAPTER_IFACE, [
        ("StartDiscovery", "", "", _start_discovery),
        ("StopDiscovery", "", "", _stop_discovery),
        ("SetDiscoveryFilter", "a{sv}", "", _set_discovery_filter),
    ])
    return path


@dbus.service.method(MOCK_IFACE, in_signature="ssa{sv}", out_signature="s")
def AddLEDevice(self, adapter_name, address, options):  # pylint: disable=unused-argument
    """An LE peripheral. Options: Name (s), RSSI (n), UUIDs (as),
    ManufacturerData (a{qay}), Gatt (a(sa(sasay))), Known (b: exported at once),
    HoldUnresolved (b). Returns the device path it has or will have."""
    dev = {
        "adapter": "/org/bluez/" + adapter_name,
        "address": address.upper(),
        "name": str(options["Name"]) if "Name" in options else None,
        "rssi": int(options["RSSI"]) if "RSSI" in options else None,
        "uuids": [str(u) for u in options.get("UUIDs", [])],
        "manufacturer": {int(k): bytes(v) for k, v in options.get("ManufacturerData", {}).items()},
        "gatt": [(str(s), [(str(c), [str(f) for f in flags], bytes(v)) for c, flags, v in chars])
                 for s, chars in options.get("Gatt", [])],
        "hold": bool(options.get("HoldUnresolved", False)),
    }
    DEVICES[dev["address"]] = dev
    if options.get("Known", False) or _matches(dev, dev["adapter"]):
        _export(dev)
    return _device_path(dev)


@dbus.service.method(MOCK_IFACE, in_signature="sa{qay}", out_signature="")
def SetManufacturerData(self, address, data):  # pylint: disable=unused-argument
    """A new advertisement: changes ManufacturerData of an exported device."""
    dev = DEVICES[address.upper()]
    dev["manufacturer"] = {int(k): bytes(v) for k, v in data.items()}
    obj = mockobject.objects.get(_device_path(dev))
    if obj is not None:
        _set(obj, DEVICE_IFACE, {"ManufacturerData": _manufacturer(dev["manufacturer"])})


@dbus.service.method(MOCK_IFACE, in_signature="sb", out_signature="")
def HoldUnresolved(self, address, hold):  # pylint: disable=unused-argument
    """Keeps ServicesResolved false on the next connects (True) or resolves now (False)."""
    dev = DEVICES[address.upper()]
    dev["hold"] = bool(hold)
    obj = mockobject.objects.get(_device_path(dev))
    if not hold and obj is not None and obj.props[DEVICE_IFACE]["Connected"]:
        _resolve(dev)


@dbus.service.method(MOCK_IFACE, in_signature="s", out_signature="")
def DropLink(self, address):  # pylint: disable=unused-argument
    """Link loss: ServicesResolved and Connected turn false, GATT goes."""
    _drop_link(DEVICES[address.upper()])


@dbus.service.method(MOCK_IFACE, in_signature="s", out_signature="")
def RemoveLEDevice(self, address):  # pylint: disable=unused-argument
    """The device goes from the bus (its GATT objects first), link or not."""
    dev = DEVICES.pop(address.upper())
    _remove_gatt(dev)
    _remove(_device_path(dev), DEVICE_IFACE)


@dbus.service.method(MOCK_IFACE, in_signature="s", out_signature="")
def UnplugLEAdapter(self, adapter_name):
    """The controller goes, as bluetoothd tells it: the adapter's links drop and
    its devices go, then the adapter itself, its discovery with it. The
    peripherals still advertise: a discovery on the adapter added again finds
    them anew."""
    path = "/org/bluez/" + adapter_name
    for dev in DEVICES.values():
        if dev["adapter"] == path:
            _drop_link(dev)
            _remove(_device_path(dev), DEVICE_IFACE)
    DISCOVERY.pop(path, None)
    self.RemoveAdapter(adapter_name)


@dbus.service.method(MOCK_IFACE, in_signature="sb", out_signature="")
def SetPowered(self, adapter_name, powered):  # pylint: disable=unused-argument
    """Powered off (suspend, rfkill), the adapter's discovery stops with it, in
    the same signal, and StartDiscovery and StopDiscovery are refused until it
    is powered on."""
    path = "/org/bluez/" + adapter_name
    changes = {"Powered": dbus.Boolean(powered)}
    adapter = mockobject.objects[path]
    if not powered:
        DISCOVERY.setdefault(path, {"uuids": []})["on"] = False
        _release_held(adapter)
        if adapter.props[ADAPTER_IFACE]["Discovering"]:
            changes["Discovering"] = dbus.Boolean(False)
    _set(adapter, ADAPTER_IFACE, changes)


@dbus.service.method(MOCK_IFACE, in_signature="sb", out_signature="")
def SetLateStopSignal(self, adapter_name, late):  # pylint: disable=unused-argument
    """bluetoothd answers StopDiscovery before it signals Discovering false.
    With `late`, the adapter holds that change back until its next answer, the
    latest bluetoothd may send it."""
    path = "/org/bluez/" + adapter_name
    if late:
        HELD.setdefault(path, {})
    else:
        _release_held(mockobject.objects[path])
        HELD.pop(path, None)


@dbus.service.method(MOCK_IFACE, in_signature="sss", out_signature="")
def FailNextCall(self, path, method, error_name):  # pylint: disable=unused-argument
    """The next call of `method` on `path` fails with `error_name`."""
    FAULTS[(str(path), str(method))] = [0, str(error_name)]


@dbus.service.method(MOCK_IFACE, in_signature="ssus", out_signature="")
def FailCallAfter(self, path, method, passes, error_name):  # pylint: disable=unused-argument
    """The call of `method` on `path` after the next `passes` fails with
    `error_name` (a write refused midway through its chunks)."""
    FAULTS[(str(path), str(method))] = [int(passes), str(error_name)]


def _char_object(address, char_uuid):
    dev = DEVICES[address.upper()]
    for _spath, _suuid, chars in _gatt_paths(dev):
        for cpath, (cuuid, _f, _v) in chars:
            if cuuid.lower() == char_uuid.lower() and cpath in mockobject.objects:
                return mockobject.objects[cpath]
    raise dbus.exceptions.DBusException(f"no exported characteristic {char_uuid}", name="org.bluez.Mock.NoSuch")


def _notifying(address, char_uuid):
    """The characteristic, or None when nobody subscribed: the peripheral
    sends no notification then."""
    obj = _char_object(address, char_uuid)
    return obj if obj.props[CHAR_IFACE]["Notifying"] else None


@dbus.service.method(MOCK_IFACE, in_signature="ssay", out_signature="b")
def Notify(self, address, char_uuid, value):  # pylint: disable=unused-argument
    """One notification; returns whether it was sent."""
    obj = _notifying(address, char_uuid)
    if obj is None:
        return False
    _emit_changed(obj, CHAR_IFACE, {"Value": dbus.Array([dbus.Byte(b) for b in value], signature="y")})
    return True


@dbus.service.method(MOCK_IFACE, in_signature="ssu", out_signature="b")
def NotifyBurst(self, address, char_uuid, count):  # pylint: disable=unused-argument
    """`count` notifications back to back; each value is the sequence number
    (u32 LE) then CLOCK_MONOTONIC nanoseconds at emission (u64 LE). Returns
    whether they were sent."""
    obj = _notifying(address, char_uuid)
    if obj is None:
        return False
    for seq in range(count):
        value = struct.pack("<IQ", seq, time.monotonic_ns())
        _emit_changed(obj, CHAR_IFACE, {"Value": dbus.Array(value, signature="y")})
    return True


@dbus.service.method(MOCK_IFACE, in_signature="ssds", out_signature="")
def SetCallDelay(self, path, method, seconds, marker):  # pylint: disable=unused-argument
    """Calls of `method` (ReadValue, WriteValue, an adapter's
    SetDiscoveryFilter) on `path` answer after
    `seconds`; each creates the file `marker` (unless empty) as it begins. A
    negative value removes the delay."""
    if seconds < 0:
        DELAYS.pop((str(path), str(method)), None)
    else:
        DELAYS[(str(path), str(method))] = (float(seconds), str(marker))


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="")
def ResetLE(self):  # pylint: disable=unused-argument
    """Between tests: every LE device goes (with signals), faults and
    discovery state are cleared, call logs emptied."""
    for dev in list(DEVICES.values()):
        _remove_gatt(dev)
        _remove(_device_path(dev), DEVICE_IFACE)
    DEVICES.clear()
    FAULTS.clear()
    DELAYS.clear()
    HELD.clear()
    for path, state in DISCOVERY.items():
        state.update(on=False, uuids=[])
        if path in mockobject.objects:
            mockobject.objects[path].props[ADAPTER_IFACE]["Discovering"] = dbus.Boolean(False)
    for obj in mockobject.objects.values():
        obj.call_log = []
