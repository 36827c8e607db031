"""Every PyModbusClient method but start_dfu, swept against the simulated hand:
its own failure text on exception replies, and under each of the four
firmware types whether it runs, falls back or raises the panic exception."""
import pytest

from hand_fixtures import API, CLIENT, PANIC, Fault, hand, logs, open_client, run
from ra_duvuvi_zaz import orvex

F = orvex.FingerId
A = orvex.ActionSequenceId
L = orvex.ForceLevel

# (method, arguments, failure text, gating). Gating: "modbus", "v1", "v2",
# "none" (runs on every type), "touch" (falls back off V1Touch), "touch+modbus"
# (panics under RS485Protobuf first), "force" (falls back off V1).
METHODS = [
    ("get_device_info", (1,), "Error getting device info: ", "modbus"),
    ("get_device_sn", (1,), "Error getting device sn: ", "modbus"),
    ("get_device_fw_version", (1,), "Error getting device fw version: ", "modbus"),
    ("get_touch_sensor_enabled", (1,), "Error getting touch sensor enabled: ", "touch+modbus"),
    ("get_touch_sensor_fw_versions", (1,), "Error getting touch sensor fw versions: ", "touch"),
    ("get_sku_type", (1,), "Error getting sku type: ", "modbus"),
    ("get_serialport_cfg", (1,), "Error getting serialport cfg: ", "modbus"),
    ("get_serialport_baudrate", (1,), "Error getting serialport baudrate: ", "modbus"),
    ("get_force_level", (1,), "Error getting force level: ", "force"),
    ("get_voltage", (1,), "Error getting voltage level: ", "v1"),
    ("get_auto_calibration_enabled", (1,), "Error getting auto calibration enabled: ", "modbus"),
    ("get_turbo_mode_enabled", (1,), "Error getting turbo mode enabled: ", "modbus"),
    ("get_turbo_config", (1,), "Error getting turbo config: ", "modbus"),
    ("get_led_info", (1,), "Error getting led info: ", "modbus"),
    ("get_button_event", (1,), "Error getting button event: ", "modbus"),
    ("get_motor_state", (1,), "Error getting motor state: ", "modbus"),
    ("get_finger_positions", (1,), "Error getting finger positions: ", "modbus"),
    ("get_finger_speeds", (1,), "Error getting finger speeds: ", "modbus"),
    ("get_finger_currents", (1,), "Error getting finger currents: ", "modbus"),
    ("get_motor_status", (1,), "Error getting finger status: ", "modbus"),
    ("get_touch_sensor_raw_data", (1,), "Error getting touch sensor raw data: ", "touch"),
    ("get_touch_sensor_status", (1,), "Error getting touch sensor status: ", "touch"),
    ("get_action_sequence", (1, A.CustomGesture1), "Error getting action sequence item: ", "modbus"),
    ("run_action_sequence", (1, A.CustomGesture1), "Error running action sequence: ", "modbus"),
    ("transfer_action_sequence", (1, A.CustomGesture1, [[0] * 20]),
     "Error transferring action sequence: ", "none"),
    ("reboot", (1,), "Error rebooting: ", "modbus"),
    ("set_serialport_baudrate", (1, orvex.Baudrate.Baud115200),
     "Error setting serialport baudrate: ", "modbus"),
    ("set_slave_id", (1, 1), "Error setting serialport device id: ", "modbus"),
    ("set_force_level", (1, L.Normal), "Error setting force level: ", "v1"),
    ("set_position_auto_calibration", (1, False), "Error setting position auto calibration: ", "modbus"),
    ("calibrate_position", (1,), "Error setting manual calibration: ", "modbus"),
    ("set_turbo_mode_enabled", (1, False), "Error setting turbo mode enabled: ", "modbus"),
    ("set_turbo_config", (1, orvex.TurboConfig(1, 2)), "Error setting turbo config: ", "modbus"),
    ("set_led_info", (1, orvex.LedInfo(orvex.LedColor.R, orvex.LedMode.Keep)),
     "Error setting led info: ", "modbus"),
    ("set_finger_position", (1, F.Thumb, 10), "Error setting finger position: ", "modbus"),
    ("set_finger_position_with_millis", (1, F.Thumb, 10, 100),
     "Error setting finger position_with_millis: ", "v2"),
    ("set_finger_position_with_speed", (1, F.Thumb, 10, 100),
     "Error setting finger position_with_speed: ", "v2"),
    ("set_finger_positions", (1, [10] * 6), "Error setting finger positions: ", "modbus"),
    ("set_finger_positions_and_durations", (1, [10] * 6, [100] * 6),
     "Error setting finger positions and durations: ", "v2"),
    ("set_finger_positions_and_speeds", (1, [10] * 6, [100] * 6),
     "Error setting finger positions and speeds: ", "v2"),
    ("set_finger_unit_mode", (1, orvex.FingerUnitMode.Normalized), "Error setting finger unit mode: ", "v2"),
    ("get_finger_unit_mode", (1,), "Error getting finger unit mode: ", "v2"),
    ("set_thumb_aux_lock_current", (1, 5), "Error setting thumb aux lock current: ", "v2"),
    ("get_thumb_aux_lock_current", (1,), "Error getting thumb aux lock current: ", "v2"),
    ("set_finger_protect_current", (1, F.Index, 5), "Error setting finger protected current: ", "v2"),
    ("get_finger_protect_current", (1, F.Index), "Error getting finger protected current: ", "v2"),
    ("get_finger_min_position", (1, F.Index), "Error getting finger min position: ", "v2"),
    ("get_finger_max_position", (1, F.Index), "Error getting finger max position: ", "v2"),
    ("get_finger_max_current", (1, F.Index), "Error getting finger max current: ", "v2"),
    ("get_finger_max_speed", (1, F.Index), "Error getting finger max speed: ", "v2"),
    ("set_finger_min_position", (1, F.Index, 5), "Error setting finger min position: ", "v2"),
    ("set_finger_max_position", (1, F.Index, 5), "Error setting finger max position: ", "v2"),
    ("set_finger_max_current", (1, F.Index, 5), "Error setting finger max current: ", "v2"),
    ("set_finger_max_speed", (1, F.Index, 5), "Error setting finger max speed: ", "v2"),
    ("set_finger_speed", (1, F.Thumb, 5), "Error setting finger speed: ", "modbus"),
    ("set_finger_current", (1, F.Thumb, 5), "Error setting finger current: ", "v2"),
    ("set_finger_pwm", (1, F.Thumb, 5), "Error setting finger pwm: ", "v2"),
    ("set_finger_speeds", (1, [1] * 6), "Error setting finger speeds: ", "modbus"),
    ("set_finger_currents", (1, [1] * 6), "Error setting finger currents: ", "v2"),
    ("set_finger_pwms", (1, [1] * 6), "Error setting finger pwms: ", "v2"),
    ("touch_sensor_setup", (1, 3), "Error setup touch sensor: ", "touch"),
    ("touch_sensor_reset", (1, 5), "Error resetting touch sensor: ", "touch"),
    ("touch_sensor_calibrate", (1, 5), "Error calibrating touch sensor: ", "touch"),
    ("reset_default_gesture", (1,), "Error resetting default gesture: ", "v2"),
    ("reset_default_settings", (1,), "Error resetting default settings: ", "v2"),
    ("factory_set_key", (1, "key"), "Error setting key: ", "modbus"),
    ("factory_set_device_sn", (1, "sn"), "Error setting sn: ", "modbus"),
    ("factory_set_sku_type", (1, orvex.SkuType.MediumRight), "Error setting sku type: ", "modbus"),
    ("factory_set_stall_durations", (1, [1] * 6), "Error setting stall durations: ", "v1"),
    ("factory_set_stall_currents", (1, L.Small, [1] * 6), "Error setting finger currents: ", "v1"),
    ("factory_set_finger_pwms", (1, L.Small, [1] * 6), "Error setting finger pwms: ", "v1"),
    ("factory_get_stall_durations", (1,), "Error getting stall durations: ", "v1"),
    ("factory_get_stall_currents", (1, L.Small), "Error getting stall currents: ", "v1"),
    ("factory_get_finger_pwms", (1, L.Small), "Error getting finger pwms: ", "v1"),
]

