"""A name holding a NUL names nothing. The C calls would stop at the NUL and
reach the name before it, so every call that hands a port, a file or an
address to the system fails for such a name as for a missing one, opens
nothing, and every text quoting the name shows the NUL escaped."""
import asyncio
import inspect

import pytest

from hand_fixtures import COLLECT, LINK, hand, logs, open_client, run
from transport_peers import PtyDevice

import ra_duvuvi_zaz as rdz
from ra_duvuvi_zaz import orvex, pasko, wendle

MISSING = "/dev/rdz-no-such-port"


def parser():
    return rdz.MessageParser("nul", rdz.MsgType.Pasko)


# Each opens the port it is given, the way a program would.
PORT_CALLS = {
    "PySerialStream.start_data_stream": lambda name: rdz.PySerialStream(name, 115200).start_data_stream(parser()),
    "PyPaskoDevice.start_data_stream": lambda name: pasko.PyPaskoDevice(name, 115200).start_data_stream(parser()),
    "modbus_open": lambda name: orvex.modbus_open(name, orvex.Baudrate.Baud115200, 1),
    "PyModbusClient": lambda name: orvex.PyModbusClient(name, 115200, 1),
}


def failure(call, name):
    """The exception of call(name), raised at the call or by its awaitable."""
    async def body():
        result = call(name)
        if inspect.isawaitable(result):
            await asyncio.wait_for(result, 10)
    with pytest.raises(BaseException) as info:
        asyncio.run(body())
    return info.value


@pytest.fixture
def device():
    d = PtyDevice()
    yield d
    d.close()


@pytest.mark.parametrize("call", PORT_CALLS.values(), ids=PORT_CALLS.keys())
def test_port_name_with_a_nul_fails_as_a_missing_port(device, call):
    missing = failure(call, MISSING)
    refused = failure(call, device.path + "\x00junk")
    assert type(refused) is RuntimeError
    assert str(refused) == str(missing).replace(MISSING, device.path + "\\x00junk")
    # The port the name starts with was never opened.
    assert device.descriptors() == 0 and device.is_free()


def test_log_lines_show_the_nul_escaped(device):
    COLLECT.records.clear()
    failure(PORT_CALLS["modbus_open"], device.path + "\x00junk")
    shown = device.path + "\\x00junk"
    assert f"open serial port: {shown}, baudrate: 115200" in logs(LINK, "INFO")
    assert any(shown in m for m in logs(level="ERROR"))
    assert not any("\x00" in m for m in logs())


def test_constructors_that_open_nothing_check_nothing(device):
    rdz.PySerialStream(device.path + "\x00junk", 115200)
    pasko.PyPaskoDevice(device.path + "\x00junk", 115200)
    assert device.descriptors() == 0


def test_image_path_with_a_nul_names_no_file(tmp_path):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(range(61)) * 4)
    with hand("V2Standard") as sim:
        called = []

        async def body():
            client = await open_client(sim)
            with pytest.raises(RuntimeError) as info:
                await client.start_dfu(1, f"{image}\x00x", 0, called.append, called.append)
            return str(info.value)
        assert run(body()) == "Error starting DFU: file not exists"
        assert sim.request_log() == [] and called == []


@pytest.mark.parametrize("cls", [rdz.PyTcpClient, wendle.WendleClient])
@pytest.mark.parametrize("addr, shown", [
    ("127.0.0.1\x00evil", "127.0.0.1\\x00evil"),
    ("::1\x00", "::1\\x00"),
    ("\x00127.0.0.1", "\\x00127.0.0.1"),
])
def test_address_with_a_nul_is_no_ip_literal(cls, addr, shown):
    with pytest.raises(ValueError) as info:
        cls(addr, 9000)
    assert str(info.value) == f"Invalid IP address: {shown}"
