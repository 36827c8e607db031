"""docs/HAND_METHODS.md is what scripts/gen_hand_reference.py writes from the
hand client's method table, and that table is the module's: every method the
built client has, under its name and with its parameter names. What the page
says of a hand's unknown codes, of the values each method refuses, of the touch
masks' bit order and of an action sequence's row holds against the simulated
hand, and so do the touch records' layouts that docs/REFERENCE.md gives and the
guide's words on the touch masks."""
import inspect
import pathlib
import re
import sys

import pytest

from hand_fixtures import PANIC, call, hand, wire
from ra_duvuvi_zaz import orvex

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import gen_hand_reference as gen  # noqa: E402

sys.path.pop(0)

ROWS = gen.rows()


def test_the_table_is_the_built_clients_methods():
    client = orvex.PyModbusClient
    assert sorted(r["name"] for r in ROWS) == [n for n in dir(client) if not n.startswith("_")]
    for r in ROWS:
        params = list(inspect.signature(getattr(client, r["name"])).parameters)
        assert params == ["self", *r["params"]], r["name"]


def test_the_committed_reference_is_the_generators_output():
    committed = (ROOT / gen.OUT).read_text(encoding="utf-8")
    assert committed == gen.render(ROWS), "docs/HAND_METHODS.md is stale: run scripts/gen_hand_reference.py"


# Where the simulated hand keeps each code a method reads: its register's name
# in the hand's map and the code's place in it (the bit it starts at).
ENUM_CODES = {
    ("get_device_info", "SkuType"): ("SkuType", 0),
    ("get_sku_type", "SkuType"): ("SkuType", 0),
    ("get_serialport_cfg", "Baudrate"): ("Baudrate", 0),
    ("get_serialport_baudrate", "Baudrate"): ("Baudrate", 0),
    ("get_force_level", "ForceLevel"): ("Force", 0),
    ("get_led_info", "LedColor"): ("Led", 0),
    ("get_led_info", "LedMode"): ("Led", 8),
    ("get_button_event", "PressState"): ("GetButtonStatus", 0),
    ("get_finger_unit_mode", "FingerUnitMode"): ("UnitMode", 0),
}
ENUM_CLAIM = re.compile(r'(?:^|<br>)([\w, ]+): `AsyncPanic` "(Invalid value for enum (\w+))" '
                        r"when the hand's `\3` code is not ([\w, ]+?)(?=<br>| \|)")


def enum_claims():
    """(method, firmware type, enum, text, codes just outside the members')
    of each unknown-code failure the committed page states."""
    out = []
    for line in (ROOT / gen.OUT).read_text(encoding="utf-8").splitlines():
        method = re.match(r"\| `(\w+)\(", line)
        for types, text, enum, codes in ENUM_CLAIM.findall(line):
            members = [int(c) for c in re.findall(r"\d+", codes)]
            outside = [members[-1] + 1] + ([members[0] - 1] if members[0] > 0 else [])
            out += [(method.group(1), fw, enum, text, outside) for fw in types.split(", ")]
    return out


CLAIMS = enum_claims()


def test_the_page_states_every_enum_read_of_the_hand():
    assert sorted({(m, e) for m, _fw, e, _t, _o in CLAIMS}) == sorted(ENUM_CODES)


@pytest.mark.parametrize("method, fw, enum, text, outside",
                         [pytest.param(*c, id=f"{c[0]}-{c[1]}-{c[2]}") for c in CLAIMS])
def test_an_unknown_code_fails_the_read_as_the_page_says(method, fw, enum, text, outside, capfd):
    """A code just past the members' fails the read with AsyncPanic, which
    `except RuntimeError` misses, and a line on standard error; the client
    goes on working."""
    name, shift = ENUM_CODES[(method, enum)]
    with hand(fw) as sim:
        bank = sim.banks[1]
        address = bank.addresses[name]
        registers = bank.input if address in bank.input else bank.holding
        for code in outside:
            registers[address] = code << shift
            with pytest.raises(Exception) as e:  # noqa: PT011
                call(sim, method, 1)
            assert type(e.value).__name__ == "AsyncPanic" and not isinstance(e.value, RuntimeError)
            assert str(e.value) == PANIC + text
            assert capfd.readouterr().err == f"ra_duvuvi_zaz: hand operation panicked: {text}\n"
            assert len(call(sim, "get_finger_positions", 1)) == 6


