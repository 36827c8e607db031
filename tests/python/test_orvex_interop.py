"""Our Modbus RTU link against independent slaves: pymodbus's RTU server and
libmodbus's, each on a socat pseudo-terminal pair serving a V1Touch hand's banks."""
import asyncio
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "sim"))

from hand_sim import text_registers  # noqa: E402
from modbus_peers import ModbusPeer, have_libmodbus, have_socat  # noqa: E402

from ra_duvuvi_zaz import orvex as o  # noqa: E402

pytestmark = pytest.mark.skipif(not have_socat(), reason="socat is not installed")

SLAVE = 3


def peers():
    yield "pymodbus"
    yield pytest.param("libmodbus", marks=pytest.mark.skipif(not have_libmodbus(), reason="no libmodbus"))


@pytest.fixture(params=list(peers()))
def peer(request):
    if request.param == "pymodbus":
        pytest.importorskip("pymodbus")
    with ModbusPeer(request.param, slave=SLAVE, fw_type="V1Touch") as p:
        yield p


def run(coro):
    return asyncio.run(coro)


def test_reads(peer):
    async def main():
        client = await o.modbus_open(peer.path, o.Baudrate.Baud115200, SLAVE)
        try:
            try:
                status = await client.get_motor_status(SLAVE)
            except RuntimeError as e:
                status = e
            return (await client.get_sku_type(SLAVE), await client.get_device_sn(SLAVE),
                    await client.get_finger_positions(SLAVE), status)
        finally:
            await o.modbus_close(client)

    sku, sn, positions, status = run(main())
    assert sku == o.SkuType.MediumRight
    expected_sn = bytes(b for r in text_registers(f"SIMHAND{SLAVE:04d}") for b in r.to_bytes(2, "big"))
    assert sn == expected_sn.rstrip(b"\0").decode("latin-1")
    # The peers' positions (100 to 600) come whole from the block read; the
    # status record, one byte a position, refuses the first that passes 255.
    assert positions == [100, 200, 300, 400, 500, 600]
    assert str(status) == "Error getting finger status: position 300 of Index does not fit in one byte (0 to 255)"


def test_writes_reach_the_registers(peer):
    async def main():
        client = await o.modbus_open(peer.path, o.Baudrate.Baud115200, SLAVE)
        try:
            await client.set_force_level(SLAVE, o.ForceLevel.Full)  # one register (06)
            level = await client.get_force_level(SLAVE)
            await client.set_turbo_config(SLAVE, o.TurboConfig(123, 456))  # two registers
            turbo = await client.get_turbo_config(SLAVE)
            await client.reboot(SLAVE)  # one-shot write
            return level, turbo.description
        finally:
            await o.modbus_close(client)

    level, turbo = run(main())
    assert level == o.ForceLevel.Full
    assert turbo == "TurboConfig { interval: 123, duration: 456 }"


def test_another_slave_id_gets_no_answer(peer):
    async def main():
        client = await o.modbus_open(peer.path, o.Baudrate.Baud115200, SLAVE)
        try:
            with pytest.raises(RuntimeError):
                await client.get_sku_type(SLAVE + 1)
            return await client.get_sku_type(SLAVE)  # the link recovers
        finally:
            await o.modbus_close(client)

    assert run(main()) == o.SkuType.MediumRight
