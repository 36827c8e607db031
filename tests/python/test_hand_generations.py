"""What the guide's "Hands of both generations" says of `orvex.init_config`:
one firmware type for the process, read by each call when its turn on the
line comes and not again; an upgrade keeps its path once started."""
import asyncio
import os
import tempfile

from hand_fixtures import Fault, HandSim, open_client, run, set_fw, wire
from hand_upgrade_sim import UpgradeKnobs

from ra_duvuvi_zaz import orvex

FW = orvex.OrvexFirmwareType


async def failure(aw):
    try:
        return await aw
    except Exception as e:  # noqa: BLE001 - AsyncPanic is an Exception
        return e


def is_v2_panic(e):
    return type(e).__name__ == "AsyncPanic" and str(e) == "native task panicked: assertion failed: Self::is_modbus_v2()"


def mixed():
    return HandSim(slave_ids=(1, 2), fw_type="V2Standard", fw_types={1: "V1Standard"})


def test_a_call_reads_the_type_when_its_turn_comes_not_when_it_is_made():
    async def body(sim, first_slave):
        client = await open_client(sim)
        set_fw("V2Standard")
        first = client.get_finger_positions(first_slave)
        overtaken = client.get_finger_unit_mode(2)
        set_fw("V1Standard")
        await failure(first)
        return await failure(overtaken)

    try:
        with mixed() as sim:
            # behind a silent hand's attempts, and behind a call to the same hand whose
            # first two attempts go unanswered
            assert is_v2_panic(run(body(sim, 7)))
            sim.add_fault(Fault("no_reply", slave=2, address=2000, occurrences={1, 2}))
            assert is_v2_panic(run(body(sim, 2)))
            assert (3, 937, 1) not in wire(sim)  # no V2 request went out for them
    finally:
        set_fw("V1Touch")


def test_a_call_of_both_generations_overtaken_writes_the_other_maps_registers():
    async def body(sim):
        client = await open_client(sim)
        set_fw("V2Standard")
        slow = client.get_finger_positions(7)
        overtaken = client.set_finger_positions(2, [10, 20, 30, 40, 50, 60])
        set_fw("V1Standard")
        await failure(slow)
        return await overtaken

    try:
        with mixed() as sim:
            assert run(body(sim)) == ()  # the V2 hand does not refuse it
            assert wire(sim)[-1] == (16, 1010, [10, 20, 30, 40, 50, 60])  # V1's raw positions
            assert sim.banks[2].addresses["PositionAndTime"] == 1010
    finally:
        set_fw("V1Touch")


def test_a_started_call_ends_under_the_type_it_began_with():
    """touch_sensor_reset of two sensors, a V1Touch method: two writes, the
    first answered at its third attempt; the type changes before the second,
    which still goes out."""
    async def body(sim):
        client = await open_client(sim)
        set_fw("V1Touch")
        reset = asyncio.ensure_future(client.touch_sensor_reset(1, 0b00101))
        while not sim.request_log():
            await asyncio.sleep(0.001)
        set_fw("V2Standard")
        assert (6, 4102, [1]) not in wire(sim) and not reset.done()
        return await reset

    try:
        with HandSim(slave_ids=(1,), fw_type="V1Touch") as sim:
            sim.add_fault(Fault("no_reply", address=4100, occurrences={1, 2}))
            assert run(body(sim)) == ()
            assert wire(sim) == [(6, 4100, [1])] * 3 + [(6, 4102, [1])]
    finally:
        set_fw("V1Touch")


def test_the_type_is_every_clients():
    async def body(a, b):
        one, other = await open_client(a), await open_client(b)
        set_fw("V2Standard")
        assert await one.get_finger_unit_mode(1) == await other.get_finger_unit_mode(1)
        set_fw("V1Standard")
        return await failure(other.get_finger_unit_mode(1))

    try:
        with HandSim(fw_type="V2Standard") as a, HandSim(fw_type="V2Standard") as b:
            assert is_v2_panic(run(body(a, b)))
    finally:
        set_fw("V1Touch")


def test_an_upgrade_keeps_its_path_once_started():
    """A V2 upgrade (serial DFU) goes on to its end after the type has
    become V1's, whose upgrade is the protobuf one."""
    async def body(sim, image):
        loop = asyncio.get_running_loop()
        ended = loop.create_future()

        def on_state(_slave, state):
            if state in (int(orvex.DfuState.Completed), int(orvex.DfuState.Aborted)):
                loop.call_soon_threadsafe(ended.set_result, orvex.DfuState(state))

        set_fw("V2Standard")
        client = await open_client(sim)
        await client.start_dfu(1, image, 0, on_state, lambda _s, _f: None)
        set_fw("V1Standard")
        assert not sim.upgrade.restarted  # the transfer runs on
        return await asyncio.wait_for(ended, 60)

    try:
        with HandSim(fw_type="V2Standard", upgrade_knobs=UpgradeKnobs(reply_delay=0.02)) as sim, \
                tempfile.TemporaryDirectory() as folder:
            image = os.path.join(folder, "image.bin")
            with open(image, "wb") as f:
                f.write(bytes(range(256)) * 8)
            assert run(body(sim, image)) == orvex.DfuState.Completed
            assert sim.upgrade.restarted and bytes(sim.upgrade.image) == bytes(range(256)) * 8
            assert {(f.kind, f.rate) for f in sim.upgrade.frames} == {("dfu", 460800)}  # serial DFU, not the OTA
    finally:
        set_fw("V1Touch")
