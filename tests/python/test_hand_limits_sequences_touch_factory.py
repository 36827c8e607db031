"""The hand operations of current and PWM, limits, protection and unit mode,
action sequences, touch sensors, factory data and resets: exact frames,
decoded results, failure texts and log lines against the simulated hand."""
import pytest

from hand_fixtures import (API, CLIENT, PANIC, Fault, call, hand, logs, open_client, run,  # noqa: F401
                           v1std, v1touch, v2, wire)
from ra_duvuvi_zaz import orvex

F = orvex.FingerId
A = orvex.ActionSequenceId
OUT_OF_RANGE = "out of range integral type conversion attempted"


def outcome(sim, name, *args):
    try:
        return call(sim, name, *args)
    except BaseException as e:  # noqa: BLE001 - the panic exception is no Exception
        return e


def refused(sim, name, *args):
    """The synchronous error of a call made without a loop; nothing is sent."""
    client = orvex.PyModbusClient(sim.path, 115200, 1)
    try:
        getattr(client, name)(*args)
    except BaseException as e:  # noqa: BLE001
        e.__traceback__ = None  # its frame would keep the client, and the port, open
        return e
    raise AssertionError(f"{name}{args} was accepted")


def is_panic(err, text):
    return type(err).__name__ == "AsyncPanic" and str(err) == PANIC + text


# ------------------------------------------------------------ current and PWM


def test_single_finger_current_and_pwm(v2):
    assert call(v2, "set_finger_current", 1, F.Thumb, -1) == ()
    assert call(v2, "set_finger_pwm", 1, F.Pinky, 500) == ()
    assert call(v2, "set_finger_current", 1, F.Index, -32768) == ()
    assert wire(v2) == [(16, 1060, [0, 0xFFFF]), (16, 1062, [5, 500]), (16, 1060, [2, 0x8000])]
    assert logs(API, "DEBUG") == ["set_finger_current: Thumb, current: -1",
                                  "set_finger_pwm: Pinky, pwm: 500",
                                  "set_finger_current: Index, current: -32768"]


def test_current_and_pwm_blocks(v2):
    assert call(v2, "set_finger_currents", 1, [1, -2, 3, -4, 5, -6]) == ()
    assert call(v2, "set_finger_pwms", 1, (10, 20, 30)) == ()
    assert wire(v2) == [(16, 1040, [1, 0xFFFE, 3, 0xFFFC, 5, 0xFFFA]), (16, 1046, [10, 20, 30])]
    assert v2.banks[1].holding[1049] == 0  # the other fingers' PWM registers untouched
    assert logs(API, "DEBUG") == ["set_finger_currents: [1, -2, 3, -4, 5, -6]",
                                  "set_finger_pwms: [10, 20, 30]"]


@pytest.mark.parametrize("name, text", [("set_finger_currents", "Error setting finger currents: "),
                                        ("set_finger_pwms", "Error setting finger pwms: ")])
def test_current_and_pwm_list_lengths(v2, name, text):
    # Seven values would spill into the next block: refused, nothing sent.
    err = outcome(v2, name, 1, [1] * 7)
    assert isinstance(err, RuntimeError)
    what = name.split("_")[-1]
    assert str(err) == text + f"invalid {what} length, 7: a finger block holds 6 registers"
    assert logs(CLIENT, "INFO") == [str(err)]
    assert call(v2, name, 1, []) == ()  # nothing to write
    assert wire(v2) == []


