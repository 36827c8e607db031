"""Every function, method and constructor of the module takes by keyword
exactly the names its text signature shows, in its order, those with a default
optional: the binder's parameter list is written apart from the signature.
Each call here ends in the binder, refused before any work: an unknown keyword
closes every one that could otherwise bind."""
import inspect
import os
import tty

import pytest

import ra_duvuvi_zaz as rdz
from ra_duvuvi_zaz import ble, orvex, pasko, wendle

MODULES = [rdz, ble, wendle, pasko, orvex]
UNKNOWN = "no_such_parameter"
ARG = object()  # never converted: every call fails while binding


def first(enum):
    return next(v for v in vars(enum).values() if isinstance(v, enum))


# One instance of each class with public methods; `port` is a terminal's path.
MAKERS = {
    "MessageParser": lambda port: rdz.MessageParser("d", first(rdz.MsgType)),
    "PyTcpClient": lambda port: rdz.PyTcpClient("127.0.0.1", 9),
    "PySerialStream": lambda port: rdz.PySerialStream(port, 115200),
    "LowPassFilter": lambda port: rdz.LowPassFilter(250.0, 30.0),
    "HighPassFilter": lambda port: rdz.HighPassFilter(250.0, 1.0),
    "BandPassFilter": lambda port: rdz.BandPassFilter(250.0, 1.0, 30.0),
    "BandStopFilter": lambda port: rdz.BandStopFilter(250.0, 49.0, 51.0),
    "WendleClient": lambda port: wendle.WendleClient("127.0.0.1", 9),
    "PyPaskoDevice": lambda port: pasko.PyPaskoDevice(port, 115200),
    "PyModbusClient": lambda port: orvex.PyModbusClient(port, 115200, 1),
    "DeviceInfo": lambda port: orvex.DeviceInfo(first(orvex.SkuType), "sn", "fw"),
    "MotorStatusData": lambda port: orvex.MotorStatusData([], [], [], []),
    "TouchSensorStatus": lambda port: orvex.TouchSensorStatus(*range(13)),
    "TouchRawData": lambda port: orvex.TouchRawData([], [], [], [], []),
    "ActionSequenceItem": lambda port: orvex.ActionSequenceItem(0, 0, [], [], []),
}


def public_methods(cls):
    return [n for n, v in vars(cls).items() if not n.startswith("_") and type(v).__name__ == "method_descriptor"]


def callables():
    """(name, (owner, method)) of every function, constructor and method: a
    function or a class with `method` None, or a class and its method's name,
    reached through an instance made by MAKERS."""
    out = []
    for mod in MODULES:
        for name in mod.__all__:
            obj = getattr(mod, name)
            qual = f"{mod.__name__}.{name}"
            if isinstance(obj, type):
                if obj.__text_signature__ is not None:
                    out.append((qual, (obj, None)))
                out += [(f"{qual}.{m}", (obj, m)) for m in public_methods(obj)]
            elif callable(obj):
                out.append((qual, (obj, None)))
    return out


CALLABLES = callables()


@pytest.fixture(scope="module")
def made():
    master, slave = os.openpty()
    tty.setraw(slave)
    try:
        yield {name: make(os.ttyname(slave)) for name, make in MAKERS.items()}
    finally:
        os.close(slave)
        os.close(master)


def refusal(call, *args, **kwargs):
    with pytest.raises(TypeError) as e:
        call(*args, **kwargs)
    return str(e.value)


def test_every_class_with_methods_has_an_instance_here():
    assert {owner.__name__ for _q, (owner, method) in CALLABLES if method is not None} <= set(MAKERS)


@pytest.mark.parametrize("where", [w for _q, w in CALLABLES], ids=[q for q, _w in CALLABLES])
def test_the_binder_takes_the_signatures_names(where, made):
    owner, method = where
    call = owner if method is None else getattr(made[owner.__name__], method)
    params = list(inspect.signature(call).parameters.values())
    names = [p.name for p in params]
    required = sum(p.default is inspect.Parameter.empty for p in params)
    assert all(p.default is inspect.Parameter.empty for p in params[:required]), names
    if not names:
        refusal(call, ARG)
        refusal(call, **{UNKNOWN: ARG})
        return
    counts = str(len(names)) if required == len(names) else f"from {required} to {len(names)}"
    too_many = refusal(call, *[ARG] * (len(names) + 1))
    assert f" takes {counts} positional arguments but {len(names) + 1} were given" in too_many
    every_name = refusal(call, **dict.fromkeys(names, ARG), **{UNKNOWN: ARG})
    assert every_name.endswith(f" got an unexpected keyword argument '{UNKNOWN}'")
    for i, name in enumerate(names):  # the name at position i is the binder's i-th
        twice = refusal(call, *[ARG] * (i + 1), **{name: ARG, UNKNOWN: ARG})
        assert twice.endswith(f" got multiple values for argument '{name}'")
