"""PySerialStream over a pseudo-terminal whose master plays the device."""
import asyncio
import textwrap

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


def test_write_before_any_start_sends_nothing_and_raises(device):
    async def main():
        stream = rdz.PySerialStream(device.path, 115200)
        for data in (b"\x01\x02", bytearray(b"\x03"), [4, 5]):
            with pytest.raises(RuntimeError, match="^Failed to write to serial port: the port is not open"):
                await asyncio.wait_for(stream.write_data(data), 10)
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

            # Writes go out whole and in call order, also when they fill the
            # port while the device reads nothing yet.
            parts = [bytes([i]) * (2000 + i) for i in range(40)]
            writes = asyncio.gather(*[stream.write_data(p) for p in parts])
            await asyncio.sleep(0.3)
            assert not writes.done(), "the port never filled"
            assert await dev.read(sum(map(len, parts))) == b"".join(parts)
            await asyncio.wait_for(writes, 10)

            # The device goes: the listener ends with the end-of-stream lines or the read error.
            dev.close()
            await until(lambda: "listen_serial_stream, end of loop" in lines(PORT, "INFO")
                        or any(m.startswith("failed to read from serial port: ") for m in lines(PORT, "ERROR")))
            text = await fails(stream.write_data(b"late"))
            assert text.startswith("Failed to write to serial port: "), text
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


