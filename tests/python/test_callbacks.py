"""The four process-wide callback slots and the call adapters.

The behaviour runs on the probe's own copy of the slots (the probe carries its
own runtime); the module's setters are checked for their Python surface."""
import asyncio
import gc
import logging
import struct
import sys
import weakref

import pytest

SETTERS = ["set_msg_resp_callback", "set_eeg_data_callback", "set_imu_data_callback",
           "set_imp_data_callback"]


def run(make, timeout=180):
    """Runs `make()` (a coroutine function, or a call returning a future) on a fresh loop."""
    async def main():
        return await asyncio.wait_for(make(), timeout)
    return asyncio.run(main())


@pytest.fixture
def slots(probe):
    """The probe with the message-response and impedance slots reset."""
    probe.set_msg_resp_callback(None)
    probe.clear_imp_data_callback()
    yield probe
    probe.set_msg_resp_callback(None)
    probe.clear_imp_data_callback()


@pytest.mark.parametrize("name", SETTERS)
def test_module_setters_bind_func(name):
    import ra_duvuvi_zaz
    setter = getattr(ra_duvuvi_zaz, name)
    assert setter.__text_signature__ == "(func)"
    assert setter(print) is None
    assert setter(func=42) is None  # any object, callable or not
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing 1 required positional argument: 'func'$"):
        setter()
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes 1 positional arguments but 2 were given$"):
        setter(1, 2)
    setter(None)


def test_message_callback_receives_every_message(slots):
    got = []
    slots.set_msg_resp_callback(lambda *a: got.append(a))
    run(lambda: slots.drive_msg_resp(500, 4, "dev-1", '{"a":1}'))
    assert got == [("dev-1", '{"a":1}')] * 500
    assert all(type(x) is str for pair in got for x in pair)


@pytest.mark.parametrize("stored", ["nothing", "raises", "none", "not callable"])
def test_failing_or_missing_callback_is_silent(slots, capfd, caplog, stored):
    # The message slot cannot be emptied once set: "nothing" is checked on the
    # impedance slot, which can.
    calls = []

    def raising(*a):
        calls.append(a)
        raise ValueError("from the callback")

    stored_obj = {"raises": raising, "none": None, "not callable": 17}.get(stored)
    if stored != "nothing":
        slots.set_msg_resp_callback(stored_obj)
        slots.set_imp_data_callback(stored_obj)
    caplog.set_level(logging.DEBUG)
    run(lambda: slots.drive_msg_resp(200, 2, "d", "m"))
    called = run(lambda: slots.drive_impedance(1, [1.0]))
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    assert [r for r in caplog.records if r.name != "asyncio"] == []
    assert called is (stored != "nothing")
    assert len(calls) == (201 if stored == "raises" else 0)
    assert slots.slots_held()[:2] == (True, stored != "nothing")  # None counts as set


def test_eeg_and_imu_slots_are_never_called(slots):
    called = []
    slots.set_eeg_data_callback(lambda *a: called.append(a))
    slots.set_imu_data_callback(lambda *a: called.append(a))
    slots.set_msg_resp_callback(lambda *a: None)
    slots.set_imp_data_callback(lambda *a: None)
    run(lambda: slots.drive_msg_resp(50, 2, "d", "m"))
    run(lambda: slots.drive_impedance(0, [1.0, 2.0]))
    assert slots.slots_held()[2:] == (True, True)
    assert called == []


def test_replacing_a_callable_releases_it(slots):
    class Callback:
        def __call__(self, *a):
            pass

    first = Callback()
    ref = weakref.ref(first)
    slots.set_msg_resp_callback(first)
    run(lambda: slots.drive_msg_resp(10, 2, "d", "m"))
    del first
    gc.collect()
    assert ref() is not None  # the slot keeps it alive
    slots.set_msg_resp_callback(Callback())
    gc.collect()
    assert ref() is None


def test_impedance_callback_and_clear(slots):
    got = []
    values = [0.1, 12345.678, 2.5e6, -3.0, 1e-8]
    slots.set_imp_data_callback(lambda *a: got.append(a))
    assert run(lambda: slots.drive_impedance(3, values)) is True
    widened = [struct.unpack("f", struct.pack("f", v))[0] for v in values]
    assert got == [(3, widened)]
    assert type(got[0][1]) is list
    slots.clear_imp_data_callback()
    assert slots.slots_held()[1] is False
    assert run(lambda: slots.drive_impedance(3, values)) is False
    assert len(got) == 1
    slots.set_imp_data_callback(lambda *a: got.append(a))
    assert run(lambda: slots.drive_impedance(4, [])) is True
    assert got[-1] == (4, [])


def test_callable_may_set_its_own_slot(slots):
    seen = []

    def second(*a):
        seen.append("second")
        slots.set_msg_resp_callback(first)

    def first(*a):
        seen.append("first")
        slots.set_msg_resp_callback(second)  # replaces itself while running

    slots.set_msg_resp_callback(first)
    run(lambda: slots.drive_msg_resp(1_000, 4, "d", "m"), timeout=120)
    assert len(seen) == 1_000
    assert set(seen) == {"first", "second"}


def test_setters_racing_worker_calls(slots, capfd):
    counts = {"a": 0, "b": 0}

    def a(*args):
        counts["a"] += 1

    def b(*args):
        counts["b"] += 1

    async def main():
        # Set before the workers start: a call that finds None counts nowhere.
        slots.set_msg_resp_callback(b)
        fut = slots.drive_msg_resp(10_000, 8, "d", "m")
        n = 0
        while not fut.done():
            slots.set_msg_resp_callback(a if n % 2 else b)
            slots.set_imp_data_callback(a if n % 3 else None)
            n += 1
            if n % 50 == 0:
                await asyncio.sleep(0)
        await fut
        return n

    # This thread never waits, so a worker gets the interpreter lock when the
    # switch interval forces it out: at the default 5 ms, each callback could
    # cost one interval on a busy machine (up to a minute for the run). A short
    # interval keeps the same race, with more switches in it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        assert run(main, timeout=120) > 0
    finally:
        sys.setswitchinterval(interval)
    assert counts["a"] + counts["b"] == 10_000
    assert capfd.readouterr() == ("", "")


def test_adapters(probe):
    got = []

    def record(*a, **k):
        got.append((a, k))
        return "result"

    assert probe.call_str_int(record, "id-1", 255) == "result"
    assert probe.call_int_list(record, 7, [1.5, 0.1]) == "result"
    assert probe.call_str_scan_result(record, "adapter", "AA:BB", "Cap", -60) == "result"
    assert got[0] == (("id-1", 255), {})
    assert got[1] == ((7, [1.5, struct.unpack("f", struct.pack("f", 0.1))[0]]), {})
    (text, scan), kwargs = got[2]
    assert text == "adapter" and kwargs == {}
    assert type(scan).__name__ == "ScanResult"
    assert (scan.id, scan.name, scan.rssi) == ("AA:BB", "Cap", -60)

    def boom(*a):
        raise KeyError("k")

    # The exception of the call is handed back to the caller.
    with pytest.raises(KeyError):
        probe.call_str_int(boom, "x", 1)
    with pytest.raises(KeyError):
        probe.call_str_scan_result(boom, "x", "i", "n", 0)