@pytest.mark.parametrize("name, args, exc, text", [
    ("set_finger_current", (1, F.Index, 32768), OverflowError, OUT_OF_RANGE),
    ("set_finger_pwm", (1, F.Index, -32769), OverflowError, OUT_OF_RANGE),
    ("set_finger_current", (300, 3, 0), OverflowError, OUT_OF_RANGE),  # slave_id first
    ("set_finger_current", (1, 3, 0), TypeError, "argument 'finger_id': "),
    ("set_finger_currents", (1, "100"), TypeError, "argument 'currents': "),
    ("set_finger_currents", (1, 100), TypeError, "argument 'currents': "),
    ("set_finger_currents", (1, [0, 0, 0.5]), TypeError, "argument 'currents': "),
    ("set_finger_currents", (1, [0, 40000]), OverflowError, OUT_OF_RANGE),
    ("set_finger_protect_current", (1, F.Thumb, -1), OverflowError, OUT_OF_RANGE),
    ("set_thumb_aux_lock_current", (1, 70000), OverflowError, OUT_OF_RANGE),
    ("set_finger_unit_mode", (1, 1), TypeError, "argument 'mode': "),
    ("set_finger_min_position", (1, F.Index, 1.0), TypeError, "argument 'position': "),
    ("set_finger_max_speed", (1, F.Pinky, 65536), OverflowError, OUT_OF_RANGE),
    ("get_finger_max_current", (1, 3), TypeError,
     "argument 'finger_id': 'int' object cannot be converted to 'FingerId'"),
    ("reset_default_gesture", (1, 2), TypeError, "PyModbusClient.reset_default_gesture()"),
    ("touch_sensor_setup", (1, 256), OverflowError, OUT_OF_RANGE),
    ("touch_sensor_reset", (1, -1), OverflowError, OUT_OF_RANGE),
    ("touch_sensor_calibrate", (1, "3"), TypeError, "argument 'bits': "),
    ("touch_sensor_setup", (256, "x"), OverflowError, OUT_OF_RANGE),
    ("run_action_sequence", (1, 1), TypeError,
     "argument 'action_id': 'int' object cannot be converted to 'ActionSequenceId'"),
    ("transfer_action_sequence", (1, A.CustomGesture1, "abc"), TypeError, "argument 'sequences': "),
    ("transfer_action_sequence", (1, A.CustomGesture1, [[0] * 20, "abc"]), TypeError,
     "argument 'sequences': "),
    ("transfer_action_sequence", (1, A.CustomGesture1, [[0] * 19 + [65536]]), OverflowError,
     OUT_OF_RANGE),
    ("factory_set_sku_type", (1, 2), TypeError, "argument 'sku_type': "),
    ("factory_get_stall_currents", (1, 2), TypeError, "argument 'level': "),
    ("factory_set_key", (1, b"key"), TypeError, "argument 'key': "),
    ("factory_set_device_sn", (1, "\ud800"), UnicodeEncodeError, "surrogate"),
    ("factory_set_stall_durations", (1, "123"), TypeError, "argument 'durations': "),
    ("factory_set_finger_pwms", (1, orvex.ForceLevel.Small, [1.5]), TypeError, "argument 'pwms': "),
    ("factory_set_stall_currents", (1, orvex.ForceLevel.Small, [-1]), OverflowError, OUT_OF_RANGE),
])
def test_argument_errors(v1touch, name, args, exc, text):
    err = refused(v1touch, name, *args)
    assert type(err) is exc and text in str(err)
    if exc is OverflowError:
        assert "argument" not in str(err)
    assert v1touch.request_log() == []


# ------------------------------------------------------------ limits and resets


@pytest.mark.parametrize("name, block", [
    ("get_finger_min_position", 946), ("get_finger_max_position", 952),
    ("get_finger_max_speed", 958), ("get_finger_max_current", 964)])
def test_limit_getters_read_their_block(v2, name, block):
    v2.banks[1].set_holding(block, [11, 22, 33, 0xFFFF, 55, 66])
    got = [call(v2, name, 1, f) for f in (F.Thumb, F.Index, F.Middle, F.Pinky)]
    assert got == [11, 33, 0xFFFF, 66]
    assert wire(v2) == [(3, block + i, 1) for i in (0, 2, 3, 5)]
    assert logs(API, "DEBUG")[0] == f"{name}: Thumb"


@pytest.mark.parametrize("name, pair, label", [
    ("set_finger_min_position", 938, "position"), ("set_finger_max_position", 940, "position"),
    ("set_finger_max_speed", 942, "speed"), ("set_finger_max_current", 944, "current")])
