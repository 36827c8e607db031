"""The orvex module functions and the PyModbusClient class against the simulated hand."""
import asyncio
import gc
import importlib.metadata
import os
import sys
import termios

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

from hand_fixtures import COLLECT, LINK, logs  # noqa: E402
from hand_sim import HandSim  # noqa: E402
from subproc import run_python  # noqa: E402

from ra_duvuvi_zaz import orvex as o  # noqa: E402

VERSION = importlib.metadata.version("ra_duvuvi_zaz")  # the CMake project version

MISSING = "/dev/ttyRDZ-no-such-port"


@pytest.fixture
def sim():
    s = HandSim(slave_ids=(1, 2), fw_type="V1Touch")
    yield s
    s.stop()


def open_fds_to(path):
    """How many of this process's descriptors point at `path`."""
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                n += 1
        except OSError:
            pass
    return n


def run(coro):
    return asyncio.run(coro)


def test_open_of_a_missing_port_fails_and_logs():
    # A fresh process: the logging bridge keeps each target's level from its first record.
    out = run_fresh(f"""
        import asyncio, logging
        lines = []
        class H(logging.Handler):
            def emit(self, r):
                lines.append((r.levelname, r.getMessage()))
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(logging.DEBUG)
        from ra_duvuvi_zaz import orvex as o
        async def main():
            await o.modbus_open({MISSING!r}, o.Baudrate.Baud115200, 1)
        try:
            asyncio.run(main())
        except RuntimeError as e:
            print("RuntimeError", e)
        for level, message in lines:
            if "open" in message.lower():
                print(level, message)
    """)
    error = f"cannot open {MISSING}: No such file or directory (os error 2)"
    assert out.splitlines() == [
        f"RuntimeError Failed to open Modbus context: {error}",
        f"INFO open serial port: {MISSING}, baudrate: 115200",
        f"ERROR Failed to open Modbus: {error}",
    ]


def test_open_gives_a_client_and_close_resolves_to_none_twice(sim):
    before = open_fds_to(sim.path)

    async def main():
        client = await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        assert type(client) is o.PyModbusClient
        assert open_fds_to(sim.path) == before + 1
        first = await o.modbus_close(client)
        assert open_fds_to(sim.path) == before  # the port goes with the close
        second = await o.modbus_close(client=client)
        return client, first, second

    client, first, second = run(main())
    assert first is None and second is None
    del client


def test_port_is_released_with_the_last_handle(sim):
    before = open_fds_to(sim.path)

    async def main():
        return await o.modbus_open(sim.path, o.Baudrate.Baud115200, 2)

    client = run(main())
    assert open_fds_to(sim.path) == before + 1
    del client
    gc.collect()
    assert open_fds_to(sim.path) == before


def test_a_port_is_opened_once(sim):
    async def main():
        first = await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        try:
            await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        finally:
            await o.modbus_close(first)

    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: "):
        run(main())
    # The busy port is free again once the first link closed.
    client = o.PyModbusClient(sim.path, 115200, 1)
    del client


@pytest.mark.parametrize("member, speed", [
    (o.Baudrate.Baud115200, termios.B115200),
    (o.Baudrate.Baud57600, termios.B57600),
    (o.Baudrate.Baud19200, termios.B19200),
    (o.Baudrate.Baud460800, termios.B460800),
])
def test_open_sets_the_line_rate(sim, member, speed):
    async def main():
        client = await o.modbus_open(sim.path, member, 1)
        attrs = termios.tcgetattr(sim._slave)
        await o.modbus_close(client)
        return attrs

    attrs = run(main())
    assert attrs[4] == speed and attrs[5] == speed


@pytest.mark.parametrize("call, error, text", [
    (lambda: o.modbus_open(MISSING, 115200, 1), TypeError, "argument 'baudrate'"),
    (lambda: o.modbus_open(MISSING, o.Baudrate.Baud115200, 256), OverflowError, None),
    (lambda: o.modbus_open(5, o.Baudrate.Baud115200, 1), TypeError, "argument 'port_name'"),
    (lambda: o.modbus_open(MISSING, o.Baudrate.Baud115200), TypeError, None),
    (lambda: o.modbus_close(object()), TypeError, "argument 'client'"),
    (lambda: o.init_config(2), TypeError, "argument 'fw_type'"),
])
def test_argument_errors_come_before_any_work(call, error, text):
    async def main():
        return call()

    with pytest.raises(error) as info:
        run(main())
    if text:
        assert str(info.value).startswith(text)