# ------------------------------------------------------------ values refused

PAGE = (ROOT / gen.OUT).read_text(encoding="utf-8")
REFUSAL = re.compile(r'(?:^|<br>)([\w, ]+): `RuntimeError` "([^"]*)" for (.*?) \(`(.*?)`\), before any request'
                     r"(?=<br>|$)")
HELD = re.compile(r'(?:^|<br>)([\w, ]+): `RuntimeError` "([^"]*)" when the hand holds (.*?)(?=<br>|$)')


def row_claims(pattern):
    """(method, firmware type, the groups after the types) of each claim of
    `pattern` in the page's rows."""
    out = []
    for line in PAGE.splitlines():
        method = re.match(r"\| `(\w+)\(", line)
        if method:
            cells = line.split(" | ")
            for m in pattern.finditer(cells[4]):
                out += [(method.group(1), fw, *m.groups()[1:]) for fw in m.group(1).split(", ")]
    return out


def outcome(sim, name, *args):
    try:
        return call(sim, name, *args)
    except BaseException as e:  # noqa: BLE001 - a panic is no Exception
        return e


def refusal_hand(fw):
    """A simulated hand under `fw`; a protobuf hand has no register map, so a
    V1 one stands in (nothing reaches it)."""
    sim_fw = "V1Standard" if fw == "RS485Protobuf" else fw
    return hand(sim_fw), (lambda: orvex.init_config(getattr(orvex.OrvexFirmwareType, fw)))


REFUSALS = row_claims(REFUSAL)


def test_every_refusal_of_the_page_is_read_here():
    stated = {m for m, entries in gen.refusals().items() for _t, _w, example, _c in entries if example is not None}
    assert {m for m, *_ in REFUSALS} == stated


@pytest.mark.parametrize("method, fw, text, what, args",
                         [pytest.param(*c, id=f"{c[0]}-{c[1]}-{c[3]}") for c in REFUSALS])
def test_a_refused_value_fails_as_the_page_says_before_any_request(method, fw, text, what, args):
    made, set_type = refusal_hand(fw)
    with made as sim:
        set_type()
        err = outcome(sim, method, 1, *eval(f"({args},)", {"orvex": orvex}))  # noqa: S307 - the page's own example
        assert type(err) is RuntimeError and str(err) == text
        assert sim.request_log() == []


def boundary(what, args):
    """The example's arguments moved just inside what the page's words say is
    refused, or None where the words give no such edge."""
    m = re.fullmatch(r"more than (\d+) values", what)
    if m:
        return re.sub(r"\* \d+", f"* {m.group(1)}", args)
    m = re.fullmatch(r"a value above (\d+)", what)
    if m:
        return re.sub(r"\b\d{3,}\b", m.group(1), args)
    m = re.fullmatch(r"an id below (\d+) or above (\d+)", what)
    if m:
        return m.group(1)
    return None


@pytest.mark.parametrize("method, fw, text, what, args",
                         [pytest.param(*c, id=f"{c[0]}-{c[1]}-{c[3]}") for c in REFUSALS if boundary(c[3], c[4])])
def test_the_value_just_inside_what_the_page_refuses_goes_to_the_hand(method, fw, text, what, args):
    made, set_type = refusal_hand(fw)
    with made as sim:
        set_type()
        assert call(sim, method, 1, *eval(f"({boundary(what, args)},)", {"orvex": orvex})) == ()  # noqa: S307
        assert sim.request_log() != []