def test_limit_setters_write_their_pair(v2, name, pair, label):
    assert call(v2, name, 1, F.Middle, 800) == ()
    assert call(v2, name, 1, F.Ring, 0) == ()
    assert wire(v2) == [(16, pair, [3, 800]), (16, pair, [4, 0])]
    assert logs(API, "DEBUG")[0] == f"{name}: Middle, {label}: 800"


def test_limit_failure_text(v2):
    v2.add_fault(Fault("exception", address=966))
    err = outcome(v2, "get_finger_max_current", 1, F.Index)
    assert isinstance(err, RuntimeError)
    assert str(err).startswith("Error getting finger max current: ")
    assert logs(CLIENT, "INFO") == [str(err)]


RESET_GUARD = 0x5AA5


def test_resets_write_the_guard_value(v2):
    for _ in range(2):
        assert call(v2, "reset_default_gesture", 1) == ()
    assert call(v2, "reset_default_settings", 1) == ()
    assert wire(v2) == [(6, 902, [RESET_GUARD])] * 2 + [(6, 903, [RESET_GUARD])]
    assert logs(API) == []
    v2.add_fault(Fault("exception", address=903))
    err = outcome(v2, "reset_default_settings", 1)
    assert str(err).startswith("Error resetting default settings: ")


# ------------------------------------------------------------ protection and unit mode


def test_protection_currents(v2):
    bank = v2.banks[1]
    bank.set_holding(930, [100, 200, 300, 400, 500, 600, 0xFFFF])
    assert call(v2, "get_finger_protect_current", 1, F.Thumb) == 100
    assert call(v2, "get_finger_protect_current", 1, F.ThumbAux) == 200
    assert call(v2, "get_finger_protect_current", 1, F.Pinky) == 600
    assert call(v2, "get_thumb_aux_lock_current", 1) == 65535
    assert call(v2, "set_finger_protect_current", 1, F.Index, 500) == ()
    assert call(v2, "set_thumb_aux_lock_current", 1, 65535) == ()
    assert wire(v2) == [(3, 930, 1), (3, 931, 1), (3, 935, 1), (3, 936, 1),
                        (6, 932, [500]), (6, 936, [65535])]
    assert logs(API, "DEBUG") == [
        "get_finger_protect_current: Thumb, addr: 930",
        "get_finger_protect_current: ThumbAux, addr: 931",
        "get_finger_protect_current: Pinky, addr: 935",
        "get_finger_protect_current, addr: 936",
        "set_finger_protect_current, finger: Index, addr: 932, protected_current: 500",
        "set_finger_protect_current, addr: 936, lock_current: 65535"]


def test_unit_mode(v2):
    assert call(v2, "set_finger_unit_mode", 1, orvex.FingerUnitMode.Physical) == ()
    assert wire(v2) == [(6, 937, [1])]
    mode = call(v2, "get_finger_unit_mode", 1)
    assert mode == orvex.FingerUnitMode.Physical and mode is not orvex.FingerUnitMode.Physical
    v2.banks[1].holding[937] = 256
    assert call(v2, "get_finger_unit_mode", 1) == orvex.FingerUnitMode.Normalized
    assert logs(API, "DEBUG") == ["set_finger_unit_mode: Physical", "get_finger_unit_mode: Physical",
                                  "get_finger_unit_mode: Normalized"]
    v2.banks[1].holding[937] = 2
    assert is_panic(outcome(v2, "get_finger_unit_mode", 1), "Invalid value for enum FingerUnitMode")
    assert len(logs(API, "DEBUG")) == 3  # no line for a mode that does not decode


# ------------------------------------------------------------ action sequences


def row(k):
    # index word 0x0100 + k, duration, six positions, six speeds, six strengths
    return [0x0100 + k, 250 + k] + [k * 10 + f for f in range(6)] + [0xFFFF] + [f for f in range(5)] \
        + [0x8000] + [1000 + f for f in range(5)]


