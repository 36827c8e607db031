"""The hand operations of identity, link settings, force and calibration,
turbo, LED, finger state and finger motion: exact frames, decoded results,
failure texts and gating against the simulated hand."""
import pytest

from hand_fixtures import (API, CLIENT, PANIC, Fault, call, hand, logs, open_client, run,  # noqa: F401
                           v1std, v1touch, v2, wire)
from ra_duvuvi_zaz import orvex

F = orvex.FingerId


def outcome(sim, name, *args):
    try:
        return call(sim, name, *args)
    except Exception as e:  # noqa: BLE001
        return e


# ------------------------------------------------------------ identity


def test_device_info_and_texts(v1touch):
    bank = v1touch.banks[1]
    bank.holding[901] = 0x0102
    info = call(v1touch, "get_device_info", 1)
    assert (info.sku_type, info.serial_number, info.firmware_version) == (
        orvex.SkuType.MediumLeft, "SIMHAND0001", "1.0.7-sim")
    assert info.sku_type is not orvex.SkuType.MediumLeft
    assert logs(API, "DEBUG")[-1] == ('DeviceInfo: {"sku_type":"MediumLeft",'
                                       '"serial_number":"SIMHAND0001","firmware_version":"1.0.7-sim"}')
    bank.set_input(3010, [0x4100, 0x4200] + [0] * 8)
    assert call(v1touch, "get_device_sn", 1) == "A\0B"
    bank.set_input(3000, [0x00E9] + [0] * 9)
    assert call(v1touch, "get_device_fw_version", 1) == "\0\u00e9"


def test_empty_serial_number(v1touch):
    v1touch.banks[1].set_input(3010, [0] * 10)
    assert call(v1touch, "get_device_sn", 1) == ""
    skip = len(v1touch.request_log())
    err = outcome(v1touch, "get_device_info", 1)
    assert isinstance(err, RuntimeError) and str(err) == "Error getting device info: SN is empty"
    assert wire(v1touch, skip) == [(3, 901, 1), (4, 3010, 10)]  # firmware block never read


@pytest.mark.parametrize("name, reg, raw, expected", [
    ("get_sku_type", 901, 0x0102, "MediumLeft"),
    ("get_sku_type", 901, 0x0100, "Invalid value for enum SkuType"),
    ("get_sku_type", 901, 5, "Invalid value for enum SkuType"),
    ("get_serialport_baudrate", 1001, 3, "Baud460800"),
    ("get_serialport_baudrate", 1001, 0x0100, "Baud115200"),
    ("get_serialport_baudrate", 1001, 4, "Invalid value for enum Baudrate"),
])
def test_enum_reads(v1touch, name, reg, raw, expected):
    v1touch.banks[1].holding[reg] = raw
    got = outcome(v1touch, name, 1)
    if expected.startswith("Invalid"):
        assert type(got).__name__ == "AsyncPanic" and str(got) == PANIC + expected
    else:
        assert repr(got).endswith("." + expected)


def test_serialport_cfg_reads_baudrate_then_slave(v1touch):
    v1touch.banks[1].holding[1000] = 0x01FF
    v1touch.banks[1].holding[1001] = 1
    cfg = call(v1touch, "get_serialport_cfg", 1)
    assert (cfg.slave_id, cfg.baudrate) == (255, orvex.Baudrate.Baud57600)
    assert wire(v1touch) == [(3, 1001, 1), (3, 1000, 1)]
    v1touch.add_fault(Fault("exception", address=1001))
    err = outcome(v1touch, "get_serialport_cfg", 1)
    assert str(err).startswith("Error getting serialport cfg: ")
    assert wire(v1touch)[-1] == (3, 1001, 1)


def test_voltage(v1std):
    v1std.banks[1].input[2024] = 12345
    assert call(v1std, "get_voltage", 1) == 12345
    assert logs(API, "INFO") == ["get_voltage", "get_voltage: Ok(12345)"]
    v1std.add_fault(Fault("no_reply", address=2024))
    err = outcome(v1std, "get_voltage", 1)
    cause = "read_input_registers(address: 2024, count: 1) failed after 3 attempts"
    assert str(err) == "Error getting voltage level: " + cause
    assert logs(API, "INFO")[-1] == f"get_voltage: Err({cause})"


