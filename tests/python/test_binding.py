"""Argument binding, converters and borrows, driven through the test-only probe."""
import gc
import inspect
import sys

import pytest

import ra_duvuvi_zaz as rdz

OUT_OF_RANGE = "out of range integral type conversion attempted"


def raises(call, exc, text=None, match=None):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is exc, repr(info.value)
    if text is not None:
        assert str(info.value) == text
    if match is not None:
        assert str(info.value).startswith(match), str(info.value)
    return info.value


# --- binding texts -----------------------------------------------------------

BINDING_CASES = [
    ("p.three()", "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    ("p.three(1)", "three() missing 2 required positional arguments: 'b' and 'c'"),
    ("p.three(1, c=True)", "three() missing 1 required positional argument: 'b'"),
    ("p.three(1, 'x', True, 4)", "three() takes 3 positional arguments but 4 were given"),
    ("p.three(1, 'x', True, a=1)", "three() got multiple values for argument 'a'"),
    ("p.three(1, 'x', d=True)", "three() got an unexpected keyword argument 'd'"),
    ("p.two()", "two() missing 1 required positional argument: 'a'"),
    ("p.two(1, 'x', 3)", "two() takes from 1 to 2 positional arguments but 3 were given"),
    ("p.echo_opt_str('a', 'b')", "echo_opt_str() takes from 0 to 1 positional arguments but 2 were given"),
    ("p.echo_u8(1, 2)", "echo_u8() takes 1 positional arguments but 2 were given"),
    ("p.echo_u8()", "echo_u8() missing 1 required positional argument: 'value'"),
    ("p.Cell()", "Cell.__new__() missing 1 required positional argument: 'values'"),
    ("p.Cell([], [])", "Cell.__new__() takes 1 positional arguments but 2 were given"),
    ("p.Cell([]).push()", "Cell.push() missing 1 required positional argument: 'iter'"),
    ("p.Cell([]).push([], iter=[])", "Cell.push() got multiple values for argument 'iter'"),
    ("p.Cell([]).total(it=[])", "Cell.total() got an unexpected keyword argument 'it'"),
    ("p.Cell(values=[], x=1)", "Cell.__new__() got an unexpected keyword argument 'x'"),
    ("p.make_scan_result(**{'\\ud800': 1})", None),
]


@pytest.mark.parametrize("expr, text", BINDING_CASES, ids=[c[0] for c in BINDING_CASES])
def test_binding_texts(probe, expr, text):
    err = raises(lambda: eval(expr, {"p": probe}), TypeError, text)
    if text is None:  # a keyword that is not valid UTF-8 names no parameter
        assert "got an unexpected keyword argument" in str(err)


def test_keywords_and_optional_parameters(probe):
    assert probe.three(c=False, b="x", a=3) == (3, "x", False)
    assert probe.two(7) == (7, None) and probe.two(7, None) == (7, None) and probe.two(a=7, b="s") == (7, "s")
    assert probe.echo_opt_str() is None and probe.echo_opt_str(value=None) is None
    assert probe.echo_opt_list_str() is None and probe.echo_opt_list_str(["a", "b"]) == ["a", "b"]


def test_text_signatures(probe):
    assert str(inspect.signature(probe.three)) == "(a, b, c)"
    assert str(inspect.signature(probe.two)) == "(a, b=None)"
    assert probe.Cell.__text_signature__ == "(values)"
    assert probe.Cell.push.__text_signature__ == "($self, iter)"


def test_earlier_argument_error_hides_later(probe):
    raises(lambda: probe.three(256, 5, 1), OverflowError, OUT_OF_RANGE)
    raises(lambda: probe.three(1, 5, 1), TypeError, "argument 'b': 'int' object cannot be converted to 'str'")
    raises(lambda: probe.three(1, "x", 1), TypeError, "argument 'c': 'int' object cannot be converted to 'bool'")


# --- integer kinds -----------------------------------------------------------

INT_KINDS = [
    ("echo_u8", 0, 255),
    ("echo_i8", -128, 127),
    ("echo_u16", 0, 65535),
    ("echo_i16", -32768, 32767),
    ("echo_i32", -2 ** 31, 2 ** 31 - 1),
    ("echo_u32", 0, 2 ** 32 - 1),
    ("echo_u64", 0, 2 ** 64 - 1),
]


@pytest.mark.parametrize("fn, lo, hi", INT_KINDS)
def test_integer_ranges(probe, fn, lo, hi):
    f = getattr(probe, fn)
    assert f(lo) == lo and f(hi) == hi and f(value=hi) == hi
    for bad in (lo - 1, hi + 1, -2 ** 70, 2 ** 70):
        raises(lambda: f(bad), OverflowError, OUT_OF_RANGE)  # untagged


@pytest.mark.parametrize("fn", [k[0] for k in INT_KINDS])
def test_integer_kinds_take_index_objects_and_refuse_floats(probe, fn):
    class Idx:
        def __index__(self):
            return 1

    f = getattr(probe, fn)
    assert f(True) == 1 and f(Idx()) == 1
    for bad in (1.0, "1", None, rdz.MsgType.Pirelo):
        raises(lambda: f(bad), TypeError, match="argument 'value': ")


def test_tagging_keeps_the_cause_and_skips_subclasses(probe):
    class Chained:
        def __index__(self):
            raise TypeError("inner") from ValueError("root")

    class MyTypeError(TypeError):
        pass

    class Sub:
        def __index__(self):
            raise MyTypeError("own")

    class Other:
        def __index__(self):
            raise KeyError("k")

    err = raises(lambda: probe.echo_u8(Chained()), TypeError, "argument 'value': inner")
    assert isinstance(err.__cause__, ValueError) and str(err.__cause__) == "root"
    raises(lambda: probe.echo_u8(Sub()), MyTypeError, "own")
    raises(lambda: probe.echo_u8(Other()), KeyError)


# --- float, bool, text, bytes, any -------------------------------------------

def test_float_kind(probe):
    class F:
        def __float__(self):
            return 2.5

    assert probe.echo_f64(1) == 1.0 and probe.echo_f64(F()) == 2.5 and probe.echo_f64(True) == 1.0
    for bad in ("1.0", None, [1.0]):
        raises(lambda: probe.echo_f64(bad), TypeError, match="argument 'value': ")


def test_bool_kind(probe):
    np = pytest.importorskip("numpy")
    assert probe.echo_bool(True) is True and probe.echo_bool(False) is False
    assert probe.echo_bool(np.bool_(True)) is True and probe.echo_bool(np.bool_(False)) is False
    for bad, name in [(1, "int"), (0, "int"), (None, "NoneType"), (np.int64(1), "int64"), ("", "str")]:
        raises(lambda: probe.echo_bool(bad), TypeError,
               f"argument 'value': '{name}' object cannot be converted to 'bool'")


def test_text_kinds(probe):
    class S(str):
        pass

    assert probe.echo_str("héllo") == "héllo" and probe.echo_str(S("x")) == "x"
    assert probe.echo_opt_str("a") == "a"
    raises(lambda: probe.echo_str(b"x"), TypeError, "argument 'value': 'bytes' object cannot be converted to 'str'")
    raises(lambda: probe.echo_opt_str(1), TypeError, "argument 'value': 'int' object cannot be converted to 'str'")
    raises(lambda: probe.echo_str("\ud800"), UnicodeEncodeError)  # the interpreter's error, untagged


def test_bytes_kind(probe):
    class B(bytes):
        pass

    assert probe.echo_bytes(b"\x00\xff") == b"\x00\xff" and probe.echo_bytes(B(b"ab")) == b"ab"
    for bad, name in [(bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"), ([1], "list"),
                      ("x", "str")]:
        raises(lambda: probe.echo_bytes(bad), TypeError,
               f"argument 'value': '{name}' object cannot be converted to 'bytes'")


def test_any_object(probe):
    marker = object()
    assert probe.echo_any(marker) is marker and probe.echo_any(None) is None


# --- lists -------------------------------------------------------------------

@pytest.mark.parametrize("value", [
    (100, 200, 3), [100, 200, 3], b"\x64\xc8\x03", bytearray(b"\x64\xc8\x03"),
])
def test_list_accepts_sequences(probe, value):
    assert probe.echo_list_u16(value) == [100, 200, 3]
    assert probe.echo_list_u16(range(3)) == [0, 1, 2]


@pytest.mark.parametrize("bad, name", [
    ({1, 2}, "set"), ((x for x in [1]), "generator"), (5, "int"), ({1: 2}, "dict"), ({1: 2}.keys(), "dict_keys"),
    (None, "NoneType"),
])
def test_list_refuses_non_sequences(probe, bad, name):
    raises(lambda: probe.echo_list_u16(bad), TypeError,
           f"argument 'value': '{name}' object cannot be converted to 'Sequence'")


def test_list_refuses_str_and_reports_elements(probe):
    raises(lambda: probe.echo_list_u16("abc"), TypeError,
           "argument 'value': 'str' object cannot be converted to a list")
    raises(lambda: probe.echo_opt_list_str("abc"), TypeError, match="argument 'value': ")
    raises(lambda: probe.echo_list_u16([1, 70000]), OverflowError, OUT_OF_RANGE)
    raises(lambda: probe.echo_list_u8([1, -1]), OverflowError, OUT_OF_RANGE)
    raises(lambda: probe.echo_list_i8([127, 128]), OverflowError, OUT_OF_RANGE)
    raises(lambda: probe.echo_list_i16([1, 1.5]), TypeError, match="argument 'value': ")
    raises(lambda: probe.echo_opt_list_str(["a", 1]), TypeError,
           "argument 'value': 'int' object cannot be converted to 'str'")
    assert probe.echo_list_i16([-32768, 32767]) == [-32768, 32767]
    assert probe.echo_list_u32([0, 2 ** 32 - 1]) == [0, 2 ** 32 - 1]
    assert probe.echo_list_f64([1, 2.5]) == [1.0, 2.5] and probe.echo_list_u8([]) == []


def test_list_error_raised_by_iteration_passes_unchanged(probe):
    class Boom:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise RuntimeError("boom")

    raises(lambda: probe.echo_list_f64(Boom()), RuntimeError, "boom")


class ClaimsTooMuch:
    """A sequence claiming 2**60 items and iterating as itself, so an iterator
    kept by a failed call shows in its reference count."""

    def __len__(self):
        return 2 ** 60

    def __getitem__(self, i):
        raise IndexError(i)

    def __iter__(self):
        return self

    def __next__(self):
        raise StopIteration


# Every list kind, through the module's own callables: (call, parameter).
LIST_PARAMETERS = {
    "LowPassFilter.filter": (lambda s: rdz.LowPassFilter(250, 10).filter(s), "iter"),
    "BandStopFilter.filter": (lambda s: rdz.BandStopFilter(250, 49, 51).filter(s), "iter"),
    "remove_env_noise": (lambda s: rdz.remove_env_noise(s, 0), "data"),
    "apply_downsampling": (lambda s: rdz.apply_downsampling(s, 2, rdz.DownsamplingOperations.Mean), "data"),
    "calculate_fft_data": (lambda s: rdz.wendle.calculate_fft_data(s, 250), "data"),
    "apply_impendance_filter": (lambda s: rdz.wendle.apply_impendance_filter(s, 0), "data"),
    "write_data": (lambda s: rdz.PySerialStream("/dev/ttyX", 9600).write_data(s), "data"),
    "ActionSequenceItem": (lambda s: rdz.orvex.ActionSequenceItem(1, 2, s, [], []), "positions"),
    "MotorStatusData": (lambda s: rdz.orvex.MotorStatusData([], s, [], []), "speeds"),
    "TouchRawData": (lambda s: rdz.orvex.TouchRawData(s, [], [], [], []), "thumb"),
}


@pytest.mark.parametrize("call, name", LIST_PARAMETERS.values(), ids=LIST_PARAMETERS.keys())
def test_a_length_no_list_can_hold_is_an_argument_error_and_leaks_nothing(call, name):
    seq = ClaimsTooMuch()
    before = sys.getrefcount(seq)
    for _ in range(3):
        raises(lambda: call(seq), TypeError, f"argument '{name}': sequence length {2 ** 60} is too large")
    gc.collect()  # the caught errors' tracebacks
    assert sys.getrefcount(seq) == before


# --- class-typed parameters --------------------------------------------------

def test_enum_parameters_take_only_members(probe):
    MsgType = probe.enum_type("MsgType")
    ForceLevel = probe.enum_type("ForceLevel")
    got = probe.echo_msg_type(MsgType.Orvex)
    assert got == MsgType.Orvex and got is not MsgType.Orvex and repr(got) == "MsgType.Orvex"
    assert probe.echo_force_level(ForceLevel.Normal) == probe.echo_force_level(ForceLevel(2)) == 2
    raises(lambda: probe.echo_force_level(2), TypeError,
           "argument 'force_level': 'int' object cannot be converted to 'ForceLevel'")
    raises(lambda: probe.echo_msg_type(None), TypeError,
           "argument 'value': 'NoneType' object cannot be converted to 'MsgType'")
    raises(lambda: probe.echo_force_level(MsgType.Orvex), TypeError,
           "argument 'force_level': 'MsgType' object cannot be converted to 'ForceLevel'")


def test_native_enums_convert_to_their_classes(probe):
    seen = probe.native_enum_members()
    for member, native_name in seen:
        cls = type(member)
        assert getattr(cls, repr(member).split(".", 1)[1]) == member
        if native_name is not None:
            assert repr(member) == f"{cls.__name__}.{native_name}"
    assert len(seen) == 16 + 4 + 8 + 3


def test_native_lookup_of_device_values(probe):
    assert repr(probe.enum_from_u8("SkuType", 4)) == "SkuType.SmallLeft"
    assert repr(probe.enum_from_u8("MotorState", 3)) == "MotorState.Turbo"
    for name, value in [("SkuType", 0), ("OrvexError", 9), ("ActionSequenceId", 7), ("MsgType", 14)]:
        err = raises(lambda: probe.enum_from_u8(name, value), type(probe_panic(probe)))
        assert str(err) == f"Invalid value for enum {name}"


def probe_panic(probe):
    try:
        probe.enum_type("MsgType")(14)
    except BaseException as e:  # noqa: B036 - the panic exception is the point
        return e
    raise AssertionError("no panic")


# --- borrows -----------------------------------------------------------------

class CallsBack:
    """A two-item sequence whose first read runs `action`."""

    def __init__(self, action):
        self.action = action

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        if i == 0:
            self.action()
        return 1.0


def test_exclusive_receiver_refuses_any_other_borrow(probe):
    cell = probe.Cell([1.0])
    raises(lambda: cell.push(CallsBack(lambda: cell.push([2.0]))), RuntimeError, "Already borrowed")
    raises(lambda: cell.push(CallsBack(lambda: cell.total([]))), RuntimeError, "Already mutably borrowed")
    raises(lambda: cell.push(CallsBack(lambda: cell.values)), RuntimeError, "Already mutably borrowed")
    assert cell.values == [1.0]  # unchanged, and every borrow was given back
    cell.push([2.0])
    assert cell.values == [1.0, 2.0]


def test_shared_receiver_allows_shared_refuses_exclusive(probe):
    cell = probe.Cell([1.0])
    assert cell.total(CallsBack(lambda: cell.total([]))) == 3.0
    raises(lambda: cell.total(CallsBack(lambda: cell.push([5.0]))), RuntimeError, "Already borrowed")
    assert cell.values == [1.0]


def test_borrowed_parameters(probe):
    cell = probe.Cell([1.0, 2.0])
    assert probe.cell_len(cell) == 2
    raises(lambda: probe.cell_len(42), TypeError, "argument 'cell': 'int' object cannot be converted to 'Cell'")
    raises(lambda: probe.cell_extend(cell, CallsBack(lambda: probe.cell_len(cell))), RuntimeError,
           "Already mutably borrowed")  # untagged
    raises(lambda: probe.cell_extend(cell, CallsBack(lambda: probe.cell_extend(cell, []))), RuntimeError,
           "Already borrowed")
    probe.cell_extend(cell, [3.0])
    assert cell.values == [1.0, 2.0, 3.0]


def test_getters_return_new_objects(probe):
    cell = probe.Cell([1.0])
    assert cell.values is not cell.values
    with pytest.raises(AttributeError):
        cell.values = []


# --- Bluetooth LE records ----------------------------------------------------

def test_scan_result(probe):
    r = probe.make_scan_result("AA:BB:CC:DD:EE:FF", "cap-0042", -70, True, 255)
    assert (r.id, r.name, r.rssi, r.is_in_pairing_mode, r.battery_level) == (
        "AA:BB:CC:DD:EE:FF", "cap-0042", -70, True, 255)
    assert r.name is not r.name
    raises(lambda: probe.make_scan_result("a", "b", -32769, True, 1), OverflowError, OUT_OF_RANGE)
    raises(lambda: probe.make_scan_result("a", "b", 1, 1, 1), TypeError,
           "argument 'is_in_pairing_mode': 'int' object cannot be converted to 'bool'")
    other = probe.make_scan_result("x", "y", 0, False, 0)
    assert type(other) is type(r) and type(r).__name__ == "ScanResult" and type(r).__module__ == "builtins"
    for attr in ("id", "rssi", "new"):
        with pytest.raises(AttributeError):
            setattr(r, attr, 1)
    raises(lambda: type(r)(), TypeError, "No constructor defined for ScanResult")
    assert type(r).__doc__ is None


def test_device_info(probe):
    info = probe.make_device_info("maker", "model-x", "SN123", "hw1.0", "fw2.3")
    assert [info.manufacturer, info.model, info.serial, info.hardware, info.firmware] == [
        "maker", "model-x", "SN123", "hw1.0", "fw2.3"]
    with pytest.raises(AttributeError):
        info.model = "y"
    raises(lambda: type(info)(), TypeError, "No constructor defined for BLEDeviceInfo")


def test_records_are_in_no_module():
    for mod in (rdz, rdz.ble, rdz.wendle, rdz.pasko, rdz.orvex):
        assert not hasattr(mod, "ScanResult") and not hasattr(mod, "BLEDeviceInfo")


# --- the module's own callables bind before any work --------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: rdz.orvex.modbus_open(),
     "modbus_open() missing 3 required positional arguments: 'port_name', 'baudrate', and 'slave_id'"),
    (lambda: rdz.MessageParser(),
     "MessageParser.__new__() missing 2 required positional arguments: 'device_id' and 'msg_type'"),
    (lambda: rdz.wendle.start_scan("a", "b"), "start_scan() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: rdz.ble.connect(ident="x"), "connect() got an unexpected keyword argument 'ident'"),
])
def test_module_callables_bind_first(call, text):
    raises(call, TypeError, text)