def test_run_action_sequence(v1touch):
    assert call(v1touch, "run_action_sequence", 1, A.DefaultGestureOpen) == ()
    assert call(v1touch, "run_action_sequence", 1, A.CustomGesture6) == ()
    assert wire(v1touch) == [(6, 1098, [0x0601]), (6, 1098, [0x060F])]
    assert v1touch.banks[1].ran == [1, 15]
    assert logs(API, "INFO") == ["run_action_sequence: DefaultGestureOpen",
                                 "run_action_sequence: CustomGesture6"]


def test_transfer_then_read_back(v1touch):
    rows = [row(k) for k in range(3)]
    assert call(v1touch, "transfer_action_sequence", 1, A.CustomGesture1,
                (tuple(rows[0]), rows[1], range(20))) == ()
    rows[2] = list(range(20))
    assert wire(v1touch) == [(6, 1098, [0x010A]), (6, 1099, [3])] + [(16, 1100, r) for r in rows] \
        + [(6, 1098, [0x020A])]
    assert logs(API, "INFO") == ["transfer_action_sequence len: 3, CustomGesture1"]
    assert v1touch.banks[1].actions[10] == rows

    skip = len(v1touch.request_log())
    seq = call(v1touch, "get_action_sequence", 1, A.CustomGesture1)
    assert wire(v1touch, skip) == [(6, 1098, [0x030A]), (3, 1099, 1)] + [(3, 1100, 20)] * 3 \
        + [(6, 1098, [0x040A])]
    assert seq.action_id == A.CustomGesture1 and len(seq.data) == 3
    first = seq.data[0]
    assert (first.index, first.duration) == (0, 250)  # only the low byte of 0x0100
    assert list(first.positions) == [0, 1, 2, 3, 4, 5]
    assert list(first.speeds) == [-1, 0, 1, 2, 3, 4]
    assert list(first.strengths) == [-32768, 1000, 1001, 1002, 1003, 1004]
    assert seq.data[2].index == 0 and list(seq.data[2].speeds) == [8, 9, 10, 11, 12, 13]


def test_read_back_count_uses_the_low_byte(v1touch):
    bank = v1touch.banks[1]
    bank.actions[2] = [row(5), row(6)]
    bank.action_num_high = 1  # 1099 reads 0x0102
    seq = call(v1touch, "get_action_sequence", 1, A.DefaultGestureFist)
    assert [item.index for item in seq.data] == [5, 6]
    assert wire(v1touch).count((3, 1100, 20)) == 2


def test_empty_sequences(v1touch):
    assert call(v1touch, "transfer_action_sequence", 1, A.CustomGesture2, []) == ()
    assert wire(v1touch) == [(6, 1098, [0x010B]), (6, 1099, [0]), (6, 1098, [0x020B])]
    seq = call(v1touch, "get_action_sequence", 1, A.CustomGesture3)
    assert list(seq.data) == [] and seq.action_id == A.CustomGesture3
    assert wire(v1touch)[3:] == [(6, 1098, [0x030C]), (3, 1099, 1), (6, 1098, [0x040C])]


def test_failed_row_write_stops_the_transfer(v1touch):
    v1touch.add_fault(Fault("exception", address=1100, occurrences={2, 3, 4}))  # every attempt
    err = outcome(v1touch, "transfer_action_sequence", 1, A.CustomGesture1, [row(k) for k in range(3)])
    assert isinstance(err, RuntimeError)
    assert str(err).startswith("Error transferring action sequence: ")
    assert [a for _f, a, _v in wire(v1touch)] == [1098, 1099] + [1100] * 4  # no third row, no finish


@pytest.mark.parametrize("address, first", [(1099, 1), (1098, 1), (1100, 2)])
def test_failed_read_back_sends_no_finish(v1touch, address, first):
    v1touch.banks[1].actions[10] = [row(1), row(2)]
    attempts = set(range(first, first + 3))
    v1touch.add_fault(Fault("exception", address=address, occurrences=attempts))
    err = outcome(v1touch, "get_action_sequence", 1, A.CustomGesture1)
    assert isinstance(err, RuntimeError)
    assert str(err).startswith("Error getting action sequence item: ")
    assert (6, 1098, [0x040A]) not in wire(v1touch)


