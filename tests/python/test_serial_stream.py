"""PySerialStream over a pseudo-terminal whose master plays the device."""
import asyncio

import pytest

import ra_duvuvi_zaz as rdz
from transport_peers import PtyDevice


@pytest.fixture
def device():
    d = PtyDevice()
    yield d
    d.close()


@pytest.mark.parametrize("args, exc", [
    ((b"/dev/ttyX", 9600), TypeError),
    (("/dev/ttyX", "9600"), TypeError),
    (("/dev/ttyX", -1), OverflowError),
    (("/dev/ttyX", 2**32), OverflowError),
    (("/dev/ttyX",), TypeError),
])
def test_constructor_refusals(args, exc):
    with pytest.raises(exc):
        rdz.PySerialStream(*args)


def test_constructor_opens_nothing():
    rdz.PySerialStream("/dev/rdz-no-such-port", 0)
    rdz.PySerialStream(port_name="COM3", baudrate=2**32 - 1)


@pytest.mark.parametrize("data, exc", [
    ("abc", TypeError), (5, TypeError), ([1, "a"], TypeError), ([256], OverflowError), ([-1], OverflowError),
])
def test_write_data_refusals_come_before_any_awaitable(data, exc):
    # TypeErrors name the argument; the binder's OverflowError names none.
    with pytest.raises(exc, match="data" if exc is TypeError else "out of range"):
        rdz.PySerialStream("/dev/ttyX", 9600).write_data(data)


def test_start_refuses_what_is_not_a_parser():
    with pytest.raises(TypeError, match="py_parser"):
        rdz.PySerialStream("/dev/ttyX", 9600).start_data_stream(b"parser")


def test_write_before_any_start_sends_nothing(device):
    async def main():
        stream = rdz.PySerialStream(device.path, 115200)
        for data in (b"\x01\x02", bytearray(b"\x03"), [4, 5]):
            assert await asyncio.wait_for(stream.write_data(data), 10) is None
        assert await device.quiet() == b""
    asyncio.run(main())
