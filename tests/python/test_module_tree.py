import importlib
import inspect
import pathlib
import re
import subprocess
import sys
import weakref

import pytest

import ra_duvuvi_zaz as rdz
from catalogue_table import CHILDREN, CLASSES, FUNCTIONS, TOP


def module(name):
    return rdz if name == TOP else getattr(rdz, name)


def expected_all(mod):
    classes = [c for c, m, _ in CLASSES if m == mod]
    funcs = [f.split("(")[0] for f in FUNCTIONS[mod]]
    return classes + funcs + (CHILDREN if mod == TOP else [])


@pytest.mark.parametrize("mod", [TOP, "ble", "wendle", "pasko", "orvex"])
def test_all_lists_names_in_registration_order(mod):
    assert module(mod).__all__ == expected_all(mod)
    for name in module(mod).__all__:
        assert hasattr(module(mod), name)


def test_top_module_has_27_names_and_children_are_plain_attributes():
    assert len(rdz.__all__) == 27
    for child in CHILDREN:
        m = getattr(rdz, child)
        assert m.__name__ == child
        assert f"ra_duvuvi_zaz.{child}" not in sys.modules
        with pytest.raises(ModuleNotFoundError):
            importlib.import_module(f"ra_duvuvi_zaz.{child}")
    from ra_duvuvi_zaz import ble  # importing the name from the top module works
    assert ble is rdz.ble
    assert not hasattr(rdz.armband, "__all__")


@pytest.mark.parametrize("mod", FUNCTIONS)
def test_functions_carry_text_signature_and_no_docstring(mod):
    for sig in FUNCTIONS[mod]:
        name, params = sig.split("(", 1)
        fn = getattr(module(mod), name)
        assert fn.__module__ == (mod if mod != TOP else "ra_duvuvi_zaz")
        assert fn.__text_signature__ == "(" + params
        assert fn.__doc__ is None


@pytest.mark.parametrize("name,mod,ctor", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_catalogue(name, mod, ctor):
    if mod is None:
        assert all(not hasattr(module(m), name) for m in [TOP] + CHILDREN)
        return
    cls = getattr(module(mod), name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    if ctor is None:
        assert cls.__doc__ is None
        assert cls.__text_signature__ is None
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()
    else:
        assert cls.__doc__ == ""
        assert cls.__text_signature__ == ctor
        params = list(inspect.signature(cls).parameters)
        assert params == [p.strip() for p in ctor[1:-1].split(",")]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_and_no_weakref():
    member = rdz.MsgType.Orvex
    assert not hasattr(member, "__dict__")
    with pytest.raises(AttributeError):
        member.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(member)


def test_second_initialisation_is_refused_and_first_module_stays_usable():
    code = """
import sys, importlib
import ra_duvuvi_zaz as first
del sys.modules['ra_duvuvi_zaz']
try:
    import ra_duvuvi_zaz
except ImportError as e:
    print('refused:', e)
print(first.MsgType.__name__, len(first.__all__))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert ("refused: ra_duvuvi_zaz is built for CPython 3.8 or older and may be initialized only once per "
            "interpreter process") in out.stdout
    assert out.stdout.strip().endswith("MsgType 27")


def test_a_parser_and_no_message_builder_and_no_stream_handed_out():
    """As README and the reference say: the module decodes frames
    (`MessageParser`) and offers no message builder; `MessageStream` and
    `PyTcpStream` are classes no call returns."""
    names = []
    for mod in [TOP, "ble", "wendle", "pasko", "orvex"]:
        for name in module(mod).__all__:
            names.append(name)
            obj = getattr(module(mod), name)
            if isinstance(obj, type):
                names += [m for m in vars(obj) if not m.startswith("_")]
    assert "MessageParser" in names and "receive_data" in names
    assert not [n for n in names if re.search("build|encode|frame|serialize", n, re.I)]
    reference = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "REFERENCE.md").read_text()
    results = re.findall(r"(?:returns|resolves to) ([^.]*)", reference)
    assert results and not [r for r in results if "MessageStream" in r or "PyTcpStream" in r]
