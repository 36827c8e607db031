"""PyModbusClient's call frame against the simulated hand: the method table,
argument errors before any loop or I/O, failure texts and log records,
gating, call order, cancellation and the link's lifetime."""
import asyncio
import gc
import inspect
import time

import pytest

from hand_fixtures import (API, CLIENT, LINK, PANIC, Fault, hand, logs, open_client, run,  # noqa: F401
                           v1std, v1touch, v2, wire, without_retries)
from ra_duvuvi_zaz import orvex

F = orvex.FingerId

TABLE = """get_device_info get_device_sn get_device_fw_version get_touch_sensor_enabled
get_touch_sensor_fw_versions get_sku_type get_serialport_cfg get_serialport_baudrate get_force_level
get_voltage get_auto_calibration_enabled get_turbo_mode_enabled get_turbo_config get_led_info
get_button_event get_motor_state get_finger_positions get_finger_speeds get_finger_currents
get_motor_status get_touch_sensor_raw_data get_touch_sensor_status get_action_sequence
run_action_sequence transfer_action_sequence reboot set_serialport_baudrate set_slave_id
set_force_level set_position_auto_calibration calibrate_position set_turbo_mode_enabled
set_turbo_config set_led_info set_finger_position set_finger_position_with_millis
set_finger_position_with_speed set_finger_positions set_finger_positions_and_durations
set_finger_positions_and_speeds set_finger_unit_mode get_finger_unit_mode set_thumb_aux_lock_current
get_thumb_aux_lock_current set_finger_protect_current get_finger_protect_current
get_finger_min_position get_finger_max_position get_finger_max_current get_finger_max_speed
set_finger_min_position set_finger_max_position set_finger_max_current set_finger_max_speed
set_finger_speed set_finger_current set_finger_pwm set_finger_speeds set_finger_currents
set_finger_pwms touch_sensor_setup touch_sensor_reset touch_sensor_calibrate reset_default_gesture
reset_default_settings factory_set_key factory_set_device_sn factory_set_sku_type
factory_set_stall_durations factory_set_stall_currents factory_set_finger_pwms
factory_get_stall_durations factory_get_stall_currents factory_get_finger_pwms start_dfu""".split()


def test_method_table_order_and_text_signatures():
    methods = [n for n, v in vars(orvex.PyModbusClient).items()
               if not n.startswith("_") and callable(v)]
    assert methods == TABLE and len(methods) == 75
    sig = inspect.signature(orvex.PyModbusClient.set_finger_position_with_millis)
    assert list(sig.parameters) == ["self", "slave_id", "finger_id", "position", "milliseconds"]
    assert orvex.PyModbusClient.get_voltage.__text_signature__ == "($self, slave_id)"
    assert not orvex.PyModbusClient.get_voltage.__doc__
    assert orvex.PyModbusClient.factory_set_key.__doc__ == "Factory Functions"
    assert (orvex.PyModbusClient.start_dfu.__text_signature__
            == "($self, slave_id, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)")


OUT_OF_RANGE = "out of range integral type conversion attempted"