FIRMWARE = ["RS485Protobuf", "V1Standard", "V1Touch", "V2Standard"]


def test_the_sweep_covers_every_method_but_start_dfu():
    table = [n for n, v in vars(orvex.PyModbusClient).items() if not n.startswith("_") and callable(v)]
    assert [m[0] for m in METHODS] == [n for n in table if n != "start_dfu"]
    assert len(METHODS) == 74


def expected(gating, fw):
    """"run", "fallback" or the panic's assertion text."""
    v1 = fw in ("V1Standard", "V1Touch")
    if gating == "none":
        return "run"
    if gating in ("modbus", "touch+modbus") and fw == "RS485Protobuf":
        return "assertion failed: Self::is_modbus()"
    if gating == "modbus":
        return "run"
    if gating == "v1":
        return "run" if v1 else "assertion failed: Self::is_modbus_v1()"
    if gating == "v2":
        return "run" if fw == "V2Standard" else "assertion failed: Self::is_modbus_v2()"
    if gating == "force":
        return "run" if v1 else "fallback"
    return "run" if fw == "V1Touch" else "fallback"  # touch


async def attempt(client, name, args):
    try:
        return await getattr(client, name)(*args)
    except BaseException as e:  # noqa: BLE001 - the panic exception is no Exception
        return e


