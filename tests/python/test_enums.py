"""Enum classes: the shared protocol, and every table against the module.

src/python/enum_tables.json is the table the module is generated from; the
spot checks below pin that table to known values, and the table-wide checks pin
the module to the table."""
import json
import pathlib

import pytest

import ra_duvuvi_zaz as rdz

TABLES = json.loads(
    (pathlib.Path(__file__).resolve().parents[2] / "src/python/enum_tables.json").read_text())["enums"]
BY_NAME = {e["name"]: e for e in TABLES}
NO_CONSTRUCTOR = {"LogLevel", "RegisterAddressV1", "RegisterAddressV2"}


def cls_of(entry):
    mod = rdz if entry["module"] == "ra_duvuvi_zaz" else getattr(rdz, entry["module"])
    return getattr(mod, entry["name"])


def members_in_order(cls):
    return [(k, v) for k, v in vars(cls).items() if type(v) is cls]


def raises_panic(fn, text):
    with pytest.raises(BaseException) as info:
        fn()
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == text


# --- the table, checked against known values -------------------------------

def test_thirty_seven_classes_and_their_kinds():
    assert len(TABLES) == 37
    assert {e["name"] for e in TABLES if not e["constructor"]} == NO_CONSTRUCTOR
    assert {e["name"] for e in TABLES if e["width"] == 16} == {"RegisterAddressV1", "RegisterAddressV2"}
    by_module = {}
    for e in TABLES:
        by_module.setdefault(e["module"], []).append(e["name"])
    assert by_module["ble"] == ["CentralAdapterState", "ConnectionState"]
    assert by_module["wendle"] == ["EegSampleRate", "EegSignalGain", "EegSignalSource", "ImuSampleRate",
                                   "WiFiSecurity", "LeadOffChip", "LeadOffFreq", "LeadOffCurrent"]
    assert by_module["pasko"] == ["SamplingRate", "AfeSampleRate", "PaskoImuSampleRate", "MagSampleRate",
                                  "CtrlBoxPort"]
    assert len(by_module["orvex"]) == 18
    assert by_module["ra_duvuvi_zaz"] == ["LogLevel", "MsgType", "NoiseTypes", "DownsamplingOperations"]


def test_msg_type_order_is_not_value_order():
    members = BY_NAME["MsgType"]["members"]
    assert [n for n, _ in members] == [
        "Talvenn", "Pirelo", "Quendar", "QuendarV1_5", "Sorvik", "SorvikV2", "Ulmeth", "Yessa", "KIV",
        "Naltor", "Orvex", "Wendle", "Pasko", "Drimmel", "Fenwyth", "Ombrel"]
    assert sorted(v for _, v in members) == list(range(14)) + [15, 16]
    assert dict(members)["Ulmeth"] == 2