def test_row_length_check_before_any_loop(v1touch):
    for rows in ([[0] * 19], [[0] * 21], [[0] * 20, [0] * 20, [0] * 5]):
        err = refused(v1touch, "transfer_action_sequence", 1, A.CustomGesture1, rows)
        assert type(err) is RuntimeError and str(err) == "Each sequence must have exactly 20 elements"
    assert logs(CLIENT, "ERROR") == ["Each sequence must have exactly 20 elements"] * 3
    assert v1touch.request_log() == []


def test_too_many_rows_are_refused_before_any_request(v1touch):
    rows = [[0] * 20] * 65536
    err = outcome(v1touch, "transfer_action_sequence", 1, A.CustomGesture1, rows)
    assert str(err) == ("Error transferring action sequence: "
                        "invalid sequences length, 65536: the hand counts at most 65535 rows")
    assert wire(v1touch) == []


@pytest.mark.parametrize("name, args", [("run_action_sequence", (1, A.CustomGesture1)),
                                        ("get_action_sequence", (1, A.CustomGesture1))])
def test_action_sequences_under_protobuf(v1touch, name, args):
    orvex.init_config(orvex.OrvexFirmwareType.RS485Protobuf)
    assert is_panic(outcome(v1touch, name, *args), "assertion failed: Self::is_modbus()")
    assert wire(v1touch) == []
    # The transfer checks no firmware type.
    assert call(v1touch, "transfer_action_sequence", 1, A.CustomGesture1, [row(0)]) == ()
    assert len(wire(v1touch)) == 4


# ------------------------------------------------------------ touch sensors


@pytest.mark.parametrize("values, mask", [
    ([1, 0, 0, 0, 0], 16), ([0, 0, 0, 0, 1], 1), ([1] * 5, 31), ([1, 1, 0, 1, 1], 27)])
def test_touch_enabled_mask(v1touch, values, mask):
    v1touch.banks[1].set_holding(4110, values)
    assert call(v1touch, "get_touch_sensor_enabled", 1) == mask
    assert wire(v1touch) == [(3, 4110, 5)]
    assert logs(API, "DEBUG") == [f"get_touch_sensor_enabled: {values}"]


# A register is one bit of the mask: more would land on the next finger's bit.
@pytest.mark.parametrize("values, cause", [
    ([0, 0, 0, 0, 2], "enabled flag 2 of Pinky does not fit in one bit (0 to 1)"),
    ([1, 0xFFFF, 1, 1, 1], "enabled flag 65535 of Index does not fit in one bit (0 to 1)")])
def test_touch_enabled_refuses_a_register_beyond_one_bit(v1touch, values, cause):
    v1touch.banks[1].set_holding(4110, values)
    err = outcome(v1touch, "get_touch_sensor_enabled", 1)
    text = "Error getting touch sensor enabled: " + cause
    assert type(err) is RuntimeError and str(err) == text
    assert logs(CLIENT, "INFO") == [text]
    assert logs(API, "DEBUG") == [f"get_touch_sensor_enabled: {values}"]


@pytest.mark.parametrize("bits, values, mask", [
    (1, [1, 0, 0, 0, 0], 16), (16, [0, 0, 0, 0, 1], 1), (31, [1] * 5, 31), (0, [0] * 5, 0),
    (0b10001, [1, 0, 0, 0, 1], 17), (0xE1, [1, 0, 0, 0, 0], 16), (224, [0] * 5, 0)])
def test_touch_setup_writes_all_five(v1touch, bits, values, mask):
    assert call(v1touch, "touch_sensor_setup", 1, bits) == ()
    assert call(v1touch, "get_touch_sensor_enabled", 1) == mask
    assert wire(v1touch) == [(16, 4110, values), (3, 4110, 5)]
    assert logs(API, "DEBUG")[0] == f"send touch_sensor_setup command, bits: {bits}"
    assert logs(API, "INFO") == [f"touch_sensor_setup values: {values}"]


@pytest.mark.parametrize("name, base, text", [
    ("touch_sensor_reset", 4100, "send touch sensor reset command, bits: "),
    ("touch_sensor_calibrate", 4105, "send touch sensor calibrate command, bits: ")])
