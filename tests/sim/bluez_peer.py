"""A private system bus with the BlueZ LE mock on it, for tests and benchmarks.

A dbus-daemon with a permissive configuration listens on a socket in a
temporary directory; python-dbusmock serves org.bluez on it with the template
in bluez_le.py. Nothing touches the machine's own bus: callers point
DBUS_SYSTEM_BUS_ADDRESS at `address`."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import dbus
import dbus.bus

TEMPLATE = str(pathlib.Path(__file__).with_name("bluez_le.py"))
MOCK_IFACE = "org.bluez.Mock"

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


def _wait(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.02)


def _connect(address, timeout):
    """A connection to the bus, once the daemon listens: its socket file
    appears as it binds, a moment before it accepts."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return dbus.bus.BusConnection(address)
        except dbus.exceptions.DBusException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class BluezPeer:
    """Starts the bus and the mock; `mock` is the org.bluez.Mock interface on "/"."""

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="rdz-bluez-")
        d = pathlib.Path(self._dir.name)
        socket = d / "system_bus_socket"
        conf = d / "bus.conf"
        conf.write_text(CONFIG.format(socket=socket))
        self.address = f"unix:path={socket}"
        self._procs = []
        self._log = open(d / "mock.log", "wb")
        try:
            self._procs.append(subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile"],
                                                stdout=subprocess.DEVNULL, stderr=self._log))
            self.bus = _connect(self.address, 10)
            self.start_bluez()
        except BaseException:
            self.stop()
            raise

    def start_bluez(self):
        """(Re)starts the mock bluetoothd, with nothing in it; waits until it owns org.bluez."""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self._bluez = subprocess.Popen([sys.executable, "-m", "dbusmock", "--system", "--template", TEMPLATE],
                                       env=env, stdout=self._log, stderr=self._log)
        self._procs.append(self._bluez)
        _wait(lambda: self.bus.name_has_owner("org.bluez"), 20, "the BlueZ mock did not take org.bluez")
        self.mock = dbus.Interface(self.bus.get_object("org.bluez", "/"), MOCK_IFACE)

    def stop_bluez(self):
        """The mock bluetoothd exits (as a crash would: no signal before it goes)."""
        self._bluez.kill()
        self._bluez.wait(10)
        self._procs.remove(self._bluez)
        _wait(lambda: not self.bus.name_has_owner("org.bluez"), 20, "org.bluez was not released")

    def add_le_device(self, address, name=None, rssi=None, uuids=(), manufacturer=None, gatt=(), known=False,
                      hold=False, adapter="hci0"):
        """An LE peripheral; `manufacturer` maps company ids to bytes, `gatt` is
        [(service uuid, [(char uuid, [flags], value bytes)])]. Returns its path."""
        options = {"UUIDs": dbus.Array(list(uuids), signature="s"),
                   "ManufacturerData": dbus.Dictionary({dbus.UInt16(k): dbus.ByteArray(bytes(v))
                                                        for k, v in (manufacturer or {}).items()}, signature="qay"),
                   "Gatt": dbus.Array([(s, [(c, dbus.Array(f, signature="s"), dbus.ByteArray(bytes(v)))
                                            for c, f, v in chars]) for s, chars in gatt],
                                      signature="(sa(sasay))"),
                   "Known": dbus.Boolean(known), "HoldUnresolved": dbus.Boolean(hold)}
        if name is not None:
            options["Name"] = dbus.String(name)
        if rssi is not None:
            options["RSSI"] = dbus.Int16(rssi)
        return str(self.mock.AddLEDevice(adapter, address, dbus.Dictionary(options, signature="sv")))

    def set_manufacturer_data(self, address, data):
        self.mock.SetManufacturerData(address, dbus.Dictionary(
            {dbus.UInt16(k): dbus.ByteArray(bytes(v)) for k, v in data.items()}, signature="qay"))

    def calls(self, path, method):
        """The mock's call log of `method` on the object at `path`: a list of argument lists."""
        obj = dbus.Interface(self.bus.get_object("org.bluez", path), "org.freedesktop.DBus.Mock")
        return [list(args) for _t, args in obj.GetMethodCalls(method)]

    def prop(self, path, iface, name):
        return dbus.Interface(self.bus.get_object("org.bluez", path), dbus.PROPERTIES_IFACE).Get(iface, name)

    def stop(self):
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(10)
        self._procs = []
        if getattr(self, "bus", None) is not None:
            self.bus.close()
            self.bus = None
        self._log.close()
        self._dir.cleanup()