@pytest.mark.parametrize("name, expected", [
    ("LogLevel", "Error 0, Warn 1, Info 2, Debug 3, Trace 4"),
    ("NoiseTypes", "FIFTY 0, SIXTY 1, FIFTY_AND_SIXTY 2"),
    ("DownsamplingOperations", "Mean 0, Median 1, Max 2, Min 3, Sum 4, First 5, Last 6, Extremes 7"),
    ("CentralAdapterState", "Unknown 0, PoweredOn 1, PoweredOff 2"),
    ("ConnectionState", "Connecting 0, Connected 1, Disconnecting 2, Disconnected 3"),
    ("EegSampleRate", "SR_None 0, SR_250Hz 1, SR_500Hz 2, SR_1000Hz 3, SR_2000Hz 4"),
    ("EegSignalGain", "GAIN_NONE 0, GAIN_1 1, GAIN_2 2, GAIN_4 3, GAIN_6 4, GAIN_8 5, GAIN_12 6, GAIN_24 7"),
    ("EegSignalSource", "SIGNAL_NONE 0, NORMAL 1, SHORTED 2, MVDD 3, TEST_SIGNAL 4"),
    ("ImuSampleRate", "SR_NONE 0, SR_50Hz 1, SR_100Hz 2"),
    ("WiFiSecurity", "SECURITY_NONE 0, SECURITY_OPEN 1, SECURITY_WPA2_MIXED_PSK 2"),
    ("LeadOffChip", "None 0, Chip1 1, Chip2 2, Chip3 3, Chip4 4"),
    ("LeadOffFreq", "None 0, Dc 1, Ac7p8hz 2, Ac31p2hz 3, AcFdr4 4"),
    ("LeadOffCurrent", "None 0, Cur6nA 1, Cur24nA 2, Cur6uA 3, Cur24uA 4"),
    ("SamplingRate", "SAMPLING_RATE_NONE 0, SAMPLING_RATE_OFF 1, SAMPLING_RATE_25 2, SAMPLING_RATE_50 3, "
                     "SAMPLING_RATE_100 4, SAMPLING_RATE_200 5"),
    ("AfeSampleRate", "AFE_SR_INVALID 0, AFE_SR_OFF 1, AFE_SR_125 2, AFE_SR_250 3, AFE_SR_500 4, "
                      "AFE_SR_1000 5, AFE_SR_2000 6"),
    ("PaskoImuSampleRate", "IMU_SR_UNUSED 0, IMU_SR_OFF 1, IMU_SR_25 2, IMU_SR_50 3, IMU_SR_100 4, IMU_SR_400 5"),
    ("MagSampleRate", "MAG_SR_UNUSED 0, MAG_SR_OFF 1, MAG_SR_10 2, MAG_SR_20 3, MAG_SR_50 4, MAG_SR_100 5"),
    ("CtrlBoxPort", "PORT_NONE 0, PORT_A 1, PORT_B 2, PORT_C 3, PORT_D 4, PORT_E 5, PORT_F 6"),
    ("OrvexFirmwareType", "RS485Protobuf 0, V1Standard 1, V1Touch 2, V2Standard 3"),
    ("Baudrate", "Baud115200 0, Baud57600 1, Baud19200 2, Baud460800 3"),
    ("BaudrateCAN", "Baud100Kbps 0, Baud125Kbps 1, Baud200Kbps 2, Baud250Kbps 3, Baud400Kbps 4, Baud500Kbps 5, "
                    "Baud800Kbps 6, Baud1Mbps 7, Baud2Mbps 8, Baud4Mbps 9, Baud5Mbps 10"),
    ("OrvexError", "None 0, Unknown 1, InvalidParams 2, InvalidData 3, ParseFailed 4, AllocFailed 5, "
                   "ReadFailed 6, OperationFailed 7, SystemIsBusy 11"),
    ("SkuType", "MediumRight 1, MediumLeft 2, SmallRight 3, SmallLeft 4"),
    ("FingerId", "Thumb 1, ThumbAux 2, Index 3, Middle 4, Ring 5, Pinky 6"),
    ("FingerUnitMode", "Normalized 0, Physical 1"),
    ("MotorState", "Idle 0, Running 1, Stall 2, Turbo 3"),
    ("LedMode", "None 0, Shutdown 1, Keep 2, Blink 3, OneShot 4, Blink0_5Hz 5, Blink2Hz 6"),
    ("LedColor", "Unchanged 0, R 1, G 2, RG 3, B 4, RB 5, GB 6, RGB 7"),
    ("ForceLevel", "Small 1, Normal 2, Full 3"),
    ("PressState", "None 0, Down 1, Up 2"),
    ("ActionSequenceId", "DefaultGestureOpen 1, DefaultGestureFist 2, DefaultGesturePinchTwo 3, "
                         "DefaultGesturePinchThree 4, DefaultGesturePinchSide 5, DefaultGesturePoint 6, "
                         "CustomGesture1 10, CustomGesture2 11, CustomGesture3 12, CustomGesture4 13, "
                         "CustomGesture5 14, CustomGesture6 15"),
    ("ActionCmd", "SetStart 1, SetFinish 2, ReadStart 3, ReadFinish 4, Save 5, Run 6"),
    ("ActionStatus", "Idle 0, Running 1, Completed 2, Error 3"),
    ("DfuState", "Idle 0, Starting 1, Started 2, Transfer 3, Completed 4, Aborted 5"),
])
def test_small_tables(name, expected):
    assert ", ".join(f"{n} {v}" for n, v in BY_NAME[name]["members"]) == expected