def test_voltage_is_v1_only(v2):
    err = outcome(v2, "get_voltage", 1)
    assert str(err) == PANIC + "assertion failed: Self::is_modbus_v1()"
    assert logs(API) == [] and wire(v2) == []


# ------------------------------------------------------------ link settings


def test_set_slave_id(v1touch):
    for bad in (0, 248, 255):
        err = outcome(v1touch, "set_slave_id", 1, bad)
        assert str(err) == f"Error setting serialport device id: invalid slave id: {bad}"
    assert wire(v1touch) == []
    assert call(v1touch, "set_slave_id", 1, 7) == ()
    assert wire(v1touch) == [(6, 1000, [7]), (6, 1009, [1])]
    assert logs(API, "WARNING") == ["set_slave_id: 7", "send reboot command"]


def test_set_baudrate_writes_the_code_then_reboots(v2):
    assert call(v2, "set_serialport_baudrate", 1, orvex.Baudrate.Baud460800) == ()
    assert call(v2, "set_serialport_baudrate", 1, orvex.Baudrate.Baud115200) == ()
    assert wire(v2) == [(6, 1001, [3]), (6, 1009, [1]), (6, 1001, [0]), (6, 1009, [1])]
    assert logs(API, "WARNING")[:2] == ["set_serialport_baudrate: Baud460800", "send reboot command"]
    v2.add_fault(Fault("exception", address=1001))
    err = outcome(v2, "set_serialport_baudrate", 1, orvex.Baudrate.Baud19200)
    assert str(err).startswith("Error setting serialport baudrate: ")
    assert wire(v2)[-1][1] == 1001  # no reboot after a failed write


def test_reboot_is_one_shot_and_a_refusal_fails_it(v1touch):
    assert call(v1touch, "reboot", 1) == ()
    v1touch.add_fault(Fault("exception", address=1009))
    err = outcome(v1touch, "reboot", 1)
    assert str(err) == "Error rebooting: write_single_register(address: 1009, value: 1) failed with exception: " \
        "ServerDeviceFailure"
    assert wire(v1touch) == [(6, 1009, [1])] * 2


# ------------------------------------------------------------ force, calibration, turbo, LED


def test_force_level(v1touch):
    v1touch.banks[1].holding[1002] = 0x0103
    assert call(v1touch, "get_force_level", 1) == orvex.ForceLevel.Full
    v1touch.banks[1].holding[1002] = 4
    assert str(outcome(v1touch, "get_force_level", 1)) == PANIC + "Invalid value for enum ForceLevel"
    assert call(v1touch, "set_force_level", 1, orvex.ForceLevel.Full) == ()
    assert wire(v1touch)[-1] == (6, 1002, [3])
    assert logs(API, "INFO") == ["set_force_level: Full"]


@pytest.mark.parametrize("fw", ["V2Standard", "RS485Protobuf"])
def test_force_level_fallback_off_v1(fw):
    with hand("V2Standard") as sim:
        orvex.init_config(getattr(orvex.OrvexFirmwareType, fw))
        assert call(sim, "get_force_level", 1) == orvex.ForceLevel.Normal
        assert logs(API, "WARNING") == ["get_force_level: deprecated for current firmware, return normal"]
        assert str(outcome(sim, "set_force_level", 1, orvex.ForceLevel.Small)) == (
            PANIC + "assertion failed: Self::is_modbus_v1()")
        assert wire(sim) == []


@pytest.mark.parametrize("fw, auto, manual, turbo, interval", [
    ("V1Touch", 1033, 1034, 1030, 1031), ("V2Standard", 1068, 1069, 1065, 1066)])