def test_slave_ids_the_page_refuses():
    (what,) = {w for m, _fw, _t, w, _a in REFUSALS if m == "set_slave_id"}
    lo, hi = map(int, re.fullmatch(r"an id below (\d+) or above (\d+)", what).groups())
    guide = " ".join((ROOT / "docs" / "GUIDE.md").read_text(encoding="utf-8").split())
    assert {(int(a), int(b)) for a, b in re.findall(r"a slave id outside (\d+) to (\d+)", guide)} == {(lo, hi)}
    with hand("V2Standard") as sim:
        for new_id in range(256):
            err = outcome(sim, "set_slave_id", 1, new_id)
            if lo <= new_id <= hi:
                assert err == (), new_id
            else:
                assert str(err) == f"Error setting serialport device id: invalid slave id: {new_id}"


# Where a claim of a value the hand holds is made true on the simulated hand:
# the bank, changed. The simulated fingers stand at 100 to 600 already.
def _enable_register_of_2(bank):
    bank.holding[int(orvex.RegisterAddressV1.SetTouchEnabledPinky)] = 2


HELD_SETUPS = {"get_motor_status": lambda bank: None, "get_touch_sensor_enabled": _enable_register_of_2}
HELD_CLAIMS = row_claims(HELD)


def test_the_page_states_every_value_the_hand_may_hold_that_is_refused():
    assert sorted({m for m, *_ in HELD_CLAIMS}) == sorted(HELD_SETUPS)


@pytest.mark.parametrize("method, fw, text, what", [pytest.param(*c, id=f"{c[0]}-{c[1]}") for c in HELD_CLAIMS])
def test_a_value_the_hand_holds_is_refused_as_the_page_says(method, fw, text, what):
    with hand(fw) as sim:
        HELD_SETUPS[method](sim.banks[1])
        err = outcome(sim, method, 1)
        assert type(err) is RuntimeError and str(err) == text
        assert len(call(sim, "get_finger_positions", 1)) == 6


def test_motor_status_refuses_what_the_page_says_and_nothing_else():
    (what,) = {w for m, _fw, _t, w in HELD_CLAIMS if m == "get_motor_status"}
    assert what.endswith("(a position above 255, a speed or a current above 127 or below -128)")
    with hand("V2Standard") as sim:
        bank = sim.banks[1]
        for base, good, bad in ((2000, (0, 255), (256, 65535)), (2006, (127, -128), (128, -129)),
                                (2012, (127, -128), (128, -129))):
            bank.set_input(2000, [0] * 24)
            for v in good:
                bank.set_input(base + 2, [v])
                assert isinstance(call(sim, "get_motor_status", 1), orvex.MotorStatusData)
            for v in bad:
                bank.set_input(base + 2, [v])
                assert "of Index does not fit in one" in str(outcome(sim, "get_motor_status", 1))


# ------------------------------------------------------------ touch masks and action rows

def glossary(name):
    return re.search(rf"^\| `{name}` \| (.*) \|$", PAGE, re.M).group(1)


def result(name):
    return re.search(rf"^\| `{name}` \| (.*) \|$", PAGE.split("## Results")[1], re.M).group(1)


TOUCH_FINGERS = ["thumb", "index", "middle", "ring", "pinky"]


def bit_order(text):
    """finger -> bit, as the words "bit N the F's" say."""
    order = {f: int(b) for b, f in re.findall(r"bit (\d) the (\w+)'s", text)}
    assert sorted(order) == sorted(TOUCH_FINGERS) and sorted(order.values()) == list(range(5))
    return order


def test_the_touch_masks_bit_order_is_the_pages():
    setup, read = bit_order(glossary("bits")), bit_order(result("get_touch_sensor_enabled"))
    assert "bits 5 to 7 are not read" in glossary("bits")
    enable = {f: int(getattr(orvex.RegisterAddressV1, f"SetTouchEnabled{f.capitalize()}")) for f in TOUCH_FINGERS}
    with hand("V1Touch") as sim:
        bank = sim.banks[1]
        for bits in range(256):
            assert call(sim, "touch_sensor_setup", 1, bits) == ()
            on = {f: (bits >> setup[f]) & 1 for f in TOUCH_FINGERS}
            assert {f: bank.holding[enable[f]] for f in TOUCH_FINGERS} == on, bits
            assert call(sim, "get_touch_sensor_enabled", 1) == sum(on[f] << read[f] for f in TOUCH_FINGERS)
        example = re.search(r"After `touch_sensor_setup\(slave_id, (0b[01]+)\)` \(the (\w+) and the (\w+)\) it gives "
                            r"(\d+) \((0b[01]+)\); with all five on, (\d+)", result("get_touch_sensor_enabled"))
        bits, first, second, gives, gives_bin, all_five = example.groups()
        assert {f for f in TOUCH_FINGERS if (int(bits, 2) >> setup[f]) & 1} == {first, second}
        call(sim, "touch_sensor_setup", 1, int(bits, 2))
        assert call(sim, "get_touch_sensor_enabled", 1) == int(gives) == int(gives_bin, 2)
        call(sim, "touch_sensor_setup", 1, 31)
        assert call(sim, "get_touch_sensor_enabled", 1) == int(all_five)


