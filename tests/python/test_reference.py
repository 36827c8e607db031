"""docs/REFERENCE.md is what scripts/gen_reference.py writes, and what the
generator read from the sources is the built module: every public name, every
parameter list, every field and every enum member. The hand client's methods
are test_hand_reference.py's."""
import functools
import inspect
import math
import pathlib
import sys

import pytest

import ra_duvuvi_zaz as rdz
from ra_duvuvi_zaz import ble, orvex, pasko, wendle

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import gen_reference as gen  # noqa: E402

sys.path.pop(0)

MODULES = gen.modules()


def built(module):
    return rdz if module.name == gen.TOP else getattr(rdz, module.name)


def params(obj, method=False):
    names = list(inspect.signature(obj).parameters)
    return names[1:] if method else names


def members(cls, kind):
    """The class's own attributes of one kind, in the order the class holds them."""
    return [n for n, v in vars(cls).items() if not n.startswith("_") and type(v).__name__ == kind]


def check_class(cls, declared):
    if declared.ctor is None:
        assert cls.__text_signature__ is None, declared.qualname
    else:
        assert params(cls) == declared.ctor.params, declared.qualname
    assert members(cls, "getset_descriptor") == [f for f, _ in declared.fields], declared.qualname
    if not declared.hand_methods:
        methods = [m for m in declared.methods if not m.name.startswith("_")]
        assert members(cls, "method_descriptor") == [m.name for m in methods], declared.qualname
        for m in methods:
            assert params(getattr(cls, m.name), method=True) == m.params, m.qualname
    assert all(hasattr(cls, m.name) for m in declared.methods)


@pytest.mark.parametrize("module", MODULES, ids=[m.name for m in MODULES])
def test_the_reference_declares_what_the_module_holds(module):
    mod = built(module)
    children = [m.name for m in MODULES if m.name != gen.TOP] if module.name == gen.TOP else []
    declared = [c.name for c in module.classes if c.in_module] + [e.name for e in module.enums]
    declared += [f.name for f in module.functions]
    assert sorted(n for n in dir(mod) if not n.startswith("_") and n not in children) == sorted(declared)
    for f in module.functions:
        assert params(getattr(mod, f.name)) == f.params, f.qualname
    for c in module.classes:
        if c.in_module:
            check_class(getattr(mod, c.name), c)
    for e in module.enums:
        cls = getattr(mod, e.name)
        assert [(n, int(v)) for n, v in vars(cls).items() if isinstance(v, cls)] == [tuple(m) for m in e.members]
        assert cls.__text_signature__ == ("(value)" if e.constructor else None)
        assert hasattr(getattr(cls, e.members[0][0]), "int_value") == e.constructor


def test_the_records_of_no_module_are_the_callbacks_records(probe):
    records = {"ScanResult": probe.make_scan_result("AA:BB:CC:DD:EE:FF", "cap", -70, True, 80),
               "BLEDeviceInfo": probe.make_device_info("maker", "model", "SN1", "hw", "fw")}
    homeless = [c for m in MODULES for c in m.classes if not c.in_module]
    assert sorted(c.name for c in homeless) == sorted(records)
    for c in homeless:
        check_class(type(records[c.name]), c)


ROWS = [r for r in gen.errors() if r["example"]]


@functools.lru_cache(maxsize=None)
def sources():
    return "".join(p.read_text(encoding="utf-8") for p in sorted((ROOT / "src").rglob("*.[ch]pp")))


@pytest.mark.parametrize("row", ROWS, ids=[r["example"] for r in ROWS])
def test_each_check_at_the_call_raises_what_the_reference_says(row):
    names = {"rdz": rdz, "ble": ble, "wendle": wendle, "pasko": pasko, "orvex": orvex, "math": math}
    with pytest.raises(BaseException) as caught:
        eval(row["example"], names)
    assert (type(caught.value).__name__, str(caught.value)) == (row["error"], gen.shown(row["text"]))
    assert all(part in sources() for part in gen.fixed_parts(row["text"])), row["text"]


@pytest.mark.parametrize("call", ["rdz.LowPassFilter(250, BIG)", "rdz.BandStopFilter(BIG, 1, 2)",
                                  "rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY, -BIG)",
                                  "wendle.calculate_fft_data([1.0], BIG)",
                                  "rdz.LowPassFilter(250, 10).filter([1, BIG])"])
def test_an_int_no_double_holds_raises_what_the_reference_says(call):
    names = {"rdz": rdz, "wendle": wendle, "BIG": 2**1024}
    with pytest.raises(OverflowError) as caught:
        eval(call, names)
    assert str(caught.value) == gen.FLOAT_OVERFLOW


def test_the_committed_reference_is_the_generators_output():
    committed = (ROOT / gen.OUT).read_text(encoding="utf-8")
    assert committed == gen.render(MODULES), "docs/REFERENCE.md is stale: run scripts/gen_reference.py"
