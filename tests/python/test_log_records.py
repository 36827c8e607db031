"""docs/LOG_RECORDS.md is what scripts/gen_log_records.py writes from src/, and
the records it says a healthy program meets arrive as it says, against the
simulated peers: under the logger and at the level the page gives, with a text
of the page's form."""
import asyncio
import os
import pathlib
import re
import sys

import pytest
from ble_fixtures import ADDR, TALVENN, cap_gatt, start_peer
from hand_fixtures import COLLECT, hand, open_client, run
from cap_sim import CapSim  # tests/sim, on the path hand_fixtures sets
from kit_sim import KitSim
from parser_frames import kit_frame, pb2

import ra_duvuvi_zaz as rdz
from ra_duvuvi_zaz import ble, orvex, wendle

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import gen_log_records as gen  # noqa: E402

sys.path.pop(0)

PAGE = (ROOT / gen.OUT).read_text(encoding="utf-8")
SILENT = 7  # a slave id the simulated hand does not answer


def test_the_committed_page_is_the_generators_output():
    assert PAGE == gen.render(), "docs/LOG_RECORDS.md is stale: run scripts/gen_log_records.py"


def met_in_normal_use():
    """{text form: {(logger, level)}}, read from the page's "Met in normal use" table."""
    section = PAGE.split("\n## Met in normal use\n", 1)[1].split("\n## ", 1)[0]
    out = {}
    for logger, level, form in re.findall(r"^\| `([^`]+)` \| (\w+) \| `([^`]+)` \|", section, re.M):
        out.setdefault(form.replace("\\|", "|"), set()).add((logger, level))
    return out


def seen(form):
    """(logger, level) of each record collected so far whose text is of `form`."""
    return {(name, level) for name, level, text in list(COLLECT.records) if gen.form_matches(form, text)}


async def logged(form):
    while not seen(form):
        await asyncio.sleep(0.01)


async def noise_before_a_frame(tmp_path, form):
    parser = rdz.MessageParser("kit", rdz.MsgType.Pasko)
    parser.receive_data(b"noise" + kit_frame(pb2()["pasko"].DongleApp(msg_id=1)))


async def a_read_nobody_answers(tmp_path, form):
    with hand("V2Standard") as sim:
        client = await open_client(sim)
        with pytest.raises(RuntimeError, match="failed after 3 attempts"):
            await client.get_finger_positions(SILENT)


async def a_feature_the_firmware_lacks(tmp_path, form):
    with hand("V2Standard") as sim:
        client = await open_client(sim)
        assert await client.get_touch_sensor_enabled(1) == 0


async def an_unplugged_serial_port(tmp_path, form):
    sim = KitSim()
    try:
        stream = rdz.PySerialStream(sim.path, 115200)
        await stream.start_data_stream(rdz.MessageParser("kit", rdz.MsgType.Pasko))
    finally:
        sim.stop()
    await logged(form)


async def a_raising_upgrade_callable(tmp_path, form):
    image = tmp_path / "fw.bin"
    image.write_bytes(bytes(130))
    states, ends = [], {int(orvex.DfuState.Completed), int(orvex.DfuState.Aborted)}

    def state(slave_id, value):
        states.append(value)
        raise ValueError("boom")

    def reported():
        return len([r for r in list(COLLECT.records) if gen.form_matches(form, r[2])])

    with hand("V2Standard") as sim:
        client = await open_client(sim)
        await client.start_dfu(1, str(image), 0, state, lambda slave_id, fraction: None)
        # Until the end state's record: nothing of this upgrade reaches a later test.
        while not (states and states[-1] in ends and reported() >= len(states)):
            await asyncio.sleep(0.01)


async def a_start_to_make_sure_it_is_connected(tmp_path, form):
    async with CapSim() as sim:
        cap = wendle.WendleClient("127.0.0.1", sim.port)
        parser = rdz.MessageParser("cap", rdz.MsgType.Wendle)
        await cap.start_data_stream(parser)
        await cap.start_data_stream(parser)  # the connection is up
        await logged(form)


async def a_peripheral_that_walked_away(tmp_path, form):
    bus = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    peer = start_peer()
    try:
        peer.add_le_device(ADDR, uuids=[TALVENN], gatt=cap_gatt(), known=True)
        await ble.init_adapter()
        await ble.connect(ADDR)
        peer.mock.DropLink(ADDR)  # out of range: the link is down before the disconnect
        assert await ble.disconnect(ADDR) == ()
        await logged(form)
    finally:
        peer.stop()
        if bus is None:
            os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        else:
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus


@pytest.mark.parametrize("form, scenario", [
    ("Found header at index: ..., unexpected_data: ...", noise_before_a_frame),
    ("... timeout, retry .../3", a_read_nobody_answers),
    ("...: deprecated for current firmware...", a_feature_the_firmware_lacks),
    ("serial_read EOF, end of stream", an_unplugged_serial_port),
    ("Connection already exists.", a_start_to_make_sure_it_is_connected),
    ("Failed to call Python callback: ...", a_raising_upgrade_callable),
    ("Failed to disconnect from peripheral: ...", a_peripheral_that_walked_away),
], ids=lambda v: getattr(v, "__name__", None))
def test_a_record_met_in_normal_use_arrives_as_the_page_says(form, scenario, tmp_path):
    expected = met_in_normal_use()[form]
    COLLECT.records.clear()
    run(scenario(tmp_path, form))
    assert seen(form) and seen(form) <= expected, (seen(form), expected)