ITEM_FIELDS = ["index", "duration", "positions", "speeds", "strengths"]


def test_an_action_row_is_the_layout_the_page_gives():
    words = glossary("sequences")
    said = re.search(r"the step's index, its duration, six positions, six speeds and six strengths, each six thumb "
                     r"first \(the fields of `orvex.ActionSequenceItem`, in its order\)", words)
    assert said and [f for f in vars(orvex.ActionSequenceItem) if f in ITEM_FIELDS] == ITEM_FIELDS
    assert "65535 for -1" in words and "at most 65535" in words
    row = [0x0203, 250] + [10, 11, 12, 13, 14, 15] + [65535, 1, 2, 3, 4, 0x8000] + [65534, 21, 22, 23, 24, 25]
    with hand("V2Standard") as sim:
        assert call(sim, "transfer_action_sequence", 1, orvex.ActionSequenceId.CustomGesture1, [row]) == ()
        (item,) = call(sim, "get_action_sequence", 1, orvex.ActionSequenceId.CustomGesture1).data
        assert (item.index, item.duration) == (0x03, 250)  # the first register's low byte
        assert list(item.positions) == row[2:8]
        assert list(item.speeds) == [-1, 1, 2, 3, 4, -32768]
        assert list(item.strengths) == [-2, 21, 22, 23, 24, 25]
        assert "as many as the low byte of the hand's row count says, so at most 255" in result("get_action_sequence")
        rows = [[k] + [0] * 19 for k in range(300)]
        call(sim, "transfer_action_sequence", 1, orvex.ActionSequenceId.CustomGesture2, rows)
        got = call(sim, "get_action_sequence", 1, orvex.ActionSequenceId.CustomGesture2).data
        assert [i.index for i in got] == list(range(300 & 0xFF))


# ------------------------------------------------------------ the touch records' layouts (docs/REFERENCE.md)

REFERENCE = (ROOT / "docs" / "REFERENCE.md").read_text(encoding="utf-8")


def described(anchor):
    """The paragraph under a record's heading in docs/REFERENCE.md, on one line."""
    block = REFERENCE.split(f'<a id="{anchor}"></a>')[1].split("\n\n")[1]
    return " ".join(block.split())


STATUS_FIELDS = [f for f in vars(orvex.TouchSensorStatus) if not f.startswith(("_", "is_", "desc"))]


def camel(field):
    return "".join(p.capitalize() for p in field.split("_"))


def test_touch_status_fields_come_from_the_registers_the_reference_names():
    text = described("orvex-touchsensorstatus")
    count, start = map(int, re.search(r"read at once from the (\d+) input registers at (\d+)", text).groups())
    lacking = re.findall(r"`(\w+)`", re.search(r"the thumb and the pinky have no (.*?), which read 0", text).group(1))
    listed, listed_at = re.search(r"though the map lists a `(\w+)` at (\d+)", text).groups()
    assert "a 32-bit proximity from that register and the next, high word first" in text
    v1 = {n: int(getattr(orvex.RegisterAddressV1, n)) for n in dir(orvex.RegisterAddressV1) if n.startswith("Get")}
    assert v1[listed] == int(listed_at)
    regs = [(0x1357 * (k + 1)) & 0xFFFF for k in range(count)]
    with hand("V1Touch") as sim:
        sim.banks[1].set_input(start, regs)
        got = call(sim, "get_touch_sensor_status", 1)
        assert wire(sim) == [(4, start, count)]
    assert len(got) == len(TOUCH_FINGERS)
    for finger, status in zip(TOUCH_FINGERS, got):
        for field in STATUS_FIELDS:
            member = f"Get{finger.capitalize()}{camel(field)}"
            if member not in v1:
                assert getattr(status, field) == 0, (finger, field)
                assert finger in ("thumb", "pinky") and field in lacking
                continue
            at = v1[member] - start
            want = regs[at] << 16 | regs[at + 1] if "proximity" in field else regs[at]
            assert getattr(status, field) == want, (finger, field)
    for finger in ("thumb", "pinky"):
        assert [f for f in STATUS_FIELDS if f"Get{finger.capitalize()}{camel(f)}" not in v1] == lacking
    assert got[4].mutual_proximity == 0 and regs[v1[listed] - start] != 0


