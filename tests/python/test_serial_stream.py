"""PySerialStream over a pseudo-terminal whose master plays the device."""
import asyncio

import pytest

import ra_duvuvi_zaz as rdz
from transport_peers import PtyDevice
from transport_script import run_scenario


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


def test_constructor_opens_nothing(device):
    streams = [rdz.PySerialStream(device.path, 115200),
               rdz.PySerialStream(port_name=device.path, baudrate=2**32 - 1),
               rdz.PySerialStream("/dev/rdz-no-such-port", 0)]
    assert device.descriptors() == 0 and device.is_free()

    async def main():
        # The start is what opens the port, and holds it.
        await asyncio.wait_for(streams[0].start_data_stream(rdz.MessageParser("pty", rdz.MsgType.Pasko)), 10)
        assert device.descriptors() > 0 and not device.is_free()
    asyncio.run(main())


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


def test_stream_frames_writes_and_port_end(probe):
    run_scenario(probe, dispatch=True, code="""
        async def main():
            dev = PtyDevice()
            parser = rdz.MessageParser("kit-9", rdz.MsgType.Pasko)
            stream = rdz.PySerialStream(dev.path, 115200)

            # A start that cannot open leaves no dispatch behind.
            missing = rdz.PySerialStream("/dev/rdz-no-such-port", 115200)
            text = await fails(missing.start_data_stream(parser))
            assert text.startswith("Failed to open serial port: "), text

            assert await asyncio.wait_for(stream.start_data_stream(parser), 10) is None
            assert f"Connected to port: {dev.path}" in lines(PORT, "INFO")

            # A second start on the held port fails the same way; the first goes on.
            rival = rdz.PySerialStream(dev.path, 115200)
            text = await fails(rival.start_data_stream(parser))
            assert text.startswith("Failed to open serial port: "), text

            dev.write(b"\\x01\\x02garbage" + dongle_reply(PB, 1) + b"VLM" + dongle_reply(PB, 2))
            await until(lambda: len(CALLS) >= 2)
            await asyncio.sleep(0.2)
            assert ids() == [1, 2], CALLS

            # Writes go out whole and in call order.
            parts = [bytes([i]) * (200 + i) for i in range(6)]
            await asyncio.wait_for(asyncio.gather(*[stream.write_data(p) for p in parts]), 10)
            assert await dev.read(sum(map(len, parts))) == b"".join(parts)

            # The device goes: the listener ends with the end-of-stream lines or the read error.
            dev.close()
            await until(lambda: "listen_serial_stream, end of loop" in lines(PORT, "INFO")
                        or any(m.startswith("failed to read from serial port: ") for m in lines(PORT, "ERROR")))
            assert await asyncio.wait_for(stream.write_data(b"late"), 10) is None
            await until(lambda: any(m.startswith("Failed to write to serial port: ")
                                    for m in lines(PYSERIAL, "ERROR")))

            # A new start on a new port: each frame is handled once.
            dev2 = PtyDevice()
            again = rdz.PySerialStream(dev2.path, 9600)
            await asyncio.wait_for(again.start_data_stream(parser), 10)
            dev2.write(dongle_reply(PB, 3))
            await until(lambda: len(CALLS) >= 3)
            await asyncio.sleep(0.2)
            assert ids() == [1, 2, 3], CALLS
            dev2.close()
        asyncio.run(main())
    """)