def test_calibration_and_turbo_registers_per_map(fw, auto, manual, turbo, interval):
    with hand(fw) as sim:
        bank = sim.banks[1]
        bank.holding[auto] = 2
        bank.holding[turbo] = 3
        bank.set_holding(interval, [500, 2000])
        assert call(sim, "get_auto_calibration_enabled", 1) is True
        assert call(sim, "get_turbo_mode_enabled", 1) is True
        cfg = call(sim, "get_turbo_config", 1)
        assert (cfg.interval, cfg.duration) == (500, 2000)
        skip = len(sim.request_log())
        assert call(sim, "set_position_auto_calibration", 1, False) == ()
        assert call(sim, "calibrate_position", 1) == ()
        assert call(sim, "set_turbo_mode_enabled", 1, True) == ()
        assert call(sim, "set_turbo_config", 1, orvex.TurboConfig(65535, 0)) == ()
        assert wire(sim, skip) == [(6, auto, [0]), (6, 1009, [1]), (6, manual, [1]),
                                   (6, turbo, [1]), (16, interval, [65535, 0])]
        bank.holding[auto] = 0
        assert call(sim, "get_auto_calibration_enabled", 1) is False


def test_auto_calibration_failure_sends_no_reboot(v1touch):
    v1touch.add_fault(Fault("exception", address=1033))
    err = outcome(v1touch, "set_position_auto_calibration", 1, True)
    assert str(err).startswith("Error setting position auto calibration: ")
    assert all(a != 1009 for _f, a, _v in wire(v1touch))


@pytest.mark.parametrize("fw, reg", [("V1Touch", 1022), ("V2Standard", 1064)])
def test_led(fw, reg):
    with hand(fw) as sim:
        info = orvex.LedInfo(orvex.LedColor.RGB, orvex.LedMode.Blink)
        assert call(sim, "set_led_info", 1, info) == ()
        assert wire(sim) == [(6, reg, [0x0307])]
        back = call(sim, "get_led_info", 1)
        assert (back.color, back.mode) == (orvex.LedColor.RGB, orvex.LedMode.Blink)
        sim.banks[1].holding[reg] = 0x0602
        back = call(sim, "get_led_info", 1)
        assert (back.color, back.mode) == (orvex.LedColor.G, orvex.LedMode.Blink2Hz)
        assert logs(API, "INFO")[-1] == "get_led_info color: 2, mode: 6"
        for raw, enum in ((0x0008, "LedColor"), (0x0700, "LedMode"), (0x0709, "LedColor")):
            sim.banks[1].holding[reg] = raw
            assert str(outcome(sim, "get_led_info", 1)) == PANIC + f"Invalid value for enum {enum}"
        assert logs(API, "INFO")[-3] == "get_led_info color: 8, mode: 0"


def test_turbo_config_failure_text(v1touch):
    v1touch.add_fault(Fault("exception", address=1031))
    err = outcome(v1touch, "set_turbo_config", 1, orvex.TurboConfig(1, 2))
    assert str(err).startswith("Error setting turbo config: write_multiple_registers(address: 1031")


# ------------------------------------------------------------ finger state


def test_finger_state_reads(v1touch):
    bank = v1touch.banks[1]
    bits = [65535, 1, 32768, 0, 100, 65436]
    bank.set_input(2000, bits)
    bank.set_input(2006, bits)
    bank.set_input(2012, [0xFFF6] * 6)
    bank.set_input(2018, [0, 1, 2, 3, 255, 0x0100])
    assert call(v1touch, "get_finger_positions", 1) == bits
    assert call(v1touch, "get_finger_speeds", 1) == [-1, 1, -32768, 0, 100, -100]
    assert call(v1touch, "get_finger_currents", 1) == [-10] * 6
    assert call(v1touch, "get_motor_state", 1) == [0, 1, 2, 3, 255, 256]
    bank.set_input(2000, [255, 0, 1, 2, 3, 100])
    bank.set_input(2006, [0xFFFE, 127, 0xFF80, 0, 0, 0])
    bank.set_input(2012, [0xFF80, 0x007F, 0, 0, 0, 0xFFFF])
    st = call(v1touch, "get_motor_status", 1)
    assert st.positions == bytes([255, 0, 1, 2, 3, 100])
    assert st.speeds == [-2, 127, -128, 0, 0, 0] and st.currents == [-128, 127, 0, 0, 0, -1]
    M = orvex.MotorState
    assert list(st.states) == [M.Idle, M.Running, M.Stall, M.Turbo, M.Turbo, M.Idle]  # low byte
    assert wire(v1touch)[-1] == (4, 2000, 24)