def test_async_functions_need_a_running_loop(sim):
    with pytest.raises(RuntimeError):
        o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
    assert open_fds_to(sim.path) == 1  # only the simulator's own end


def test_direct_construction(sim):
    before = open_fds_to(sim.path)
    client = o.PyModbusClient(port_name=sim.path, baudrate=460800, slave_id=255)
    assert open_fds_to(sim.path) == before + 1
    assert termios.tcgetattr(sim._slave)[4] == termios.B460800

    async def main():
        return await o.modbus_close(client)  # noqa: F821 (deleted below, after use)

    assert run(main()) is None
    assert open_fds_to(sim.path) == before
    del client


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(baudrate=115200, slave_id=256), OverflowError, None),
    (dict(baudrate="115200", slave_id=1), TypeError, "argument 'baudrate'"),
    (dict(baudrate=4294967296, slave_id=1), OverflowError, None),
    (dict(baudrate=-1, slave_id=1), OverflowError, None),
    (dict(baudrate=115200), TypeError, None),
])
def test_direct_construction_argument_errors(sim, kwargs, error, text):
    before = open_fds_to(sim.path)
    with pytest.raises(error) as info:
        o.PyModbusClient(sim.path, **kwargs)
    if text:
        assert str(info.value).startswith(text)
    assert open_fds_to(sim.path) == before


def test_direct_construction_of_a_missing_port():
    with pytest.raises(RuntimeError, match="^Failed to open Modbus context: "):
        o.PyModbusClient(MISSING, 4294967295, 1)


def test_class_surface():
    assert o.PyModbusClient.__text_signature__ == "(port_name, baudrate, slave_id)"
    assert o.PyModbusClient.__module__ == "builtins"
    assert o.modbus_open.__text_signature__ == "(port_name, baudrate, slave_id)"
    assert o.modbus_close.__text_signature__ == "(client)"
    assert o.init_config.__text_signature__ == "(fw_type)"
    assert o.list_available_ports.__text_signature__ == "()"
    with pytest.raises(TypeError):
        class Sub(o.PyModbusClient):  # noqa: F841
            pass


# ---------------------------------------------------------------- process-wide state


def run_fresh(code, env=None):
    """Runs `code` in a new interpreter; returns its stdout."""
    return run_python(code, env={**(env or {}), "NO_COLOR": "1"})


def test_init_config_sets_the_type_and_logs_each_call():
    out = run_fresh("""
        import logging
        lines = []
        class H(logging.Handler):
            def emit(self, r):
                lines.append((r.name, r.levelname, r.getMessage()))
        logging.getLogger().addHandler(H())
        logging.getLogger().setLevel(logging.DEBUG)
        from ra_duvuvi_zaz import orvex as o
        try:
            o.init_config(3)  # refused before anything is set or logged
        except TypeError as e:
            print("TypeError", e)
        o.init_config(o.OrvexFirmwareType.V2Standard)
        o.init_config(fw_type=o.OrvexFirmwareType.RS485Protobuf)
        for line in lines:
            if line[0] in ("ra_duvuvi_zaz.utils.logging_desktop", "ra_duvuvi_zaz.orvex.api"):
                print(line)
    """)
    version = f"('ra_duvuvi_zaz.utils.logging_desktop', 'INFO', 'ra_duvuvi_zaz version: {VERSION}')"
    assert out.splitlines() == [
        "TypeError argument 'fw_type': 'int' object cannot be converted to 'OrvexFirmwareType'",
        version,
        "('ra_duvuvi_zaz.orvex.api', 'INFO', 'OrvexSDK initialized, fw_type: V2Standard')",
        version,
        "('ra_duvuvi_zaz.orvex.api', 'INFO', 'OrvexSDK initialized, fw_type: RS485Protobuf')",
    ]


