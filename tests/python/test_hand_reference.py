"""docs/HAND_METHODS.md is what scripts/gen_hand_reference.py writes from the
hand client's method table, and that table is the module's: every method the
built client has, under its name and with its parameter names; what the page
says of a hand's unknown codes holds against the simulated hand."""
import inspect
import pathlib
import re
import sys

import pytest

from hand_fixtures import PANIC, call, hand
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