@pytest.mark.parametrize("bits, singles", [
    (31, None), (63, [0, 1, 2, 3, 4]), (255, [0, 1, 2, 3, 4]), (0b00110, [1, 2]), (5, [0, 2]),
    (0, []), (0xE0, [])])
def test_touch_reset_and_calibrate(v1touch, name, base, text, bits, singles):
    assert call(v1touch, name, 1, bits) == ()
    if singles is None:
        assert wire(v1touch) == [(16, base, [1] * 5)]
    else:
        assert wire(v1touch) == [(6, base + i, [1]) for i in singles]
    assert logs(API, "DEBUG") == [f"{text}{bits}"]


def test_touch_calibrate_stops_at_the_first_failure(v1touch):
    v1touch.add_fault(Fault("exception", address=4105))
    err = outcome(v1touch, "touch_sensor_calibrate", 1, 5)
    assert isinstance(err, RuntimeError)
    assert str(err).startswith("Error calibrating touch sensor: ")
    assert wire(v1touch) == [(6, 4105, [1])] * 3  # the link's attempts; 4107 never written


def status_block():
    return [(7 * k + 1) & 0xFFFF for k in range(69)]


def test_touch_status_decoding(v1touch):
    regs = status_block()
    regs[6], regs[7] = 1, 2          # thumb self_proximity1: high word first
    regs[65], regs[66] = 9, 9        # pinky mutual proximity registers: never used
    v1touch.banks[1].set_input(4000, regs)
    got = call(v1touch, "get_touch_sensor_status", 1)
    assert wire(v1touch) == [(4, 4000, 69)]
    assert len(got) == 5
    thumb, index, middle, ring, pinky = got
    assert thumb.self_proximity1 == 65538
    assert (thumb.normal_force1, thumb.tangential_force1, thumb.tangential_direction1) == tuple(regs[0:3])
    assert (thumb.normal_force2, thumb.tangential_force2, thumb.tangential_direction2) == tuple(regs[3:6])
    assert (thumb.normal_force3, thumb.tangential_force3, thumb.tangential_direction3,
            thumb.self_proximity2, thumb.mutual_proximity, thumb.status) == (0, 0, 0, 0, 0, regs[8])
    for s, b in ((index, 9), (middle, 25), (ring, 41)):
        assert [s.normal_force1, s.normal_force2, s.normal_force3] == [regs[b], regs[b + 3], regs[b + 6]]
        assert [s.tangential_force1, s.tangential_force2, s.tangential_force3] == [
            regs[b + 1], regs[b + 4], regs[b + 7]]
        assert [s.tangential_direction1, s.tangential_direction2, s.tangential_direction3] == [
            regs[b + 2], regs[b + 5], regs[b + 8]]
        assert s.self_proximity1 == regs[b + 9] * 65536 + regs[b + 10]
        assert s.self_proximity2 == regs[b + 11] * 65536 + regs[b + 12]
        assert s.mutual_proximity == regs[b + 13] * 65536 + regs[b + 14]
        assert s.status == regs[b + 15]
    assert [pinky.normal_force1, pinky.tangential_force1, pinky.tangential_direction1,
            pinky.normal_force2, pinky.tangential_force2, pinky.tangential_direction2] == regs[57:63]
    assert pinky.self_proximity1 == regs[63] * 65536 + regs[64]
    assert (pinky.normal_force3, pinky.self_proximity2, pinky.mutual_proximity) == (0, 0, 0)
    assert pinky.status == regs[67]


def test_touch_raw_data_decoding(v1touch):
    regs = []
    for k in range(47):
        regs += [(k * 1000 + 7) & 0xFFFF, 0x0100 | (k & 0xFF)]  # high byte of the second word ignored
    regs[0], regs[1] = 7, 258
    v1touch.banks[1].set_input(4300, regs)
    raw = call(v1touch, "get_touch_sensor_raw_data", 1)
    assert wire(v1touch) == [(4, 4300, 94)]
    lists = [list(raw.thumb), list(raw.index), list(raw.middle), list(raw.ring), list(raw.pinky)]
    assert [len(x) for x in lists] == [7, 11, 11, 11, 7]
    flat = sum(lists, [])
    assert flat[0] == 2 * 65536 + 7
    assert flat[1:] == [(k & 0xFF) * 65536 + (k * 1000 + 7) for k in range(1, 47)]
    assert max(flat) <= 16777215