def make_fake_sysfs(root, adapters):
    """class/tty entries linking into USB devices that carry vendor and product ids."""
    os.makedirs(os.path.join(root, "class", "tty"))
    for n, (tty, vid, pid) in enumerate(adapters, start=1):
        dev = os.path.join(root, "devices", "pci0000:00", "0000:00:14.0", f"usb{n}", f"{n}-1")
        os.makedirs(dev)
        for name, value in (("idVendor", vid), ("idProduct", pid)):
            with open(os.path.join(dev, name), "w") as f:
                f.write(value + "\n")
        iface = os.path.join(dev, f"{n}-1:1.0", tty)
        os.makedirs(iface)
        entry = os.path.join(root, "class", "tty", tty)
        os.makedirs(entry)
        os.symlink(os.path.relpath(iface, entry), os.path.join(entry, "device"))


@pytest.mark.parametrize("adapters, expected", [
    ([("ttyUSB0", "0403", "6015"), ("ttyUSB1", "0403", "6010"), ("ttyUSB2", "067b", "2303"),
      ("ttyUSB3", "0403", "6001")],
     b'[{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/ttyUSB2"},{"port_name":"/dev/ttyUSB3"}]'),
    ([("ttyUSB0", "1a86", "7523")], b"[]"),
    ([], b"[]"),
])
def test_list_available_ports(tmp_path, adapters, expected):
    root = str(tmp_path / "sys")
    make_fake_sysfs(root, adapters)
    out = run_fresh("""
        from ra_duvuvi_zaz import orvex as o
        print(repr(o.list_available_ports()))
    """, env={"RA_DUVUVI_ZAZ_SYSFS_ROOT": root})
    assert out.strip() == repr(expected)


def test_list_available_ports_without_sysfs(tmp_path):
    out = run_fresh("""
        from ra_duvuvi_zaz import orvex as o
        print(repr(o.list_available_ports()))
    """, env={"RA_DUVUVI_ZAZ_SYSFS_ROOT": str(tmp_path / "missing")})
    assert out.strip() == "b'[]'"


# ---------------------------------------------------------------- link life with operations in flight


def test_close_waits_for_the_running_operation(sim):
    from hand_sim import Fault

    sim.add_fault(Fault("delay", slave=1, address=901, seconds=0.03))
    order = []

    async def main():
        client = await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        op = asyncio.ensure_future(client.get_sku_type(1))
        op.add_done_callback(lambda f: order.append("op"))
        close = asyncio.ensure_future(o.modbus_close(client))
        close.add_done_callback(lambda f: order.append("close"))
        sku, closed = await asyncio.gather(op, close)
        with pytest.raises(RuntimeError):  # operations queued after the close find it closed
            await client.get_sku_type(1)
        return sku, closed

    sku, closed = run(main())
    assert sku == o.SkuType.MediumRight and closed is None
    assert order == ["op", "close"]


def test_running_operation_keeps_the_port_until_it_ends(sim):
    from hand_sim import Fault

    sim.add_fault(Fault("delay", slave=1, address=901, seconds=0.03))
    before = open_fds_to(sim.path)

    async def main():
        client = o.PyModbusClient(sim.path, 115200, 1)
        op = client.get_sku_type(1)
        del client
        gc.collect()
        assert open_fds_to(sim.path) == before + 1
        sku = await op
        for _ in range(200):  # the task lets go of its handle just after delivering
            if open_fds_to(sim.path) == before:
                break
            await asyncio.sleep(0.01)
        return sku

    assert run(main()) == o.SkuType.MediumRight
    assert open_fds_to(sim.path) == before


def test_opened_and_constructed_clients_behave_alike(sim):
    sim.banks[1].set_input(2000, [10, 20, 30, 40, 50, 60])  # positions the status record holds

    async def main():
        opened = await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        a = (await opened.get_device_sn(1), (await opened.get_motor_status(1)).description)
        await o.modbus_close(opened)
        built = o.PyModbusClient(sim.path, 115200, 1)
        b = (await built.get_device_sn(1), (await built.get_motor_status(1)).description)
        await o.modbus_close(built)
        return a, b

    a, b = run(main())
    assert a == b