# One block beyond its field at a time; the others hold values that fit.
@pytest.mark.parametrize("address, values, cause", [
    (2000, [1000, 300, 5, 65535, 256, 100], "position 1000 of Thumb does not fit in one byte (0 to 255)"),
    (2000, [0, 0, 0, 0, 0, 256], "position 256 of Pinky does not fit in one byte (0 to 255)"),
    (2006, [0, 0, 200, 0, 0, 0], "speed 200 of Index does not fit in one signed byte (-128 to 127)"),
    (2006, [0, 0xFF00, 0, 0, 0, 0], "speed -256 of ThumbAux does not fit in one signed byte (-128 to 127)"),
    (2012, [0, 0, 0, 0x0080, 0, 0], "current 128 of Middle does not fit in one signed byte (-128 to 127)"),
    (2012, [0, 0, 0, 0, 0xFF7F, 0], "current -129 of Ring does not fit in one signed byte (-128 to 127)"),
])
def test_motor_status_refuses_a_register_its_record_cannot_hold(v2, address, values, cause):
    bank = v2.banks[1]
    bank.set_input(2000, [10] * 24)
    bank.set_input(address, values)
    err = outcome(v2, "get_motor_status", 1)
    text = "Error getting finger status: " + cause
    assert type(err) is RuntimeError and str(err) == text
    assert logs(CLIENT, "INFO") == [text]
    assert wire(v2) == [(4, 2000, 24)]
    # The block reads give the same registers whole.
    name = {2000: "get_finger_positions", 2006: "get_finger_speeds", 2012: "get_finger_currents"}[address]
    whole = call(v2, name, 1)
    assert whole == (values if address == 2000 else [v - 65536 if v > 32767 else v for v in values])


def test_short_replies_are_refused_by_the_link(v1touch):
    # The link checks every reply's byte count, so a short block never
    # reaches the operation as data.
    v1touch.add_fault(Fault("short", address=2000, registers=1))
    err = outcome(v1touch, "get_motor_status", 1)
    assert str(err) == ("Error getting finger status: "
                        "read_input_registers(address: 2000, count: 24) failed after 3 attempts")


@pytest.mark.parametrize("raw, state", [(0x0102, "Up"), (0x0000, "None"), (0x0101, "Down"), (3, None)])
def test_button_event(v1touch, raw, state):
    v1touch.banks[1].input[2025] = raw
    ev = outcome(v1touch, "get_button_event", 1)
    if state is None:
        assert str(ev) == PANIC + "Invalid value for enum PressState"
    else:
        assert (ev.timestamp, ev.button_id, ev.press_state) == (0, 0, getattr(orvex.PressState, state))


# ------------------------------------------------------------ finger motion