@pytest.mark.parametrize("fw", FIRMWARE)
def test_each_method_runs_falls_back_or_panics(fw):
    # RS485Protobuf has no register map of its own: a V1Touch hand answers.
    with hand("V1Touch" if fw == "RS485Protobuf" else fw) as sim:
        orvex.init_config(getattr(orvex.OrvexFirmwareType, fw))
        sim.banks[1].set_input(2000, [10, 20, 30, 40, 50, 60])  # positions the status record holds

        async def body():
            client = await open_client(sim)
            wrong = []
            for name, args, _failure, gating in METHODS:
                want = expected(gating, fw)
                sent = len(sim.request_log())
                warned = len(logs(API, "WARNING"))
                got = await attempt(client, name, args)
                exchanged = len(sim.request_log()) > sent
                if want == "run":
                    ok = not isinstance(got, BaseException) and exchanged
                elif want == "fallback":
                    ok = (not isinstance(got, BaseException) and not exchanged
                          and any("deprecated for current firmware" in w
                                  for w in logs(API, "WARNING")[warned:]))
                else:
                    ok = (type(got).__name__ == "AsyncPanic" and str(got) == PANIC + want
                          and not exchanged)
                if not ok:
                    wrong.append((name, want, got, exchanged))
            return wrong
        assert run(body(), timeout=300) == []


@pytest.mark.parametrize("name, args, failure, gating", METHODS, ids=[m[0] for m in METHODS])
def test_exception_replies_give_the_methods_own_failure_text(name, args, failure, gating):
    with hand("V2Standard" if gating == "v2" else "V1Touch") as sim:
        sim.add_fault(Fault("exception", code=4))
        got = run(attempt_once(sim, name, args))
        assert sim.request_log(), "no exchange was made"
        assert type(got) is RuntimeError, got
        if name == "reboot":  # one-shot: sent once; a refusal is its failure, no reply would be done
            assert str(got) == failure + "write_single_register(address: 1009, value: 1) failed with exception: " \
                "ServerDeviceFailure" and len(sim.request_log()) == 1
            assert logs(CLIENT, "INFO") == [str(got)]
            return
        assert str(got).startswith(failure) and str(got).endswith("failed after 3 attempts")
        assert logs(CLIENT, "INFO") == [str(got)]


async def attempt_once(sim, name, args):
    client = await open_client(sim)
    return await attempt(client, name, args)


def test_calls_without_an_exchange_under_exception_replies():
    # No exchange, so nothing to fail: the touch fallbacks, the force-level
    # fallback off V1 and a reset of no finger.
    with hand("V2Standard") as sim:
        sim.add_fault(Fault("exception"))

        async def body():
            c = await open_client(sim)
            return [await c.get_touch_sensor_status(1), await c.touch_sensor_setup(1, 31),
                    await c.get_force_level(1)]
        assert run(body()) == [[], (), orvex.ForceLevel.Normal]
        orvex.init_config(orvex.OrvexFirmwareType.V1Touch)

        async def none_selected():
            c = await open_client(sim)
            return await c.touch_sensor_reset(1, 0), await c.touch_sensor_calibrate(1, 0xE0)
        assert run(none_selected()) == ((), ())
        assert sim.request_log() == []