def test_late_reply_never_becomes_the_next_requests_data(sim):
    from hand_sim import Fault

    # Replies to the three attempts come long after the operation gave up.
    sim.add_fault(Fault("delay", slave=1, address=901, occurrences={1, 2, 3}, seconds=0.2))

    async def main():
        client = await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        with pytest.raises(RuntimeError):
            await client.get_sku_type(1)
        sn = await client.get_device_sn(1)  # input registers 3010..: another address and function
        fw = await client.get_device_fw_version(1)
        sku = await client.get_sku_type(1)
        await o.modbus_close(client)
        return sn, fw, sku

    sn, fw, sku = run(main())
    assert sn == "SIMHAND0001" and sku == o.SkuType.MediumRight
    assert fw and fw != sn


def test_direct_construction_builds_the_runtime_on_first_use():
    sim_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim")
    out = run_fresh(f"""
        import asyncio, sys
        sys.path.insert(0, {sim_dir!r})
        from hand_sim import HandSim
        from ra_duvuvi_zaz import orvex as o
        with HandSim(slave_ids=(1,)) as sim:
            client = o.PyModbusClient(sim.path, 115200, 1)  # before anything else used the runtime
            async def main():
                sku = await client.get_sku_type(1)
                await o.modbus_close(client)
                return sku
            print(repr(asyncio.run(main())))
    """)
    assert out.strip() == "SkuType.MediumRight"


def test_attempt_deadline_holds_after_a_one_shot_write_waited_its_full_second(sim):
    # The reboot write goes unanswered (its wait is 1 s, not the attempt limit);
    # the next read must still time out at the attempt limit, then recover.
    from hand_sim import Fault
    sim.add_fault(Fault("no_reply", slave=1, address=1009))
    sim.add_fault(Fault("no_reply", slave=1, address=901, occurrences={1, 2, 3}))

    async def main():
        client = await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        loop = asyncio.get_running_loop()
        t = loop.time()
        assert await client.reboot(1) == ()
        rebooted = loop.time() - t
        t = loop.time()
        with pytest.raises(RuntimeError, match="failed after 3 attempts"):
            await client.get_sku_type(1)
        failed = loop.time() - t
        sku = await client.get_sku_type(1)
        await o.modbus_close(client)
        return rebooted, failed, sku

    rebooted, failed, sku = run(main())
    assert 0.9 < rebooted < 3.0
    assert 0.14 < failed < 1.5
    assert sku == o.SkuType.MediumRight


def test_an_unplugged_adapter_fails_each_call_with_a_silent_hands_text(sim):
    """The adapter goes (the simulated hand's pty closes under the client):
    every later call fails with the text a silent hand's call gives after its
    three attempts, and only the link's WARNING records name the I/O error."""
    read = "read_input_registers(address: 2000, count: 6)"

    async def failure(aw):
        with pytest.raises(RuntimeError) as info:
            await aw
        return str(info.value)

    async def main():
        client = await o.modbus_open(sim.path, o.Baudrate.Baud115200, 1)
        COLLECT.records.clear()
        silent = await failure(client.get_finger_positions(7))  # no hand answers 7
        silent_warnings = logs(LINK, "WARNING")
        sim.stop()
        COLLECT.records.clear()
        unplugged = [await failure(client.get_finger_positions(s)) for s in (1, 2, 1)]
        unplugged_warnings = logs(LINK, "WARNING")
        await o.modbus_close(client)
        return silent, silent_warnings, unplugged, unplugged_warnings

    silent, silent_warnings, unplugged, unplugged_warnings = run(main())
    assert silent == f"Error getting finger positions: {read} failed after 3 attempts"
    assert unplugged == [silent] * 3
    assert silent_warnings == [f"{read} timeout, retry {i}/3" for i in range(3)]
    assert unplugged_warnings == [f'{read} failed: Transport("Input/output error"), retry {i}/3'
                                  for _ in range(3) for i in range(3)]