MOTION = [
    # (firmware, method, args, frames, api debug lines)
    ("V1Standard", "set_finger_position", (F.Pinky, 500), [(6, 1015, [500])],
     ["set_finger_position, finger: Pinky, position: 500"]),
    ("V2Standard", "set_finger_position", (F.Pinky, 500), [(16, 1052, [5, 500, 1000])],
     ["set_finger_position, finger: Pinky, position: 500",
      "set_finger_position, finger: Pinky, position: 500, milliseconds: 1000ms"]),
    ("V2Standard", "set_finger_position_with_millis", (F.Thumb, 800, 250), [(16, 1052, [0, 800, 250])],
     ["set_finger_position, finger: Thumb, position: 800, milliseconds: 250ms"]),
    ("V2Standard", "set_finger_position_with_speed", (F.Index, 300, 1000), [(16, 1055, [2, 300, 1000])],
     ["set_finger_position, finger: Index, position: 300, speed: 1000"]),
    ("V1Standard", "set_finger_positions", ([10, 20, 30, 40, 50, 60],), [(16, 1010, [10, 20, 30, 40, 50, 60])],
     ["set_finger_positions: [10, 20, 30, 40, 50, 60]"]),
    ("V1Standard", "set_finger_positions", ([1, 2, 3, 4, 5],), [(16, 1010, [1, 2, 3, 4, 5])],
     ["set_finger_positions: [1, 2, 3, 4, 5]"]),
    ("V1Standard", "set_finger_positions", ([],), [], ["set_finger_positions: []"]),
    ("V2Standard", "set_finger_positions", ([10, 20, 30, 40, 50, 60],), [(16, 1070, [2580, 7720, 12860])], []),
    ("V2Standard", "set_finger_positions_and_durations",
     ([1, 2, 3, 4, 5, 6], [100, 200, 300, 400, 500, 600]),
     [(16, 1010, [1, 100, 2, 200, 3, 300, 4, 400, 5, 500, 6, 600])],
     ["set_finger_positions: [1, 2, 3, 4, 5, 6], durations: [100, 200, 300, 400, 500, 600]"]),
    ("V2Standard", "set_finger_positions_and_speeds", ([7] * 6, [9] * 6), [(16, 1022, [7, 9] * 6)],
     ["set_finger_positions: [7, 7, 7, 7, 7, 7], speeds: [9, 9, 9, 9, 9, 9]"]),
    ("V1Standard", "set_finger_speed", (F.Index, -100), [(6, 1018, [65436])],
     ["set_finger_speed, finger: Index, speed: -100"]),
    ("V2Standard", "set_finger_speed", (F.Index, -100), [(16, 1058, [2, 65436])],
     ["set_finger_speed, finger: Index, speed: -100"]),
    ("V1Standard", "set_finger_speeds", ([1, -1, 3, 4, 5, 6],), [(16, 1016, [1, 65535, 3, 4, 5, 6])],
     ["set_finger_speeds: [1, -1, 3, 4, 5, 6]"]),
    ("V2Standard", "set_finger_speeds", ([1, 2, 3, 4, 5, 6],), [(16, 1034, [1, 2, 3, 4, 5, 6])],
     ["set_finger_speeds: [1, 2, 3, 4, 5, 6]"]),
    ("V2Standard", "set_finger_speeds", ([],), [], ["set_finger_speeds: []"]),
]


@pytest.mark.parametrize("fw, name, args, frames, lines", MOTION,
                         ids=[f"{m[1]}-{m[0]}-{i}" for i, m in enumerate(MOTION)])
def test_motion_frames(fw, name, args, frames, lines):
    with hand(fw) as sim:
        assert call(sim, name, 1, *args) == ()
        assert wire(sim) == frames
        assert logs(API, "DEBUG") == lines
        if name == "set_finger_positions" and fw == "V2Standard":
            assert logs(API, "INFO") == ["set_finger_positions, reg_values: [2580, 7720, 12860]"]


FATAL_MOTION = [
    ("V1Touch", "set_finger_position_with_speed", (F.Ring, 1, 2), "assertion failed: Self::is_modbus_v2()"),
    ("V1Standard", "set_finger_position_with_millis", (F.Ring, 1, 2), "assertion failed: Self::is_modbus_v2()"),
    ("V1Touch", "set_finger_positions_and_durations", ([], []), "assertion failed: Self::is_modbus_v2()"),
    ("V2Standard", "set_finger_positions_and_durations", ([], []), "invalid positions length"),
    ("V2Standard", "set_finger_positions", ([10, 20, 30, 40, 50],), "invalid positions length"),
    ("V2Standard", "set_finger_positions_and_speeds", ([1] * 7, [1] * 7), "invalid positions length"),
    ("RS485Protobuf", "set_finger_position", (F.Ring, 1), "assertion failed: Self::is_modbus()"),
]