def test_touch_fw_versions(v1touch):
    bank = v1touch.banks[1]
    assert call(v1touch, "get_touch_sensor_fw_versions", 1) == ["T0.2", "T1.2", "T2.2", "T3.2", "T4.2"]
    assert wire(v1touch) == [(4, 4200, 50)]
    assert logs(API, "DEBUG") == ['get_touch_sensor_fw_versions: Ok(["T0.2", "T1.2", "T2.2", "T3.2", "T4.2"])']
    bank.set_input(4240, [0x4142] * 10)
    assert call(v1touch, "get_touch_sensor_fw_versions", 1)[4] == "AB" * 10  # no room for a NUL
    v1touch.add_fault(Fault("exception", address=4200))
    err = outcome(v1touch, "get_touch_sensor_fw_versions", 1)
    assert str(err).startswith("Error getting touch sensor fw versions: ")
    cause = str(err)[len("Error getting touch sensor fw versions: "):]
    assert logs(API, "DEBUG")[-1] == f"get_touch_sensor_fw_versions: Err({cause})"


def test_enabled_mask_failure_writes_no_debug_line(v1touch):
    v1touch.add_fault(Fault("exception", address=4110))
    err = outcome(v1touch, "get_touch_sensor_enabled", 1)
    assert str(err).startswith("Error getting touch sensor enabled: ")
    assert logs(API, "DEBUG") == []


TOUCH_FALLBACKS = [
    ("get_touch_sensor_enabled", (1,), 0,
     "get_touch_sensor_enabled: deprecated for current firmware, return 0"),
    ("get_touch_sensor_fw_versions", (1,), [],
     "get_touch_sensor_fw_versions: deprecated for current firmware, return empty"),
    ("get_touch_sensor_status", (1,), [],
     "get_touch_sensor_status: deprecated for current firmware, return empty"),
    ("get_touch_sensor_raw_data", (1,), "raw",
     "orvex_get_touch_sensor_raw_data: deprecated for current firmware, return empty"),
    ("touch_sensor_setup", (1, 31), (), "touch_sensor_setup: deprecated for current firmware"),
    ("touch_sensor_reset", (1, 31), (), "touch_sensor_reset: deprecated for current firmware"),
    ("touch_sensor_calibrate", (1, 31), (), "touch_sensor_calibrate: deprecated for current firmware"),
]


@pytest.mark.parametrize("fw", ["V1Standard", "V2Standard", "RS485Protobuf"])
def test_touch_fallbacks(fw):
    with hand("V1Standard" if fw == "RS485Protobuf" else fw) as sim:
        orvex.init_config(getattr(orvex.OrvexFirmwareType, fw))
        for name, args, expected, warn in TOUCH_FALLBACKS:
            before = len(logs(API, "WARNING"))
            got = outcome(sim, name, *args)
            if fw == "RS485Protobuf" and name == "get_touch_sensor_enabled":
                assert is_panic(got, "assertion failed: Self::is_modbus()")
                continue
            if expected == "raw":
                assert [list(x) for x in (got.thumb, got.index, got.middle, got.ring, got.pinky)] == [[]] * 5
            else:
                assert got == expected and type(got) is type(expected)
            assert logs(API, "WARNING")[before:] == [warn]
        assert wire(sim) == []


# ------------------------------------------------------------ factory


def text_words(data: bytes):
    if len(data) % 2:
        data += b"\0"
    words = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
    return words + [0] * (10 - len(words))