def test_register_maps_table():
    v1 = dict(BY_NAME["RegisterAddressV1"]["members"])
    v2 = dict(BY_NAME["RegisterAddressV2"]["members"])
    assert (len(v1), len(v2)) == (112, 52)
    # Same names, different addresses; and names that agree across the maps.
    for name, a1, a2 in [("Speed", 1016, 1034), ("Led", 1022, 1064), ("Current", 1023, 1040),
                         ("Turbo", 1030, 1065), ("TurboInterval", 1031, 1066),
                         ("AutoCalibration", 1033, 1068), ("ManualCalibration", 1034, 1069)]:
        assert (v1[name], v2[name]) == (a1, a2)
    for name in ["EnterOta", "SkuType", "SetFactoryKey", "SetSn", "SlaveId", "Baudrate", "SetReboot",
                 "ActionCmd", "ActionNum", "ActionData", "GetNowPosition", "GetNowSpeed", "GetNowCurrent",
                 "GetMotorState", "GetButtonStatus", "GetFwVersion", "GetSn"]:
        assert v1[name] == v2[name]
    assert (v1["StallDuration"], v2["ThumbAuxLockCurrent"]) == (936, 936)
    assert (v1["PwmSmall"], v2["FingerMaxSpeed"]) == (942, 942)
    assert (v1["Force"], v2["BaudrateCAN"]) == (1002, 1002)
    assert v1["GetTouchRawDataPinky"] == 4388 and v1["GetPinkyStatus"] == 4067
    assert "TurboDuration" not in v2 and "GetVoltage" not in v2 and 1067 not in v2.values()
    # Touch status block: 4000..4067, one member per field start.
    block = [a for n, a in BY_NAME["RegisterAddressV1"]["members"] if 4000 <= a < 4100]
    assert len(block) == 56 and block == sorted(block)
    assert [n for n, _ in BY_NAME["RegisterAddressV2"]["members"]][:4] == [
        "EnterOta", "SkuType", "ResetGesture", "ResetSettings"]


# --- the module against the table -------------------------------------------

@pytest.mark.parametrize("entry", TABLES, ids=lambda e: e["name"])
def test_module_class_matches_table(entry):
    cls = cls_of(entry)
    name = entry["name"]
    assert cls.__name__ == cls.__qualname__ == name and cls.__module__ == "builtins"
    members = members_in_order(cls)
    assert [(n, int(m)) for n, m in members] == [tuple(x) for x in entry["members"]]
    for n, m in members:
        assert repr(m) == str(m) == f"{name}.{n}"
        assert getattr(cls, n) is m  # class attributes are made once
        if entry["constructor"]:
            assert m.int_value == int(m)
        else:
            assert not hasattr(m, "int_value")
    if entry["constructor"]:
        assert cls.__text_signature__ == "(value)"
        values = {v for _, v in entry["members"]}
        for v in range(256):
            if v in values:
                made = cls(v + 256)
                assert made == cls(value=v) and int(made) == v and made is not cls(v)
            else:
                raises_panic(lambda: cls(v), f"Invalid value for enum {name}")
    else:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls(0)


# --- the protocol ------------------------------------------------------------

M = rdz.MsgType


def test_identity_and_new_objects():
    assert M.Orvex is M.Orvex
    made = M(10)
    assert made == M.Orvex and made is not M.Orvex and M(10) is not made
    assert M(266) == M.Orvex and M(-246) == M.Orvex


@pytest.mark.parametrize("other, equal", [
    (10, True), (True, False), (266, False), (-246, False), (10.0, False), ("10", False), (None, False),
    (rdz.MsgType.Orvex, True), (rdz.MsgType.Wendle, False), (rdz.LogLevel.Error, False),
])
def test_equality_with_ints_at_width_8(other, equal):
    assert (M.Orvex == other) is equal and (other == M.Orvex) is equal
    assert (M.Orvex != other) is (not equal)


def test_bool_and_index_objects_compare_by_value():
    class Idx:
        def __index__(self):
            return 1

    class Broken:
        def __index__(self):
            raise ValueError("no")

    assert M.Pirelo == True and M.Talvenn == False  # noqa: E712
    assert M.Pirelo == Idx()
    assert (M.Pirelo == Broken()) is False  # an error in __index__ is not raised


def test_members_of_other_classes_never_equal():
    assert M.Talvenn != rdz.LogLevel.Error
    assert M.Orvex != rdz.NoiseTypes.FIFTY
    assert rdz.orvex.FingerId.Thumb != rdz.orvex.SkuType.MediumRight
    assert rdz.wendle.LeadOffFreq.Dc != rdz.wendle.LeadOffCurrent.Cur6nA
    assert rdz.pasko.MagSampleRate.MAG_SR_10 != rdz.pasko.SamplingRate.SAMPLING_RATE_25


def test_no_hash_no_ordering_no_index():
    with pytest.raises(TypeError):
        hash(rdz.orvex.PressState.Down)
    with pytest.raises(TypeError):
        {M.Orvex}
    with pytest.raises(TypeError):
        sorted([M.Orvex, M.Pirelo])
    for op in ("__lt__", "__le__", "__gt__", "__ge__"):
        assert getattr(M.Orvex, op)(M.Pirelo) is NotImplemented
    with pytest.raises(TypeError):
        [0, 1, 2][M.Pirelo]
    with pytest.raises(TypeError):
        M(M.Orvex)  # a member is not an integer argument