ARG_ERRORS = [
    ("get_voltage", (256,), {}, OverflowError, OUT_OF_RANGE),
    ("get_voltage", (-1,), {}, OverflowError, OUT_OF_RANGE),
    ("get_voltage", ("1",), {}, TypeError, "argument 'slave_id': "),
    ("get_voltage", (), {}, TypeError, "PyModbusClient.get_voltage()"),
    ("get_voltage", (1, 2), {}, TypeError, "PyModbusClient.get_voltage()"),
    ("get_voltage", (1,), {"slave_id": 1}, TypeError, "PyModbusClient.get_voltage()"),
    ("get_voltage", (1,), {"slave": 1}, TypeError, "PyModbusClient.get_voltage()"),
    ("set_finger_position", (1, 1, 500), {}, TypeError,
     "argument 'finger_id': 'int' object cannot be converted to 'FingerId'"),
    ("set_finger_position", (1, orvex.ForceLevel.Full, 500), {}, TypeError, "argument 'finger_id': "),
    ("set_finger_position", (1, F.Thumb, 65536), {}, OverflowError, OUT_OF_RANGE),
    ("set_finger_position", (1, F.Thumb, 1.5), {}, TypeError, "argument 'position': "),
    ("set_finger_position_with_speed", (1, F.Ring, 300, -200), {}, OverflowError, OUT_OF_RANGE),
    ("set_finger_speed", (1, F.Ring, 40000), {}, OverflowError, OUT_OF_RANGE),
    ("set_finger_speeds", (1, [-100, 40000]), {}, OverflowError, OUT_OF_RANGE),
    ("set_finger_positions", (1, "abcdef"), {}, TypeError, "argument 'positions': "),
    ("set_finger_positions", (1, {1, 2}), {}, TypeError,
     "argument 'positions': 'set' object cannot be converted to 'Sequence'"),
    ("set_finger_positions_and_speeds", (1, [0] * 6, [-1] * 6), {}, OverflowError, OUT_OF_RANGE),
    ("set_finger_positions_and_speeds", (1, [0] * 5, "abcdef"), {}, TypeError, "argument 'speeds': "),
    ("set_finger_positions_and_speeds", (1, [0] * 6, [100] * 5), {}, RuntimeError,
     "Positions and speeds must have the same length"),
    ("set_finger_positions_and_durations", (1, [0] * 6, [100] * 5), {}, RuntimeError,
     "Positions and durations must have the same length"),
    ("set_serialport_baudrate", (1, 3), {}, TypeError, "argument 'baudrate': "),
    ("set_slave_id", (1, 256), {}, OverflowError, OUT_OF_RANGE),
    ("set_force_level", (1, 2), {}, TypeError,
     "argument 'force_level': 'int' object cannot be converted to 'ForceLevel'"),
    ("set_force_level", (256, None), {}, OverflowError, OUT_OF_RANGE),
    ("set_turbo_mode_enabled", (1, 1), {}, TypeError, "argument 'enabled': "),
    ("set_position_auto_calibration", (1, None), {}, TypeError, "argument 'enabled': "),
    ("set_turbo_config", (1, (200, 1000)), {}, TypeError,
     "argument 'turbo_config': 'tuple' object cannot be converted to 'TurboConfig'"),
    ("set_led_info", (1, orvex.LedColor.RGB), {}, TypeError, "argument 'led_info': "),
    # No running loop: asyncio's own error, after every argument passed.
    ("get_voltage", (1,), {}, RuntimeError, "no running event loop"),
    ("set_finger_positions_and_speeds", (1, [0] * 6, [0] * 6), {}, RuntimeError, "no running event loop"),
]


@pytest.mark.parametrize("name, args, kwargs, exc, text", ARG_ERRORS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(ARG_ERRORS)])
def test_argument_errors_need_no_loop_and_send_nothing(v1touch, name, args, kwargs, exc, text):
    client = orvex.PyModbusClient(v1touch.path, 115200, 1)
    with pytest.raises(exc) as info:
        getattr(client, name)(*args, **kwargs)
    assert type(info.value) is exc
    assert text in str(info.value)
    if exc is OverflowError:
        assert "argument" not in str(info.value)
    if "same length" in text:
        assert str(info.value) == text
        assert logs(CLIENT, "ERROR") == [text]
    time.sleep(0.05)
    assert v1touch.request_log() == []

    # A refused call gave its place in the link queue back.
    async def after():
        return await client.get_finger_positions(1)
    assert run(after(), timeout=10) == [100, 200, 300, 400, 500, 600]


def test_accepted_argument_forms(v1touch):
    np = pytest.importorskip("numpy")

    async def body():
        c = await open_client(v1touch)
        assert await c.set_finger_positions(1, (10, 20, 30, 40, 50, 60)) == ()
        assert await c.set_finger_positions(1, range(6)) == ()
        assert await c.set_finger_positions(1, b"\x01\x02\x03\x04\x05\x06") == ()
        assert await c.set_finger_speeds(slave_id=1, speeds=[-100, 0, 100, 32767, -32768, 5]) == ()
        assert await c.set_turbo_mode_enabled(1, np.bool_(True)) == ()
        assert await c.set_finger_position(slave_id=1, finger_id=F.Thumb, position=65535) == ()
    run(body())
    assert without_retries(wire(v1touch)) == [
        (16, 1010, [10, 20, 30, 40, 50, 60]), (16, 1010, [0, 1, 2, 3, 4, 5]),
        (16, 1010, [1, 2, 3, 4, 5, 6]), (16, 1016, [65436, 0, 100, 32767, 32768, 5]),
        (6, 1030, [1]), (6, 1010, [65535])]


def test_start_dfu_binds_its_five_arguments(v1touch):
    client = orvex.PyModbusClient(v1touch.path, 115200, 1)
    with pytest.raises(TypeError, match=r"PyModbusClient.start_dfu\(\)"):
        client.start_dfu(1)


