"""Butterworth filters, mains-noise removal and downsampling, checked against
scipy.signal and numpy as independent references."""
import functools
import math
import operator
import struct

import numpy as np
import pytest
from scipy import signal as sps

import ra_duvuvi_zaz as rdz
from subproc import run_python

CORNER_TEXT = "ERROR: Lower half-power frequency is smaller than higher half-power frequency"


UNORDERED_TEXT = "Downsampling: a NaN sample cannot be ordered against the others"


def raises_panic(fn, text):
    """The binding layer's panic: a BaseException named PanicException, with `text`."""
    with pytest.raises(BaseException) as info:
        fn()
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == text


def bits(values):
    return [struct.pack("<d", v) for v in values]


# ---------------------------------------------------------------- designs

DESIGNS = [
    ("lowpass", 250, (10,)),
    ("lowpass", 1000, (45.5,)),
    ("lowpass", 500, (200,)),
    ("highpass", 250, (10,)),
    ("highpass", 500, (1.5,)),
    ("highpass", 2000, (300,)),
    ("bandpass", 250, (2, 45)),
    ("bandpass", 1000, (8, 13)),
    ("bandpass", 250, (30, 32)),
    ("bandstop", 250, (49, 51)),
    ("bandstop", 500, (59, 61)),
    ("bandstop", 1000, (1, 200)),
]


def make(kind, fs, f):
    cls = {"lowpass": rdz.LowPassFilter, "highpass": rdz.HighPassFilter,
           "bandpass": rdz.BandPassFilter, "bandstop": rdz.BandStopFilter}[kind]
    return cls(fs, *f)


def transfer(kind, flt):
    """The filter's (b, a) polynomials as scipy writes them."""
    a = flt.a
    if kind == "lowpass":
        return [a, 2 * a, a], [1.0, -flt.d1, -flt.d2]
    if kind == "highpass":
        return [a, -2 * a, a], [1.0, -flt.d1, -flt.d2]
    den = [1.0, -flt.d1, -flt.d2, -flt.d3, -flt.d4]
    if kind == "bandpass":
        return [a, 0.0, -2 * a, 0.0, a], den
    return [a, -a * flt.r, a * flt.s, -a * flt.r, a], den


@pytest.mark.parametrize("kind,fs,f", DESIGNS)
def test_design_and_output_match_scipy(kind, fs, f):
    flt = make(kind, fs, f)
    b, a = transfer(kind, flt)
    ref_b, ref_a = sps.butter(2, f[0] if len(f) == 1 else list(f), btype=kind, fs=fs)
    np.testing.assert_allclose(b, ref_b, rtol=0, atol=1e-12)
    np.testing.assert_allclose(a, ref_a, rtol=0, atol=1e-12)

    data = np.random.default_rng(fs + int(f[0] * 10)).standard_normal(5000).tolist()
    out = flt.filter(data)
    assert isinstance(out, list) and len(out) == len(data)
    ref = sps.lfilter(ref_b, ref_a, data)
    peak = np.max(np.abs(ref))
    np.testing.assert_allclose(out, ref, rtol=0, atol=1e-9 * peak)


def test_reference_values():
    lp = rdz.LowPassFilter(250, 10)
    assert lp.a == pytest.approx(0.0133592000279, abs=1e-12)
    assert lp.d1 == pytest.approx(1.64745998108, abs=1e-11)
    assert lp.d2 == pytest.approx(-0.700896781188, abs=1e-12)
    out = lp.filter([1.0] * 2000)
    assert out[:3] == pytest.approx([0.0133592000279, 0.0620863475087, 0.146358152704], abs=1e-12)
    assert out[-1] == pytest.approx(1.0, abs=1e-12)
    hp = rdz.HighPassFilter(250, 10)
    assert hp.a == pytest.approx(0.837089190566, abs=1e-12)
    assert (hp.d1, hp.d2) == (lp.d1, lp.d2)
    assert hp.filter([1.0] * 2000)[-1] == pytest.approx(0.0, abs=1e-12)
    bp = rdz.BandPassFilter(250, 2, 45)
    assert [bp.a, bp.d1, bp.d2, bp.d3, bp.d4] == pytest.approx(
        [0.162973245536, 2.49871277975, -2.27909665806, 1.01021993888, -0.231622567708], abs=1e-11)
    assert bp.filter([1, 0, 0]) == pytest.approx([0.162973245536, 0.407223331378, 0.320155871997], abs=1e-12)
    bs = rdz.BandStopFilter(250, 49, 51)
    assert (bs.r, bs.s) == pytest.approx((1.23645846433, 2.38220738351), abs=1e-11)
    assert bs.filter([3.0] * 5000)[-1] == pytest.approx(3.0, abs=1e-9)