@pytest.mark.parametrize("fw, name, args, text", FATAL_MOTION)
def test_motion_invariants_write_nothing(fw, name, args, text):
    with hand("V2Standard" if fw == "RS485Protobuf" else fw) as sim:
        orvex.init_config(getattr(orvex.OrvexFirmwareType, fw))
        err = outcome(sim, name, 1, *args)
        assert type(err).__name__ == "AsyncPanic" and str(err) == PANIC + text
        assert wire(sim) == []
        assert logs(CLIENT) == []


@pytest.mark.parametrize("fw, name, args, cause", [
    ("V1Standard", "set_finger_positions", ([1] * 7,),
     "invalid positions length, 7: a finger block holds 6 registers"),
    ("V2Standard", "set_finger_speeds", ([1] * 8,), "invalid speeds length, 8: a finger block holds 6 registers"),
    ("V2Standard", "set_finger_positions", ([10, 20, 300, 40, 50, 60],),
     "position 300 of Index does not fit in one byte (0 to 255)"),
])
def test_overlong_lists_and_wide_percentages_are_refused(fw, name, args, cause):
    with hand(fw) as sim:
        err = outcome(sim, name, 1, *args)
        text = ("Error setting finger positions: " if name == "set_finger_positions"
                else "Error setting finger speeds: ") + cause
        assert isinstance(err, RuntimeError) and str(err) == text
        assert logs(CLIENT, "INFO") == [text]
        assert wire(sim) == []


MODBUS_GATED_METHODS = [
    ("get_device_info", ()), ("get_device_sn", ()), ("get_device_fw_version", ()), ("get_sku_type", ()),
    ("get_serialport_cfg", ()), ("get_serialport_baudrate", ()), ("get_auto_calibration_enabled", ()),
    ("get_turbo_mode_enabled", ()), ("get_turbo_config", ()), ("get_led_info", ()),
    ("get_button_event", ()), ("get_motor_state", ()), ("get_finger_positions", ()),
    ("get_finger_speeds", ()), ("get_finger_currents", ()), ("get_motor_status", ()), ("reboot", ()),
    ("set_serialport_baudrate", (orvex.Baudrate.Baud57600,)), ("set_slave_id", (3,)),
    ("set_position_auto_calibration", (True,)), ("calibrate_position", ()),
    ("set_turbo_mode_enabled", (False,)), ("set_turbo_config", (orvex.TurboConfig(1, 2),)),
    ("set_led_info", (orvex.LedInfo(orvex.LedColor.R, orvex.LedMode.Keep),)),
    ("set_finger_positions", ([1] * 6,)), ("set_finger_speed", (F.Thumb, 1)), ("set_finger_speeds", ([1],)),
]


def test_rs485_protobuf_refuses_every_modbus_operation():
    with hand("V1Touch") as sim:
        orvex.init_config(orvex.OrvexFirmwareType.RS485Protobuf)

        async def body():
            c = await open_client(sim)
            out = []
            for name, args in MODBUS_GATED_METHODS:
                try:
                    await getattr(c, name)(1, *args)
                    out.append((name, "ok"))
                except Exception as e:  # noqa: BLE001
                    out.append((name, str(e)))
            return out
        for name, text in run(body()):
            assert text == PANIC + "assertion failed: Self::is_modbus()", name
        assert wire(sim) == []


def test_exception_replies_give_each_operation_its_failure_text(v1touch):
    v1touch.add_fault(Fault("exception"))
    expect = {
        "get_device_info": "Error getting device info: ", "get_sku_type": "Error getting sku type: ",
        "get_finger_speeds": "Error getting finger speeds: ", "get_led_info": "Error getting led info: ",
        "set_finger_speed": "Error setting finger speed: ", "calibrate_position": "Error setting manual calibration: ",
        "get_turbo_config": "Error getting turbo config: ", "get_force_level": "Error getting force level: ",
    }
    args = {"set_finger_speed": (F.Thumb, 5)}

    async def body():
        c = await open_client(v1touch)
        for name, prefix in expect.items():
            with pytest.raises(RuntimeError) as info:
                await getattr(c, name)(1, *args.get(name, ()))
            assert str(info.value).startswith(prefix), name
            assert "failed after 3 attempts" in str(info.value)
    run(body())