# Requests that fill a port the device does not read, then the pending ones
# cancelled (as asyncio.wait_for does on a timeout), then one more: what the
# device reads is whole frames with good CRCs, in call order, the last one too.
WRITERS = {
    "kit": """
port = rdz.pasko.PyPaskoDevice(dev.path, 115200)
AFE = rdz.pasko.AfeSampleRate.AFE_SR_250
def write(i):
    return port.set_afe_config(AFE, i) if i % 2 else port.get_device_info()
""",
    "write_data": """
port = rdz.PySerialStream(dev.path, 115200)
def write(i):
    return port.write_data(kit_frame(PB.DongleApp(msg_id=i + 1).SerializeToString()))
""",
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_cancelled_writes_leave_whole_frames(probe, writer):
    head = textwrap.dedent("""
        from transport_frames import crc16_modbus, kit_frame
        dev = PtyDevice()
    """)
    run_scenario(probe, dispatch=True, code=head + WRITERS[writer] + textwrap.dedent("""
        def frame_ids(data):
            ids, at = [], 0
            while at < len(data):
                assert data[at:at + 6] == b"VLMR\x02\x0c", (at, data[at:at + 16])
                n = int.from_bytes(data[at + 6:at + 8], "little")
                end = at + 11 + n + 2
                assert end <= len(data), "a frame cut short at the end"
                assert crc16_modbus(data[at:end - 2]) == int.from_bytes(data[end - 2:end], "little"), at
                payload = data[at + 11:end - 2]
                assert payload[0] == 0x08, payload
                value, shift, k = 0, 0, 1
                while True:
                    value |= (payload[k] & 0x7F) << shift
                    shift += 7
                    k += 1
                    if not payload[k - 1] & 0x80:
                        break
                ids.append(value)
                at = end
            return ids

        async def main():
            parser = rdz.MessageParser("kit", rdz.MsgType.Pasko)
            await asyncio.wait_for(port.start_data_stream(parser), 10)
            futures = [asyncio.ensure_future(write(i)) for i in range(2000)]
            await asyncio.sleep(0.5)
            pending = [f for f in futures if not f.done()]
            assert len(pending) > 100, "the port never filled"
            for f in pending:
                f.cancel()
            last = asyncio.ensure_future(write(2000))
            data = bytearray()
            while True:
                chunk = await dev.quiet(0.3)
                data += chunk
                if not chunk and last.done():
                    break
            assert await last is None
            ids = frame_ids(bytes(data))
            assert ids == sorted(set(ids)), "frames out of call order"
            assert ids[-1] == 2001
            # The done ones, the one cut off by the cancel (finished whole) and
            # the last; the others were cancelled before their turn.
            assert len(futures) - len(pending) + 2 <= len(ids) < 1900, (len(ids), len(pending))

        asyncio.run(main())
        dev.close()
    """))


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_second_start_on_a_running_port_delivers_each_message_once(probe, writer):
    # The second start waits for its turn behind writes the device does not
    # read yet, while the first stream goes on: each frame is handled once,
    # before the start fails (the object's stream still runs) and after it.
    head = textwrap.dedent("""
        from transport_frames import kit_frame
        dev = PtyDevice()
    """)
    run_scenario(probe, dispatch=True, code=head + WRITERS[writer] + textwrap.dedent("""
        async def main():
            parser = rdz.MessageParser("kit", rdz.MsgType.Pasko)
            await asyncio.wait_for(port.start_data_stream(parser), 10)
            writes = [asyncio.ensure_future(write(i)) for i in range(2000)]
            await asyncio.sleep(0.3)
            assert not writes[-1].done(), "the port never filled"
            again = asyncio.ensure_future(port.start_data_stream(parser))
            dev.write(dongle_reply(PB, 1))
            await until(lambda: CALLS)
            await asyncio.sleep(0.3)  # time for any extra call to show
            assert ids() == [1], CALLS
            assert not again.done()

            while not all(f.done() for f in writes):
                await dev.quiet(0.05)
            text = await fails(again)
            assert text == ("Failed to open serial port: cannot open %s: this object's data stream on the port "
                            "it opened before still runs" % dev.path), text
            dev.write(dongle_reply(PB, 2))
            await until(lambda: len(CALLS) >= 2)
            await asyncio.sleep(0.3)
            assert ids() == [1, 2], CALLS

        asyncio.run(main())
        dev.close()
    """))


OBJECTS = {
    "kit": ("rdz.pasko.PyPaskoDevice(name, 115200)", "port.get_device_info()"),
    "serial stream": ("rdz.PySerialStream(name, 115200)", "port.write_data(b'x')"),
}


@pytest.mark.parametrize("kind", sorted(OBJECTS))
def test_a_start_while_the_earlier_port_streams_fails_at_once(probe, kind):
    # The object's name now points to another device (a "latest device" link
    # repointed) while the first device stays plugged in: the start opens
    # nothing and fails at once, the first stream and the object's writes go
    # on. Once the first device has gone, a start opens the one the name
    # points to.
    make, write = OBJECTS[kind]
    run_scenario(probe, dispatch=True, code=textwrap.dedent("""
        import tempfile

        async def main():
            name = os.path.join(tempfile.mkdtemp(), "kit")
            first = PtyDevice()
            os.symlink(first.path, name)
            port = MAKE
            await asyncio.wait_for(port.start_data_stream(rdz.MessageParser("kit-1", rdz.MsgType.Pasko)), 10)
            first.write(dongle_reply(PB, 1))
            await until(lambda: ids() == [1])

            second = PtyDevice()
            os.symlink(second.path, name + ".new")
            os.replace(name + ".new", name)
            text = await fails(port.start_data_stream(rdz.MessageParser("kit-1", rdz.MsgType.Pasko)), 5)
            assert text == ("Failed to open serial port: cannot open %s: this object's data stream on the port "
                            "it opened before still runs" % name), text
            assert second.is_free()
            assert await asyncio.wait_for(WRITE, 3) is None
            assert await first.read(1), "the write did not reach the first device"
            first.write(dongle_reply(PB, 2))
            await until(lambda: ids() == [1, 2])

            first.close()
            await until(lambda: "listen_serial_stream, end of loop" in lines(PORT, "INFO")
                        or any(m.startswith("failed to read from serial port: ") for m in lines(PORT, "ERROR")))
            await asyncio.wait_for(port.start_data_stream(rdz.MessageParser("kit-1", rdz.MsgType.Pasko)), 10)
            assert await asyncio.wait_for(WRITE, 3) is None
            assert await second.read(1), "the write did not reach the second device"
            second.write(dongle_reply(PB, 3))
            await until(lambda: ids() == [1, 2, 3])
            second.close()

        asyncio.run(main())
    """).replace("MAKE", make).replace("WRITE", write))
