"""The hand value classes: constructors, attributes, text forms, predicates."""
import inspect

import pytest

from ra_duvuvi_zaz import orvex as o

IN = "\n          \t "  # continuation of the multi-line text forms
CLOSE = "\n      }"


def item(index=1, duration=2, positions=(3,), speeds=(-4,), strengths=(5,)):
    return o.ActionSequenceItem(index, duration, list(positions), list(speeds), list(strengths))


def test_one_line_text_forms():
    assert o.TurboConfig(500, 65535).description == "TurboConfig { interval: 500, duration: 65535 }"
    ev = o.ButtonPressEvent(-5, 2, o.PressState.Down)
    assert ev.description == "ButtonPressEvent { timestamp: -5, button_id: 2, press_state: Down }"
    assert o.LedInfo(o.LedColor.RGB, o.LedMode.Keep).description == "LedInfo { color: RGB, mode: Keep }"
    info = o.DeviceInfo(o.SkuType.MediumRight, 'SN"1', "1.0.2")
    assert info.description == 'DeviceInfo { sku_type: MediumRight, serial_number: SN"1, firmware_version: 1.0.2 }'
    assert info.desc() == info.description
    cfg = o.SerialPortCfg(255, o.Baudrate.Baud115200)  # outside the documented range, still accepted
    assert cfg.description == "SerialPortCfg { slave_id: 255, baudrate: Baud115200 }"


def test_multi_line_text_forms():
    it = item(3, 700, [1, 2], [-1], [])
    it_text = ("ActionSequenceItem {" + IN + "index: 3," + IN + "duration: 700," + IN + "positions: [1, 2],"
               + IN + "speeds: [-1]," + IN + "strengths: []" + CLOSE)
    assert it.description == it_text == it.desc()
    seq = o.ActionSequence(o.ActionSequenceId.CustomGesture1, [it, it])
    assert seq.description == ("ActionSequence {" + IN + "action_id: CustomGesture1," + IN + "data: ["
                               + it_text + ", " + it_text + "]" + CLOSE)
    empty = o.ActionSequence(o.ActionSequenceId.DefaultGestureOpen, [])
    assert empty.description == "ActionSequence {" + IN + "action_id: DefaultGestureOpen," + IN + "data: []" + CLOSE
    m = o.MotorStatusData([1, 2, 3], [-1, 5], [7], [0, 3])
    assert m.description == ("MotorStatusData {" + IN + "positions: [1, 2, 3]," + IN + "speeds: [-1, 5]," + IN
                             + "currents: [7]," + IN + "states: [Idle, Turbo]," + CLOSE)
    raw = o.TouchRawData([1], [], [4294967295], [2, 3], (0,))
    assert raw.desc() == ("TouchRawData {" + IN + "thumb: [1]," + IN + "index: []," + IN + "middle: [4294967295],"
                          + IN + "ring: [2, 3]," + IN + "pinky: [0]," + CLOSE)
    t = o.TouchSensorStatus(*range(1, 14))
    assert t.description == (
        "TouchSensorStatus {" + IN + "normal_force1: 1, normal_force2: 2, normal_force3: 3," + IN
        + "tangential_force1: 4, tangential_force2: 5, tangential_force3: 6," + IN
        + "tangential_direction1: 7, tangential_direction2: 8, tangential_direction3: 9," + IN
        + "self_proximity1: 10, self_proximity2: 11, mutual_proximity: 12," + IN + "status: 13" + CLOSE)


def test_getters_return_new_values_of_the_stored_fields():
    m = o.MotorStatusData(bytes([1, 2, 3]), [-1, 127], [-128], [0, 1, 2, 3, 4, 255])
    assert m.positions == b"\x01\x02\x03" and isinstance(m.positions, bytes)
    assert m.speeds == [-1, 127] and m.currents == [-128]
    assert m.states == [o.MotorState.Idle, o.MotorState.Running, o.MotorState.Stall] + [o.MotorState.Turbo] * 3
    assert m.states[0] is not o.MotorState.Idle
    m.speeds.append(9)
    assert m.speeds == [-1, 127]

    t = o.TouchSensorStatus(1, 2, 3, 4, 5, 6, 7, 8, 9, 4294967295, 11, 12, 13)
    assert (t.normal_force1, t.tangential_direction3, t.self_proximity1, t.status) == (1, 9, 4294967295, 13)
    seq = o.ActionSequence(o.ActionSequenceId.CustomGesture6, [item()])
    first, second = seq.data, seq.data
    assert first is not second and first[0] is not second[0]
    assert first[0].description == second[0].description
    first.clear()
    assert len(seq.data) == 1
    assert seq.action_id == o.ActionSequenceId.CustomGesture6 and seq.action_id.int_value == 15
    info = o.DeviceInfo(o.SkuType.SmallLeft, "sn", "fw")
    assert (info.sku_type, info.serial_number, info.firmware_version) == (o.SkuType.SmallLeft, "sn", "fw")
    cfg = o.SerialPortCfg(7, o.Baudrate.Baud19200)
    assert cfg.slave_id == 7 and cfg.baudrate == o.Baudrate.Baud19200
    it = item(255, 65535, [65535], [-32768], [32767])
    assert (it.index, it.duration, it.positions, it.speeds, it.strengths) == (255, 65535, [65535], [-32768], [32767])