def test_touch_raw_values_come_from_where_the_reference_says():
    text = described("orvex-touchrawdata")
    count, start = map(int, re.search(r"read at once from the (\d+) input registers at (\d+)", text).groups())
    per = [int(n) for n in re.search(r"(\d+) values of the thumb, (\d+) of the index, (\d+) of the middle, (\d+) of "
                                     r"the ring and (\d+) of the pinky", text).groups()]
    starts = [int(n) for n in re.search(r"the thumb's values start at (\d+), the index's at (\d+), the middle's at "
                                        r"(\d+), the ring's at (\d+) and the pinky's at (\d+)", text).groups()]
    for member, at in re.findall(r"`(GetTouchRawData\w+)` \((\d+)\)", text):
        assert int(getattr(orvex.RegisterAddressV1, member)) == int(at)
        assert int(at) not in starts
    assert "each of 24 bits in two registers, low word first" in text
    assert sum(per) * 2 == count and starts == [start + 2 * sum(per[:k]) for k in range(5)]
    regs = [(0x2468 * (k + 1)) & 0xFFFF for k in range(count)]
    with hand("V1Touch") as sim:
        sim.banks[1].set_input(start, regs)
        raw = call(sim, "get_touch_sensor_raw_data", 1)
        assert wire(sim) == [(4, start, count)]
    for finger, n, at in zip(TOUCH_FINGERS, per, starts):
        k0 = at - start
        assert list(getattr(raw, finger)) == [(regs[k0 + 2 * k + 1] & 0xFF) << 16 | regs[k0 + 2 * k]
                                              for k in range(n)], finger


def test_the_guides_touch_masks_are_the_modules():
    """The guide's units list says the same of the masks, with an example of its own."""
    guide = " ".join((ROOT / "docs" / "GUIDE.md").read_text(encoding="utf-8").split())
    said = re.search(r"`touch_sensor_setup`, `touch_sensor_reset` and `touch_sensor_calibrate` take have bit 0 the "
                     r"thumb's to bit 4 the pinky's, and `get_touch_sensor_enabled` gives its mask in the reverse "
                     r"order, bit 4 the thumb's to bit 0 the pinky's: after `touch_sensor_setup\(1, (0b[01]+)\)` "
                     r"\(the thumb and the middle\) it returns (\d+) \((0b[01]+)\)", guide)
    bits, gives, gives_bin = said.groups()
    with hand("V1Touch") as sim:
        call(sim, "touch_sensor_setup", 1, int(bits, 2))
        assert call(sim, "get_touch_sensor_enabled", 1) == int(gives) == int(gives_bin, 2)
        enable = int(orvex.RegisterAddressV1.SetTouchEnabledThumb)
        assert [sim.banks[1].holding[enable + k] for k in range(5)] == [1, 0, 1, 0, 0]  # the thumb and the middle
        for name, first in (("touch_sensor_reset", orvex.RegisterAddressV1.SetThumbReset),
                            ("touch_sensor_calibrate", orvex.RegisterAddressV1.SetThumbCalibration)):
            skip = len(sim.request_log())
            call(sim, name, 1, int(bits, 2))
            assert wire(sim, skip) == [(6, int(first), [1]), (6, int(first) + 2, [1])]  # the thumb's, the middle's