# ---------------------------------------------------------------- state

W_FIELDS = {"lowpass": ["w0", "w1", "w2"], "highpass": ["w0", "w1", "w2"],
            "bandpass": ["w0", "w1", "w2", "w3", "w4"], "bandstop": ["w0", "w1", "w2", "w3", "w4"]}
ALL_FIELDS = {"lowpass": ["a", "d1", "d2", "w0", "w1", "w2"],
              "bandpass": ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"]}
ALL_FIELDS["highpass"] = ALL_FIELDS["lowpass"]
ALL_FIELDS["bandstop"] = ALL_FIELDS["bandpass"] + ["r", "s"]

STATE_DESIGNS = [("lowpass", 250, (10,)), ("highpass", 250, (10,)),
                 ("bandpass", 250, (2, 45)), ("bandstop", 250, (49, 51))]


@pytest.mark.parametrize("kind,fs,f", STATE_DESIGNS)
def test_chunks_equal_one_piece_bit_for_bit(kind, fs, f):
    data = np.random.default_rng(7).standard_normal(1001).tolist()
    whole = make(kind, fs, f)
    ref = whole.filter(data)
    for cuts in ([0], [1], [500], [1000, 1001], [3, 250, 251, 900]):
        flt = make(kind, fs, f)
        out, start = [], 0
        for cut in cuts + [len(data)]:
            out += flt.filter(data[start:cut])
            start = cut
        assert bits(out) == bits(ref), cuts
        assert bits(getattr(flt, w) for w in W_FIELDS[kind]) == bits(getattr(whole, w) for w in W_FIELDS[kind])
    assert whole.w0 == whole.w1


@pytest.mark.parametrize("kind,fs,f", STATE_DESIGNS)
def test_fields_state_and_inputs(kind, fs, f):
    flt = make(kind, fs, f)
    assert all(getattr(flt, w) == 0.0 for w in W_FIELDS[kind])
    assert [n for n in dir(flt) if not n.startswith("_")] == sorted(ALL_FIELDS[kind] + ["filter"])
    with pytest.raises(AttributeError):
        flt.a = 1.0

    src = (1, 2.5)
    out = flt.filter(src)
    assert isinstance(out, list) and all(type(v) is float for v in out) and len(out) == 2
    assert src == (1, 2.5)
    data = [0.25, True, np.float64(3.0), 7]
    before = list(data)
    flt.filter(data)
    assert data == before                      # the argument is never modified
    snapshot = [getattr(flt, w) for w in W_FIELDS[kind]]
    assert flt.filter([]) == []
    assert [getattr(flt, w) for w in W_FIELDS[kind]] == snapshot
    for bad in ("12", [1, "a"], 5, None):
        with pytest.raises(TypeError, match="iter"):
            flt.filter(bad)
    assert [getattr(flt, w) for w in W_FIELDS[kind]] == snapshot  # a failed call changes nothing
    assert make(kind, fs, f).filter(np.array([1.0, 2.0])) == make(kind, fs, f).filter([1.0, 2.0])


@pytest.mark.parametrize("kind,fs,f", STATE_DESIGNS)
def test_mixed_items_equal_plain_floats(kind, fs, f):
    plain = [0.5] * 100 + [1.0, -2.0, 3.0]
    mixed = [0.5] * 100 + [1, np.float64(-2.0), True + 2]
    assert bits(make(kind, fs, f).filter(mixed)) == bits(make(kind, fs, f).filter(plain))
    flt = make(kind, fs, f)
    flt.filter(plain)
    snapshot = [getattr(flt, w) for w in W_FIELDS[kind]]
    with pytest.raises(TypeError, match="iter"):
        flt.filter([0.25] * 50 + ["a"])        # fails after many plain floats
    assert [getattr(flt, w) for w in W_FIELDS[kind]] == snapshot


def test_constructors_keywords_signatures():
    assert bits(rdz.LowPassFilter(fs=250, fl=10).filter([1, 2])) == bits(rdz.LowPassFilter(250, 10).filter([1, 2]))
    assert rdz.HighPassFilter(fu=10, fs=250).a == rdz.HighPassFilter(250, 10).a
    assert rdz.BandStopFilter(250, fl=49, fu=51).s == rdz.BandStopFilter(250, 49, 51).s
    assert rdz.LowPassFilter.__text_signature__ == "(fs, fl)"
    assert rdz.HighPassFilter.__text_signature__ == "(fs, fu)"
    assert rdz.BandPassFilter.__text_signature__ == "(fs, fl, fu)"
    assert rdz.BandStopFilter.__text_signature__ == "(fs, fl, fu)"
    assert rdz.BandStopFilter.filter.__text_signature__ == "($self, iter)"
    with pytest.raises(TypeError, match="fl"):
        rdz.LowPassFilter(250, "x")
    with pytest.raises(TypeError):
        rdz.BandPassFilter(250, 2)


@pytest.mark.parametrize("cls", [rdz.BandPassFilter, rdz.BandStopFilter])
@pytest.mark.parametrize("fl,fu", [(45, 2), (10, 10)])
def test_corners_in_wrong_order_panic(cls, fl, fu):
    raises_panic(lambda: cls(250, fl, fu), CORNER_TEXT)


def test_filter_on_another_class_fails():
    with pytest.raises(TypeError):
        rdz.LowPassFilter.filter(rdz.HighPassFilter(250, 10), [1.0])
    with pytest.raises(TypeError):
        rdz.BandStopFilter.filter(rdz.BandPassFilter(250, 2, 45), [1.0])


NAN, INF = float("nan"), float("inf")
MAX_DOUBLE = 1.7976931348623157e308


def not_finite(params):
    return f"cannot design a filter for {params}: its coefficients are not finite"


@pytest.mark.parametrize("cls, args, text", [
    # Designs whose formulas would give growing or NaN output without a word.
    (rdz.BandPassFilter, (250, 1, 130), "fu must be below fs / 2 = 125 Hz, got 130"),
    (rdz.BandPassFilter, (250, 1, 200), "fu must be below fs / 2 = 125 Hz, got 200"),
    (rdz.LowPassFilter, (250, 200), "fl must be below fs / 2 = 125 Hz, got 200"),
    (rdz.BandPassFilter, (250, 100, 300), "fu must be below fs / 2 = 125 Hz, got 300"),
    (rdz.HighPassFilter, (250, 125), "fu must be below fs / 2 = 125 Hz, got 125"),
    (rdz.BandStopFilter, (250, 125, 130), "fl must be below fs / 2 = 125 Hz, got 125"),
    (rdz.LowPassFilter, (0, 10), "fs must be a finite number above 0, got 0"),
    (rdz.HighPassFilter, (-250, 10), "fs must be a finite number above 0, got -250"),
    (rdz.BandPassFilter, (NAN, 1, 10), "fs must be a finite number above 0, got nan"),
    (rdz.BandStopFilter, (INF, 1, 10), "fs must be a finite number above 0, got inf"),
    (rdz.BandPassFilter, (250, NAN, 10), "fl must be a finite number above 0, got nan"),
    (rdz.BandStopFilter, (250, 0, 10), "fl must be a finite number above 0, got 0"),
    (rdz.LowPassFilter, (250, -5), "fl must be a finite number above 0, got -5"),
    (rdz.HighPassFilter, (250, INF), "fu must be a finite number above 0, got inf"),
    # Inputs within their bounds whose corner times pi overflows near the largest double.
    (rdz.LowPassFilter, (MAX_DOUBLE, math.nextafter(MAX_DOUBLE / 2, 0)),
     not_finite("fs = 1.7976931348623157e+308, fl = 8.988465674311578e+307")),
    (rdz.HighPassFilter, (MAX_DOUBLE, MAX_DOUBLE / 3),
     not_finite("fs = 1.7976931348623157e+308, fu = 5.992310449541053e+307")),
    (rdz.BandPassFilter, (1e308, 4e307, 4.9e307), not_finite("fs = 1e+308, fl = 4e+307, fu = 4.9e+307")),
    (rdz.BandStopFilter, (1e308, 4e307, 4.9e307), not_finite("fs = 1e+308, fl = 4e+307, fu = 4.9e+307")),
    (rdz.LowPassFilter, (1.2e308, 5.8e307), not_finite("fs = 1.2e+308, fl = 5.8e+307")),
    # Half a subnormal rate is written without rounding it (5e-324 / 2 is 0 as a double).
    (rdz.LowPassFilter, (5e-324, 5e-324), "fl must be below fs / 2 = 2.5e-324 Hz, got 5e-324"),
    (rdz.HighPassFilter, (2.5e-323, 1.5e-323), "fu must be below fs / 2 = 1.25e-323 Hz, got 1.5e-323"),
])
def test_a_filter_that_cannot_work_is_refused(cls, args, text):
    with pytest.raises(ValueError) as info:
        cls(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("cls, args", [
    (rdz.LowPassFilter, (250, 124.99)), (rdz.HighPassFilter, (250, 124.99)),
    (rdz.BandPassFilter, (250, 1, 124.99)), (rdz.BandStopFilter, (250, 1, 124.99)),
    # 1e-323 is below 1.25e-323, though the double nearest to 2.5e-323 / 2 is 1e-323.
    (rdz.LowPassFilter, (2.5e-323, 1e-323)),
])
def test_a_corner_just_below_half_the_rate_works(cls, args):
    out = cls(*args).filter([1.0] + [0.0] * 4999)
    assert all(math.isfinite(v) and abs(v) <= 1.0 for v in out) and abs(out[-1]) < 1e-3


def designs_across_the_doubles():
    """Corners just inside fs / 2 and well inside it, at rates from the smallest double to the largest."""
    for fs in (5e-324, 1.5e-323, 1e-300, 1.0, 250.0, 1e300, 1.2e308, MAX_DOUBLE):
        edge = math.nextafter(fs / 2, 0)
        for f in (edge, fs / 3, fs / 10):
            yield rdz.LowPassFilter, (fs, f)
            yield rdz.HighPassFilter, (fs, f)
        for fl, fu in ((fs / 10, fs / 4), (fs / 4, edge), (fs / 3, edge)):
            if fl < fu:  # at subnormal rates they can meet: the corner-order panic, tested above
                yield rdz.BandPassFilter, (fs, fl, fu)
                yield rdz.BandStopFilter, (fs, fl, fu)


@pytest.mark.parametrize("cls, args", list(designs_across_the_doubles()))
def test_a_design_is_refused_or_filters_to_finite_values(cls, args):
    try:
        flt = cls(*args)
    except ValueError as e:
        # The ends of the range of doubles, where the arithmetic under- or overflows, refuse; within it only a
        # corner an ulp below fs / 2 does, whose poles round onto the circle at -1 (test_filter_stability.py).
        fs = args[0]
        grows = str(e).endswith("its output would grow without bound") and math.nextafter(fs / 2, 0) in args[1:]
        assert grows or not 1e-300 <= fs <= 1e300, str(e)
        assert "= 0 Hz" not in str(e)
        return
    assert all(math.isfinite(v) for v in flt.filter([1.0] + [0.0] * 4095))


def test_reentrant_use_during_conversion():
    flt = rdz.LowPassFilter(250, 10)
    seen = []

    class Sneaky:
        def __init__(self, action):
            self.action = action

        def __float__(self):
            self.action()
            return 1.0

    def filter_again():
        flt.filter([1.0])

    def read_attr():
        seen.append(flt.w0)

    with pytest.raises(RuntimeError, match="Already borrowed"):
        flt.filter([Sneaky(filter_again)])
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        flt.filter([Sneaky(read_attr)])
    assert flt.w0 == 0.0 and flt.filter([1.0])[0] == rdz.LowPassFilter(250, 10).a


@pytest.mark.parametrize("call", ["rdz.LowPassFilter(250, 10).filter", "lambda d: rdz.remove_env_noise(d, 0)"])
def test_input_emptied_by_a_collection_while_the_output_is_made(call):
    # Making the output list may run the collector; a finalizer (here a gc
    # callback) that empties the input then must not leave a stale item array.
    # The kept lists empty the free list of list objects, so the output list
    # is a new tracked object; nothing between the threshold and the call
    # allocates one, so the first collection is the one it starts.
    run_fresh(f"""
import gc, sys
data = [1.0] * 200_000
f = {call}
armed = False
def empty(phase, info):
    if armed and phase == 'start':
        data.clear()
gc.callbacks.append(empty)
kept = [[] for _ in range(200)]
gc.set_threshold(1)
armed = True
out = f(data)
gc.callbacks.clear()
gc.set_threshold(700)
# Up to 3.11 making the output list runs the collection, which empties the
# input first: nothing is left to filter. From 3.12 on a collection waits for
# the interpreter's next check, after the call: every value is filtered.
assert len(out) == (0 if sys.version_info < (3, 12) else 200_000), len(out)
print('ok')
""")


# ---------------------------------------------------------------- banks

def run_fresh(code):
    """Runs `code` in a new interpreter: the banks are process-wide."""
    prelude = "import struct, ra_duvuvi_zaz as rdz\nbits = lambda v: [struct.pack('<d', x) for x in v]\n"
    out = run_python(code, prelude=prelude)
    assert out.strip().endswith("ok"), out


def test_remove_env_noise_fresh_process_equals_both_band_stops():
    run_fresh("""
        import random
        random.seed(3)
        data = [random.uniform(-1, 1) for _ in range(2001)]
        n50, n60 = rdz.BandStopFilter(250, 49, 51), rdz.BandStopFilter(250, 59, 61)
        ref = n60.filter(n50.filter(data))
        # two halves on one channel, the state carried over
        out = rdz.remove_env_noise(data[:700], 3) + rdz.remove_env_noise(data[700:], 3)
        assert bits(out) == bits(ref)
        # channel 4 is untouched by channel 3
        assert bits(rdz.remove_env_noise(data, 4)) == bits(ref)
        assert data == data[:]  # the list is not modified
        assert rdz.remove_env_noise([], 5) == []
        assert len(rdz.remove_env_noise((1, 2.5), 31)) == 2
        print("ok")
    """)


def test_remove_env_noise_bad_channel_changes_nothing():
    run_fresh("""
        data = [0.5, -1.0, 2.0, 0.25] * 50
        ref = rdz.BandStopFilter(250, 59, 61).filter(rdz.BandStopFilter(250, 49, 51).filter(data))
        for bad, exc in ((32, IndexError), (2**64 - 1, IndexError), (-1, OverflowError), (1.5, TypeError)):
            try:
                rdz.remove_env_noise(data, bad)
            except exc:
                pass
            else:
                raise AssertionError(bad)
        for bad in ("12", 7, [1, "a"]):
            try:
                rdz.remove_env_noise(bad, 0)
            except TypeError as e:
                assert "data" in str(e)
            else:
                raise AssertionError(bad)
        try:
            rdz.remove_env_noise([0.5] * 50 + ["a"], 0)   # fails after many plain floats
        except TypeError:
            pass
        else:
            raise AssertionError("str item")
        mixed = [int(x) if x == int(x) else x for x in data]   # ints among the floats
        assert any(type(x) is int for x in mixed)
        assert bits(rdz.remove_env_noise(mixed, 1)) == bits(ref)
        # every bank still usable, every channel still at a zero delay line
        for ch in (0, 31):
            assert bits(rdz.remove_env_noise(data, ch)) == bits(ref)
        assert rdz.remove_env_noise.__text_signature__ == "(data, channel)"
        print("ok")
    """)


@pytest.mark.parametrize("data", [[1.0, "a"], (1.0, "a"), [1, "a"], [1.0, None]])
@pytest.mark.parametrize("channel", [0, 32, -1, "x"])
def test_remove_env_noise_reads_data_before_channel(data, channel):
    with pytest.raises(TypeError, match="^argument 'data': "):
        rdz.remove_env_noise(data, channel)
    with pytest.raises(TypeError, match="^argument 'data': "):
        rdz.remove_env_noise(channel=channel, data=data)


def test_remove_env_noise_constant_settles():
    run_fresh("""
        out = rdz.remove_env_noise([2.5] * 4000, 0)
        assert abs(out[-1] - 2.5) < 1e-9
        print("ok")
    """)


def test_set_env_noise_filter_cfg_redesigns_and_resets():
    run_fresh("""
        NT = rdz.NoiseTypes
        data = [((i * 7919) % 1000) / 500.0 - 1.0 for i in range(600)]
        rdz.remove_env_noise(data, 7)                      # advance channel 7
        assert rdz.set_env_noise_filter_cfg(NT.FIFTY, 500) is None
        ref50 = rdz.BandStopFilter(500, 49, 51).filter(data)
        assert bits(rdz.remove_env_noise(data, 7)) == bits(ref50)
        rdz.set_env_noise_filter_cfg(noise_type=NT.SIXTY, fs=500.0)
        ref60 = rdz.BandStopFilter(500, 59, 61)
        assert bits(rdz.remove_env_noise(data, 7)) == bits(ref60.filter(data))
        # same setting and rate again still zeroes the delay lines
        rdz.set_env_noise_filter_cfg(NT.SIXTY, 500)
        assert bits(rdz.remove_env_noise(data, 7)) == bits(rdz.BandStopFilter(500, 59, 61).filter(data))
        rdz.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 1000)
        both = rdz.BandStopFilter(1000, 59, 61).filter(rdz.BandStopFilter(1000, 49, 51).filter(data))
        assert bits(rdz.remove_env_noise(data, 0)) == bits(both)
        for bad in (0, 2, None, "FIFTY"):
            try:
                rdz.set_env_noise_filter_cfg(bad, 250)
            except TypeError as e:
                assert "noise_type" in str(e)
            else:
                raise AssertionError(bad)
        try:
            rdz.set_env_noise_filter_cfg(NT.FIFTY, "x")
        except TypeError as e:
            assert "fs" in str(e)
        else:
            raise AssertionError("fs")
        assert rdz.set_env_noise_filter_cfg.__text_signature__ == "(noise_type, fs)"
        print("ok")
    """)


def test_banks_shared_between_threads():
    """Filtering and re-designs from several threads run to the end."""
    run_fresh("""
        import threading
        NT = rdz.NoiseTypes
        data = [((i * 7919) % 1000) / 500.0 - 1.0 for i in range(3000)]
        errors = []
        def worker(ch):
            try:
                for _ in range(30):
                    rdz.remove_env_noise(data, ch)
            except BaseException as e:
                errors.append(e)
        def reconfigure():
            for i in range(30):
                rdz.set_env_noise_filter_cfg(NT.FIFTY if i % 2 else NT.FIFTY_AND_SIXTY, 250.0 if i % 3 else 500.0)
        threads = [threading.Thread(target=worker, args=(ch,)) for ch in range(4)]
        threads.append(threading.Thread(target=reconfigure))
        for t in threads: t.start()
        for t in threads: t.join(60)
        assert not errors and not any(t.is_alive() for t in threads)
        # a reset afterwards still gives exactly the class's result
        rdz.set_env_noise_filter_cfg(NT.FIFTY, 500.0)
        assert bits(rdz.remove_env_noise(data, 2)) == bits(rdz.BandStopFilter(500.0, 49, 51).filter(data))
        print("ok")
    """)


def test_a_noise_rate_that_cannot_work_is_refused_and_changes_nothing():
    run_fresh("""
        import math
        NT = rdz.NoiseTypes
        data = [((i * 7919) % 1000) / 500.0 - 1.0 for i in range(600)]
        rdz.set_env_noise_filter_cfg(NT.FIFTY, 500)
        rdz.remove_env_noise(data, 3)  # a delay line that is not zero
        band = "fs must be above {} Hz: the {} Hz band it removes must lie below fs / 2, got {}".format
        grows = "cannot design a filter for fs = {}, fl = {}, fu = {}: its output would grow without bound".format
        refused = [
            (NT.FIFTY_AND_SIXTY, 100.0, band(102, "49-51", 100)),
            (NT.SIXTY, 110.0, band(122, "59-61", 110)),
            (NT.FIFTY, 60.0, band(102, "49-51", 60)),
            (NT.FIFTY, 0.0, "fs must be a finite number above 0, got 0"),
            (NT.SIXTY, float("nan"), "fs must be a finite number above 0, got nan"),
            # At 324 kHz the 49-51 Hz band-stop would grow, the 59-61 Hz one and the lead-off check's
            # 30-32 Hz band-pass would not; at 1 MHz the lead-off band-pass would grow too.
            (NT.FIFTY, 324000.0, grows(324000, 49, 51)),
            (NT.FIFTY_AND_SIXTY, 324000.0, grows(324000, 49, 51)),
            (NT.SIXTY, 1e6, grows(1000000, 30, 32)),
        ]
        for noise, fs, text in refused:
            try:
                rdz.set_env_noise_filter_cfg(noise, fs)
            except ValueError as e:
                assert str(e) == text, str(e)
            else:
                raise AssertionError(fs)
        # The 500 Hz 50 Hz design, its delay line and the setting are as before.
        ref = rdz.BandStopFilter(500, 49, 51)
        ref.filter(data)
        assert bits(rdz.remove_env_noise(data, 3)) == bits(ref.filter(data))
        # Removing 50 Hz alone works from 103 Hz, where the 60 Hz band does not fit.
        rdz.set_env_noise_filter_cfg(NT.FIFTY, 103.0)
        assert all(math.isfinite(v) for v in rdz.remove_env_noise(data, 3))
        print("ok")
    """)


def test_set_env_noise_filter_cfg_refuses_plain_int():
    with pytest.raises(TypeError, match="noise_type"):
        rdz.set_env_noise_filter_cfg(0, 250)


def test_remove_env_noise_removes_mains():
    """Power at 50 Hz and 60 Hz falls by far more than 20 dB; 10 Hz passes."""
    run_fresh("""
        import math
        fs, n = 250, 5000
        t = [i / fs for i in range(n)]
        def power(sig, f):
            tail = sig[n // 2:]
            c = sum(x * math.cos(2 * math.pi * f * ti) for x, ti in zip(tail, t[n // 2:]))
            s = sum(x * math.sin(2 * math.pi * f * ti) for x, ti in zip(tail, t[n // 2:]))
            return c * c + s * s
        sig = [sum(math.sin(2 * math.pi * f * x) for f in (10, 50, 60)) for x in t]
        out = rdz.remove_env_noise(sig, 0)
        assert power(out, 50) < power(sig, 50) * 1e-2
        assert power(out, 60) < power(sig, 60) * 1e-2
        assert abs(power(out, 10) / power(sig, 10) - 1) < 1e-2
        print("ok")
    """)


# ---------------------------------------------------------------- downsampling

def in_order(values, start):
    # Strict left-to-right sum (the built-in sum compensates on newer Pythons).
    return functools.reduce(operator.add, values.tolist(), start)


def op(name):
    return getattr(rdz.DownsamplingOperations, name)


NAN = float("nan")
TEN = [4, 8, 1, 9, 2, 7, 3, 3, 5, 100]
DOWNSAMPLING_CASES = [
    ("Mean", TEN, 3, [13 / 3, 6.0, 11 / 3]),      # partial last window dropped
    ("Median", TEN, 3, [4.0, 7.0, 3.0]),
    ("Median", [3, 1, 2], 3, [2.0]),
    ("Median", [4, 1, 3, 2], 4, [2.5]),
    ("Max", TEN, 3, [8.0, 9.0, 5.0]),
    ("Min", TEN, 3, [1.0, 2.0, 3.0]),
    ("Sum", TEN, 3, [13.0, 18.0, 11.0]),
    ("First", TEN, 3, [4.0, 9.0, 3.0]),
    ("Last", TEN, 3, [1.0, 7.0, 5.0]),
    ("Extremes", [5, 1, 7, 3], 4, [1.0, 7.0]),
    ("Extremes", [5, 1, 7, 3], 2, [1.0, 5.0, 3.0, 7.0]),
    ("Mean", [1, 2], 3, []),
    ("Extremes", [], 2, []),
    ("Max", [0.0, -0.0], 2, [-0.0]),              # ties: Max takes the later sample
    ("Min", [0.0, -0.0], 2, [0.0]),               # Min the earlier
    ("Extremes", [-0.0, 0.0], 2, [-0.0, 0.0]),
    ("Sum", [1e16, 1.0, -1e16], 3, [0.0]),        # summed in order
    ("Mean", [1e16, 1.0, -1e16], 3, [0.0]),
    ("Sum", [-0.0], 1, [-0.0]),                   # Sum starts at -0.0
    ("Mean", [-0.0], 1, [0.0]),                   # Mean at 0.0
    ("Mean", [1, NAN], 2, [NAN]),
    ("Sum", [1, math.inf], 2, [math.inf]),
    ("First", [NAN, 1], 2, [NAN]),
    ("Max", [1.0, NAN], 1, [1.0, NAN]),           # window 1: no comparison
    ("Extremes", [1.5, 2.5], 1, [1.5, 1.5, 2.5, 2.5]),
]


@pytest.mark.parametrize("name,data,window,expected", DOWNSAMPLING_CASES)
def test_apply_downsampling(name, data, window, expected):
    src = list(data)
    out = rdz.apply_downsampling(data, window, op(name))
    assert data == src  # same objects, so NaN items compare equal too
    assert bits(out) == bits(expected) or (
        len(out) == len(expected) and all(
            (math.isnan(x) and math.isnan(y)) or bits([x]) == bits([y]) for x, y in zip(out, expected)))


@pytest.mark.parametrize("name", ["Mean", "Median", "Max", "Min", "Sum", "First", "Last", "Extremes"])
def test_apply_downsampling_against_numpy(name):
    data = np.random.default_rng(11).standard_normal(1003)
    w = 10
    win = data[: len(data) // w * w].reshape(-1, w)
    ref = {
        "Mean": [in_order(r, 0.0) / w for r in win],
        "Median": np.median(win, axis=1).tolist(),
        "Max": win.max(axis=1).tolist(),
        "Min": win.min(axis=1).tolist(),
        "Sum": [in_order(r, -0.0) for r in win],
        "First": win[:, 0].tolist(),
        "Last": win[:, -1].tolist(),
        "Extremes": np.column_stack([win.min(axis=1), win.max(axis=1)]).ravel().tolist(),
    }[name]
    assert bits(rdz.apply_downsampling(data.tolist(), w, op(name))) == bits(ref)


def test_apply_downsampling_failures():
    ops = rdz.DownsamplingOperations
    raises_panic(lambda: rdz.apply_downsampling([1, 2], 0, ops.Mean), "attempt to divide by zero")
    raises_panic(lambda: rdz.apply_downsampling([], 0, ops.Sum), "attempt to divide by zero")
    for name in ("Max", "Min", "Extremes"):
        for data in ([1.0, NAN], [1.0, 2.0, NAN, 3.0]):
            raises_panic(lambda: rdz.apply_downsampling(data, 2, op(name)), UNORDERED_TEXT)
    with pytest.raises(OverflowError):
        rdz.apply_downsampling([1, 2], -1, ops.Mean)
    with pytest.raises(TypeError, match="data"):
        rdz.apply_downsampling("12", 1, ops.Mean)
    with pytest.raises(TypeError, match="window_size"):
        rdz.apply_downsampling([1, 2], 1.5, ops.Mean)
    # a NaN in a median window does not fail
    assert len(rdz.apply_downsampling([NAN, 1, 2], 3, ops.Median)) == 1
    assert rdz.apply_downsampling(data=[1, 2], window_size=1, operation=ops.First) == [1.0, 2.0]


def test_apply_downsampling_refuses_plain_int():
    with pytest.raises(TypeError, match="operation"):
        rdz.apply_downsampling([1, 2], 2, 0)
    assert rdz.apply_downsampling.__text_signature__ == "(data, window_size, operation)"


# ---------------------------------------------------------------- get_bytes

def test_get_bytes_logs_block_length():
    # Logger levels are read when a target first logs: configure before import.
    lines = run_python("""
        import logging, sys
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s|%(levelname)s|%(message)s")
        import ra_duvuvi_zaz as rdz
        print(rdz.get_bytes())
        """).splitlines()
    assert "ra_duvuvi_zaz.python.py_mod|INFO|data len: 108" in lines
    assert lines[-1] == "hello_python"
    assert rdz.get_bytes() == "hello_python"
    assert rdz.get_bytes.__text_signature__ == "()"