@pytest.mark.parametrize("positions, opened, closed", [
    ([55, 55, 99, 99, 99, 95], False, True),
    ([54, 55, 99, 99, 99, 95], False, False),
    ([55, 54, 99, 99, 99, 95], False, False),
    ([55, 55, 98, 99, 99, 95], False, False),
    ([55, 55, 99, 99, 98, 95], False, False),
    ([55, 55, 99, 99, 99, 94], False, False),
    ([255] * 7, False, True),
    ([0, 0, 0], True, False),
    ([], True, True),
    ([0] * 6 + [9], True, False),
])
def test_open_and_closed(positions, opened, closed):
    m = o.MotorStatusData(positions, [], [], [])
    assert (m.is_opened, m.is_closed) == (opened, closed)


@pytest.mark.parametrize("currents, states, idle", [
    ([0] * 6, [0] * 6, True),
    ([0] * 6, [0] * 5, False),
    ([0] * 7, [0] * 6, False),
    ([0] * 5 + [-1], [0] * 6, False),
    ([0] * 6, [0] * 5 + [1], False),
])
def test_idle(currents, states, idle):
    assert o.MotorStatusData([], [], currents, states).is_idle is idle


@pytest.mark.parametrize("status, normal, abnormal", [(0, True, False), (1, False, True), (2, False, False)])
def test_touch_status(status, normal, abnormal):
    t = o.TouchSensorStatus(*([0] * 12), status)
    assert (t.is_normal, t.is_abnormal) == (normal, abnormal)


@pytest.mark.parametrize("make, error, text", [
    (lambda: o.TurboConfig(65536, 0), OverflowError, None),
    (lambda: o.TurboConfig(-1, 0), OverflowError, None),
    (lambda: o.ActionSequenceItem(256, 0, [], [], []), OverflowError, None),
    (lambda: o.ActionSequenceItem(0, 0, "abc", [], []), TypeError, "argument 'positions'"),
    (lambda: o.ActionSequenceItem(0, 0, (x for x in [1]), [], []), TypeError, "argument 'positions'"),
    (lambda: o.ActionSequenceItem(0, 0, {1}, [], []), TypeError, "argument 'positions'"),
    (lambda: o.ActionSequence(o.ActionSequenceId.CustomGesture1, [item(), 5]), TypeError, "argument 'data'"),
    (lambda: o.ActionSequence(1, []), TypeError, "argument 'action_id'"),
    (lambda: o.MotorStatusData([], [], [], [o.MotorState.Idle]), TypeError, "argument 'states'"),
    (lambda: o.MotorStatusData([], [128], [], []), OverflowError, None),
    (lambda: o.LedInfo(o.LedMode.Keep, o.LedMode.Keep), TypeError, "argument 'color'"),
    (lambda: o.SerialPortCfg(1, 0), TypeError, "argument 'baudrate'"),
    (lambda: o.ButtonPressEvent(2**31, 0, o.PressState.Up), OverflowError, None),
    (lambda: o.DeviceInfo(o.SkuType.MediumLeft, 5, ""), TypeError, "argument 'serial_number'"),
    (lambda: o.TouchRawData([2**32], [], [], [], []), OverflowError, None),
    (lambda: o.TurboConfig(1), TypeError, None),
])
def test_argument_errors(make, error, text):
    with pytest.raises(error) as info:
        make()
    if text:
        assert str(info.value).startswith(text)


def test_keyword_construction_and_limits():
    t = o.TurboConfig(duration=1, interval=65535)
    assert (t.interval, t.duration) == (65535, 1)
    assert o.ActionSequenceItem(0, 0, [1, 2, 3], [], [4]).positions == [1, 2, 3]  # lengths may differ


@pytest.mark.parametrize("obj, attr", [
    (o.TurboConfig(1, 2), "interval"),
    (o.MotorStatusData([], [], [], []), "is_idle"),
    (o.DeviceInfo(o.SkuType.MediumLeft, "", ""), "description"),
    (o.SerialPortCfg(1, o.Baudrate.Baud115200), "anything_new"),
])
def test_attributes_are_read_only(obj, attr):
    with pytest.raises(AttributeError):
        setattr(obj, attr, 5)


def test_records_compare_by_identity():
    a, b = o.TurboConfig(1, 2), o.TurboConfig(1, 2)
    assert a != b and a == a
    hash(a)


def test_class_docs_and_signatures():
    assert o.TurboConfig.__text_signature__ == "(interval, duration)"
    assert list(inspect.signature(o.TurboConfig).parameters) == ["interval", "duration"]
    assert list(inspect.signature(o.TouchSensorStatus).parameters)[-1] == "status"
    assert o.TurboConfig.__module__ == "builtins"
    assert o.MotorStatusData.positions.__doc__ == "Motor positions, [u8; 6]"
    assert o.MotorStatusData.states.__doc__ == "Motor PWM\nMotor state"
    assert o.DeviceInfo.sku_type.__doc__ == "Hand SKU"
    assert o.SerialPortCfg.baudrate.__doc__ == "Baud rate for the serial communication"
    assert o.SerialPortCfg.slave_id.__doc__.count("\n") == 2
    assert not o.TurboConfig.interval.__doc__
    assert o.DeviceInfo.desc.__text_signature__ == "($self)"
    for cls, has_desc in [(o.TurboConfig, False), (o.ActionSequence, False), (o.ActionSequenceItem, True),
                          (o.ButtonPressEvent, False), (o.LedInfo, False), (o.TouchSensorStatus, True),
                          (o.TouchRawData, True), (o.MotorStatusData, True), (o.DeviceInfo, True),
                          (o.SerialPortCfg, False)]:
        assert hasattr(cls, "desc") is has_desc, cls
