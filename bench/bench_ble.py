"""Bluetooth LE notifications through the BlueZ mock on a private bus.

Measures, for the module's received-data callback and for a plain dbus-python
subscriber (GLib main loop, in its own process) on the same bus: latency from
the mock's emission to the callback (median, p99) over single notifications,
and the rate of 1,000 back-to-back notifications with the count lost. Prints
the ratios module / reference (latency: lower is better; rate: higher is)."""
import asyncio
import json
import pathlib
import statistics
import struct
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "sim"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

SINGLES = 300
BURST = 1000
GAP = 0.005


def quantiles(lat_ns):
    lat = sorted(lat_ns)
    return statistics.median(lat) / 1e3, lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1e3


def subscriber(address, char_path, dev_path):
    """The reference: dbus-python with a GLib loop (driven through ctypes, as
    python-dbusmock does), recording (seq, emitted, received)."""
    import ctypes
    import dbus
    import dbus.bus
    import dbus.mainloop.glib
    dbus.mainloop.glib.threads_init()
    bus = dbus.bus.BusConnection(address, mainloop=dbus.mainloop.glib.DBusGMainLoop())
    dbus.Interface(bus.get_object("org.bluez", dev_path), "org.bluez.Device1").Connect()
    dbus.Interface(bus.get_object("org.bluez", char_path), "org.bluez.GattCharacteristic1").StartNotify()
    got = []
    lock = threading.Lock()

    def on_changed(_iface, changed, _invalidated):
        if "Value" in changed:
            now = time.monotonic_ns()
            seq, emitted = struct.unpack("<IQ", bytes(changed["Value"])[:12])
            with lock:
                got.append((seq, emitted, now))

    bus.add_signal_receiver(on_changed, signal_name="PropertiesChanged", dbus_interface=dbus.PROPERTIES_IFACE,
                            path=char_path)
    glib = ctypes.cdll.LoadLibrary("libglib-2.0.so.0")
    glib.g_main_loop_new.restype = ctypes.c_void_p
    glib.g_main_loop_run.argtypes = [ctypes.c_void_p]
    glib.g_main_loop_quit.argtypes = [ctypes.c_void_p]
    loop = glib.g_main_loop_new(None, False)

    def commands():
        for line in sys.stdin:
            if line.strip() == "dump":
                with lock:
                    out = list(got)
                    got.clear()
                print(json.dumps(out), flush=True)
        glib.g_main_loop_quit(loop)

    threading.Thread(target=commands, daemon=True).start()
    print("ready", flush=True)
    glib.g_main_loop_run(loop)


def drive(peer, addr, char_uuid, collect):
    """Singles spaced by GAP, then one burst; `collect()` returns and clears
    the (seq, emitted, received) records so far."""
    for _ in range(SINGLES):
        peer.mock.NotifyBurst(addr, char_uuid, 1)
        time.sleep(GAP)
    time.sleep(0.5)
    singles = collect()
    peer.mock.NotifyBurst(addr, char_uuid, BURST)
    deadline = time.monotonic() + 20
    burst = []
    while time.monotonic() < deadline:
        time.sleep(0.2)
        burst += collect()
        if len(burst) >= BURST:
            break
    med, p99 = quantiles([r - e for _s, e, r in singles])
    if burst:
        first_emit = min(e for _s, e, _r in burst)
        last_recv = max(r for _s, _e, r in burst)
        rate = len(burst) / ((last_recv - first_emit) / 1e9)
    else:
        rate = 0.0
    in_order = [s for s, _e, _r in burst] == list(range(len(burst)))
    return {"median_us": med, "p99_us": p99, "rate": rate, "lost": BURST - len(burst), "in_order": in_order,
            "singles": len(singles)}


def main():
    from ble_fixtures import ADDR, DEV, TALVENN, TALVENN_DATA, cap_gatt, start_peer
    peer = start_peer()
    try:
        peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
        char_path = DEV + "/service0001/char0101"

        # The reference, alone on the bus.
        sub = subprocess.Popen([sys.executable, __file__, "--subscriber", peer.address, char_path, DEV],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            assert sub.stdout.readline().strip() == "ready"

            def collect_ref():
                sub.stdin.write("dump\n")
                sub.stdin.flush()
                return [tuple(r) for r in json.loads(sub.stdout.readline())]
            ref = drive(peer, ADDR, TALVENN_DATA, collect_ref)
        finally:
            sub.stdin.close()
            sub.wait(10)

        # The module.
        import ra_duvuvi_zaz
        ble = ra_duvuvi_zaz.ble
        got = []
        lock = threading.Lock()

        def on_data(_ident, value):
            now = time.monotonic_ns()
            seq, emitted = struct.unpack("<IQ", value[:12])
            with lock:
                got.append((seq, emitted, now))

        def collect_ours():
            with lock:
                out = list(got)
                got.clear()
            return out

        async def connect():
            await ble.init_adapter()
            await ble.connect(ADDR)
        ble.set_received_data_callback(on_data)
        asyncio.run(asyncio.wait_for(connect(), 30))
        ours = drive(peer, ADDR, TALVENN_DATA, collect_ours)
    finally:
        peer.stop()

    print(f"{'':24}{'module':>12}{'dbus-python':>14}{'ratio':>10}")
    print(f"{'latency median (us)':24}{ours['median_us']:12.1f}{ref['median_us']:14.1f}"
          f"{ours['median_us'] / ref['median_us']:10.2f}")
    print(f"{'latency p99 (us)':24}{ours['p99_us']:12.1f}{ref['p99_us']:14.1f}{ours['p99_us'] / ref['p99_us']:10.2f}")
    print(f"{'burst rate (1/s)':24}{ours['rate']:12.0f}{ref['rate']:14.0f}"
          f"{(ours['rate'] / ref['rate']) if ref['rate'] else float('nan'):10.2f}")
    print(f"{'burst lost':24}{ours['lost']:12d}{ref['lost']:14d}")
    print(f"{'burst in order':24}{str(ours['in_order']):>12}{str(ref['in_order']):>14}")
    return 0 if ours["lost"] == 0 and ours["in_order"] else 1


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--subscriber":
        subscriber(*sys.argv[2:5])
        sys.exit(0)
    sys.exit(main())