@pytest.mark.parametrize("fw", ["V1Touch", "V2Standard"])
def test_factory_key_and_sn(fw):
    with hand(fw) as sim:
        texts = ["", "abc", "x" * 19, "0123456789abcdefghij", "é" * 10]
        for t in texts:
            assert call(sim, "factory_set_key", 1, t) == ()
            assert call(sim, "factory_set_device_sn", 1, t) == ()
        expected = []
        for t in texts:
            words = text_words(t.encode("utf-8"))
            assert len(words) == 10
            expected += [(16, 910, words), (16, 920, words)]
        assert wire(sim) == expected
        assert wire(sim)[2][2][:2] == [ord("a") * 256 + ord("b"), ord("c") * 256]
        assert wire(sim)[4][2][-1] == ord("x") * 256
        assert 0 not in wire(sim)[6][2]
        assert logs(API) == []


@pytest.mark.parametrize("name, text, arg", [
    ("factory_set_key", "Key must be at most 20 bytes", "k" * 21),
    ("factory_set_device_sn", "SN must be at most 20 bytes", "é" * 10 + "x"),
])
def test_factory_texts_longer_than_the_field(v1touch, name, text, arg):
    err = refused(v1touch, name, 1, arg)
    assert type(err) is RuntimeError and str(err) == text
    assert v1touch.request_log() == []


def test_factory_sku_and_blocks(v1touch):
    S = orvex.ForceLevel
    assert call(v1touch, "factory_set_sku_type", 1, orvex.SkuType.SmallLeft) == ()
    assert call(v1touch, "factory_set_stall_durations", 1, [1, 2, 3]) == ()
    assert call(v1touch, "factory_set_stall_currents", 1, S.Normal, [10, 20, 30, 40, 50, 60]) == ()
    assert call(v1touch, "factory_set_stall_currents", 1, S.Full, range(6)) == ()
    assert call(v1touch, "factory_set_finger_pwms", 1, S.Small, (7,) * 6) == ()
    assert wire(v1touch) == [(6, 901, [4]), (16, 936, [1, 2, 3]), (16, 966, [10, 20, 30, 40, 50, 60]),
                             (16, 972, [0, 1, 2, 3, 4, 5]), (16, 942, [7] * 6)]
    bank = v1touch.banks[1]
    assert bank.holding[939] == 0
    bank.set_holding(948, [65535, 1, 2, 3, 4, 5])
    skip = len(v1touch.request_log())
    assert call(v1touch, "factory_get_finger_pwms", 1, S.Normal) == [65535, 1, 2, 3, 4, 5]
    assert call(v1touch, "factory_get_finger_pwms", 1, S.Small) == [7] * 6
    assert call(v1touch, "factory_get_stall_currents", 1, S.Small) == [0] * 6
    assert call(v1touch, "factory_get_stall_durations", 1) == [1, 2, 3, 0, 0, 0]
    assert wire(v1touch, skip) == [(3, 948, 6), (3, 942, 6), (3, 960, 6), (3, 936, 6)]
    assert logs(API) == []


@pytest.mark.parametrize("name, level, text", [
    ("factory_set_stall_durations", None, "Error setting stall durations: invalid durations length"),
    ("factory_set_stall_currents", orvex.ForceLevel.Small, "Error setting finger currents: invalid currents length"),
    ("factory_set_finger_pwms", orvex.ForceLevel.Full, "Error setting finger pwms: invalid pwms length"),
])
def test_factory_list_lengths(v1touch, name, level, text):
    lead = (1,) if level is None else (1, level)
    err = outcome(v1touch, name, *lead, [0] * 7)
    assert str(err) == text + ", 7: a finger block holds 6 registers"
    assert call(v1touch, name, *lead, []) == ()
    assert wire(v1touch) == []


def test_factory_v1_blocks_panic_on_v2(v2):
    for name, args in (("factory_set_stall_durations", (1, [1])),
                       ("factory_get_finger_pwms", (1, orvex.ForceLevel.Small))):
        assert is_panic(outcome(v2, name, *args), "assertion failed: Self::is_modbus_v1()")
    assert wire(v2) == []
    assert call(v2, "factory_set_sku_type", 1, orvex.SkuType.MediumLeft) == ()
