"""A serial write whose bytes did not all go out raises; one that went out
resolves to None. Both writers of a port, the kit's requests and the serial
stream's raw writes, against the simulated kit: before any stream was started,
after the kit went away (its pseudo-terminal closed), and healthy."""
import json

import pytest

from kit_fixtures import run_kit

PREFIX = "Failed to write to serial port: "
NOT_OPEN = PREFIX + "the port is not open: no data stream was started"
ENDED = PREFIX + "the port's data stream has ended\n\nCaused by:\n    Input/output error"


@pytest.mark.parametrize("writer", ["kit request", "serial stream"])
@pytest.mark.parametrize("case, expected", [
    ("healthy", None),
    ("no stream started", NOT_OPEN),
    ("kit unplugged", ENDED),
])
def test_a_write_that_did_not_go_out_raises(writer, case, expected):
    out = run_kit(f"""
        WRITER, CASE = {writer!r}, {case!r}
        # A dongle request, "send your device information" (message id 1).
        ASK = bytes.fromhex("56 4c 4d 52 02 0c 04 00 01 02 00 08 01 10 02 38 43")
        sim = KitSim()
        if WRITER == 'kit request':
            port = pasko.PyPaskoDevice(sim.path, 115200)
            write = port.get_dongle_info
        else:
            port = rdz.PySerialStream(sim.path, 115200)
            write = lambda: port.write_data(ASK)

        async def outcome():
            try:
                return await asyncio.wait_for(write(), 10)
            except RuntimeError as e:
                return str(e)

        async def main():
            if CASE != 'no stream started':
                await port.start_data_stream(rdz.MessageParser('kit', rdz.MsgType.Pasko))
            if CASE == 'kit unplugged':
                sim.stop()
                gone = ('listen_serial_stream, end of loop', 'failed to read from serial port: ')
                while not any(m.startswith(gone) for m in logs()):
                    await asyncio.sleep(0.01)
                # A write that races the listener's end meets the I/O error alone.
                for _ in range(500):
                    text = await outcome()
                    if "has ended" in text:
                        return text
                    assert text.startswith({PREFIX!r}) and "Input/output error" in text, text
                    await asyncio.sleep(0.01)
            return await outcome()

        result = run(main())
        if CASE == 'healthy':
            (request,) = sim.wait_for_requests(1)
            assert request.message.msg_id == 1 and request.frame == ASK, request
        records = logs('ra_duvuvi_zaz.python.py_serial', 'ERROR')
        print(json.dumps([result, records]))
        sim.stop()
    """)
    result, records = json.loads(out.strip().splitlines()[-1])
    assert result == expected
    # The I/O error keeps its record; a write with no port open had nothing to log.
    if case == "kit unplugged":
        assert records and all(r == PREFIX + "Input/output error" for r in records), records
    else:
        assert records == []