def test_int_value_is_read_only_and_int_works_everywhere():
    assert int(M.Ombrel) == 16 and M.Ombrel.int_value == 16
    assert int(rdz.LogLevel.Trace) == 4 and not hasattr(rdz.LogLevel.Trace, "int_value")
    with pytest.raises(AttributeError):
        M.Orvex.int_value = 3
    with pytest.raises(AttributeError):
        M.Orvex.other = 3
    assert not hasattr(M.Orvex, "__dict__")


@pytest.mark.parametrize("call, exc, text", [
    (lambda: M(), TypeError, "MsgType.__new__() missing 1 required positional argument: 'value'"),
    (lambda: M(1, 2), TypeError, "MsgType.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: M(1, value=1), TypeError, "MsgType.__new__() got multiple values for argument 'value'"),
    (lambda: M(v=1), TypeError, "MsgType.__new__() got an unexpected keyword argument 'v'"),
    (lambda: M(2 ** 31), OverflowError, "out of range integral type conversion attempted"),
    (lambda: M(-2 ** 31 - 1), OverflowError, "out of range integral type conversion attempted"),
])
def test_constructor_binding_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and str(info.value) == text


@pytest.mark.parametrize("bad", [1.0, "1", None])
def test_constructor_refuses_non_integers_tagged(bad):
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        M(bad)


def test_constructor_edge_values():
    raises_panic(lambda: M(2 ** 31 - 1), "Invalid value for enum MsgType")  # low byte 255
    assert M(-(2 ** 31) + 10) == M.Orvex
    raises_panic(lambda: M(14), "Invalid value for enum MsgType")
    raises_panic(lambda: M(270), "Invalid value for enum MsgType")
    raises_panic(lambda: rdz.orvex.SkuType(0), "Invalid value for enum SkuType")
    assert rdz.orvex.SkuType(260) == rdz.orvex.SkuType.SmallLeft
    assert rdz.orvex.OrvexError(267) == rdz.orvex.OrvexError.SystemIsBusy
    assert rdz.orvex.Baudrate(value=3) == rdz.orvex.Baudrate.Baud460800
    assert rdz.ble.CentralAdapterState(258) == rdz.ble.CentralAdapterState.PoweredOff
    assert rdz.ble.ConnectionState.Disconnected == 3
    assert rdz.wendle.EegSampleRate(257) == rdz.wendle.EegSampleRate.SR_250Hz
    assert rdz.pasko.CtrlBoxPort(257) == rdz.pasko.CtrlBoxPort.PORT_A


def test_panic_is_not_caught_by_except_exception():
    with pytest.raises(BaseException) as info:
        try:
            rdz.orvex.FingerUnitMode(2)
        except Exception:  # must not swallow a broken invariant
            pytest.fail("panic caught as Exception")
    assert type(info.value).__name__ == "PanicException"


def test_members_named_none():
    for cls in (rdz.wendle.LeadOffChip, rdz.wendle.LeadOffFreq, rdz.wendle.LeadOffCurrent,
                rdz.orvex.OrvexError, rdz.orvex.LedMode, rdz.orvex.PressState):
        member = getattr(cls, "None")
        assert repr(member) == f"{cls.__name__}.None" and member == 0 and cls(0) == member


def test_register_maps_in_module():
    V1, V2 = rdz.orvex.RegisterAddressV1, rdz.orvex.RegisterAddressV2
    assert len(members_in_order(V1)) == 112 and len(members_in_order(V2)) == 52
    assert int(V1.GetTouchRawDataPinky) == 4388 and int(V1.Speed) == 1016 and int(V2.Speed) == 1034
    assert V1.EnterOta == 900 and V1.EnterOta != V2.EnterOta and 900 == V2.EnterOta
    assert V2.GetSn == 3010 and V2.GetSn != 3010 + 65536 and V2.GetSn != -1
    assert V2.GetFwVersion == 3000  # above 255: compared at 16 bits
    assert repr(V2.EnterOta) == "RegisterAddressV2.EnterOta"
    with pytest.raises(TypeError, match="^No constructor defined for RegisterAddressV1$"):
        V1(900)


def test_class_attributes_can_be_rebound():
    cls = rdz.orvex.ActionStatus
    saved = cls.Error
    try:
        cls.Error = 5
        assert cls.Error == 5
    finally:
        cls.Error = saved
    assert repr(cls.Error) == "ActionStatus.Error"


def test_enum_classes_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (M,), {})