def test_muted_hand_failure_text_and_records(v1touch):
    v1touch.add_fault(Fault("no_reply", address=2000))
    text = ("Error getting finger positions: "
            "read_input_registers(address: 2000, count: 6) failed after 3 attempts")

    async def body():
        c = await open_client(v1touch)
        with pytest.raises(RuntimeError) as info:
            await c.get_finger_positions(1)
        return str(info.value)
    assert run(body()) == text
    assert logs(LINK, "WARNING") == [
        f"read_input_registers(address: 2000, count: 6) timeout, retry {n}/3" for n in range(3)]
    assert logs(CLIENT, "INFO") == [text]
    assert wire(v1touch) == [(4, 2000, 6)] * 3


@pytest.mark.alone
def test_gating_panics_sends_nothing_and_frees_the_link(v1touch, capfd):
    async def body():
        c = await open_client(v1touch)
        with pytest.raises(Exception) as info:
            await c.set_finger_position_with_speed(1, F.Index, 300, 1000)
        start = time.monotonic()
        assert await c.get_finger_positions(1) == [100, 200, 300, 400, 500, 600]
        return info, time.monotonic() - start
    info, took = run(body())
    assert type(info.value).__name__ == "AsyncPanic"
    assert str(info.value) == PANIC + "assertion failed: Self::is_modbus_v2()"
    assert wire(v1touch) == [(4, 2000, 6)]
    assert took < 2.0
    assert logs(API) == [] and logs(CLIENT) == []
    assert "assertion failed: Self::is_modbus_v2()" in capfd.readouterr().err


def test_two_hundred_unawaited_calls_reach_the_wire_in_call_order(v1touch):
    async def body():
        c = await open_client(v1touch)
        calls = []
        for i in range(200):
            if i % 10 == 9:
                calls.append(c.get_finger_speeds(1))
            else:
                calls.append(c.set_finger_position(1, F.Thumb, i))
        await asyncio.gather(*calls)
    run(body(), timeout=120)
    expected = [(4, 2006, 6) if i % 10 == 9 else (6, 1010, [i]) for i in range(200)]
    assert without_retries(wire(v1touch)) == expected


def test_cancel_while_waiting_for_the_lock(v1touch):
    v1touch.add_fault(Fault("no_reply", address=2000))

    async def body():
        c = await open_client(v1touch)
        first = c.get_finger_positions(1)      # holds the link through three timeouts
        waiting = c.set_finger_position(1, F.Thumb, 7)
        last = c.get_finger_speeds(1)
        await asyncio.sleep(0.01)
        waiting.cancel()
        with pytest.raises(RuntimeError):
            await first
        assert await last == [0, 1, 2, 3, 4, 5]
        with pytest.raises(asyncio.CancelledError):
            await waiting
    run(body())
    assert wire(v1touch) == [(4, 2000, 6)] * 3 + [(4, 2006, 6)]


@pytest.mark.alone
def test_cancel_in_flight_frees_the_link_at_once(v1touch):
    v1touch.add_fault(Fault("no_reply", address=2000))

    async def body():
        c = await open_client(v1touch)
        inflight = c.get_finger_positions(1)
        while not v1touch.request_log():
            await asyncio.sleep(0.001)
        inflight.cancel()
        start = time.monotonic()
        assert await c.get_finger_speeds(1) == [0, 1, 2, 3, 4, 5]
        return time.monotonic() - start
    took = run(body())
    log = wire(v1touch)
    assert log[-1] == (4, 2006, 6)
    assert 1 <= log.count((4, 2000, 6)) < 3  # the remaining attempts were abandoned
    assert took < 2.0
    assert logs(CLIENT) == []  # a cancelled call writes no failure line


def test_dropped_client_keeps_the_port_until_its_call_ends(v1touch):
    async def body():
        c = await open_client(v1touch)
        v1touch.add_fault(Fault("no_reply", address=2006))
        pending = c.get_finger_speeds(1)  # ~150 ms of timeouts
        del c
        gc.collect()
        with pytest.raises(RuntimeError, match="Failed to open Modbus context"):
            await open_client(v1touch)  # the port is still held by the pending call
        with pytest.raises(RuntimeError, match="Error getting finger speeds: "):
            await pending
        for _ in range(100):  # released once the call has let go
            try:
                again = await open_client(v1touch)
                break
            except RuntimeError:
                await asyncio.sleep(0.01)
        else:
            pytest.fail("port never released")
        return await again.get_finger_positions(1)
    assert run(body()) == [100, 200, 300, 400, 500, 600]
