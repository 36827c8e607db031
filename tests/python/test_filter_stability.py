"""A design whose output would grow without bound is refused: checked against
an exact oracle of our own making here (the bilinear map and the Routh table
over Python's fractions, on the very doubles the recurrence uses) and against
the rule the guide gives."""
import json
import math
import struct
from fractions import Fraction

import numpy as np
import pytest

import ra_duvuvi_zaz as rdz
from subproc import run_python

# The design formulas as filters.hpp fixes them (the same constants, the same
# order of operations), so that the refused designs' coefficients can be had.
R0 = 0.7071067811865476
PI = 3.141592653589793


def section_feedback(fs, f):
    k = math.tan((f * PI) / fs)
    k2 = k * k
    q = (k + k) * R0
    den = (k2 + q) + 1.0
    return [(2.0 * (1.0 - k2)) / den, -((k2 - q) + 1.0) / den]


def band_feedback(fs, fl, fu):
    sigma = ((fl + fu) * PI) / fs
    delta = ((fu - fl) * PI) / fs
    c = math.cos(sigma) / math.cos(delta)
    b = math.tan(delta)
    b2 = b * b
    den = (b2 + (b + b) * R0) + 1.0
    c4 = 4.0 * c
    return [(c4 * (1.0 + b * R0)) / den, (2.0 * ((b2 - (2.0 * c) * c) - 1.0)) / den,
            (c4 * (1.0 - b * R0)) / den, -((b2 - (b + b) * R0) + 1.0) / den]


def times(p, q):
    out = [Fraction(0)] * (len(p) + len(q) - 1)
    for i, x in enumerate(p):
        for j, y in enumerate(q):
            out[i + j] += x * y
    return out


def poles_inside(d):
    """Whether every root of z^n - d[0] z^(n-1) - ... - d[n-1] lies strictly
    inside the unit circle, exactly: z = (1 + s) / (1 - s) takes the disc's
    inside to the left half-plane (and z = -1 to infinity, so a leading 0
    means a root on the circle); there, all roots lie left of the axis
    exactly when the Routh table's first column has no zero and one sign."""
    n = len(d)
    a = [Fraction(1)] + [-Fraction(x) for x in d]
    q = [Fraction(0)] * (n + 1)
    for i, ai in enumerate(a):
        term = [ai]
        for _ in range(n - i):
            term = times(term, [Fraction(1), Fraction(1)])     # s + 1
        for _ in range(i):
            term = times(term, [Fraction(-1), Fraction(1)])    # 1 - s
        q = [x + y for x, y in zip(q, term)]
    if q[0] == 0:
        return False
    q = [x if q[0] > 0 else -x for x in q]
    upper, lower = q[0::2], q[1::2]
    for _ in range(n):
        if not lower or lower[0] <= 0:
            return False
        padded = lower + [Fraction(0)] * (len(upper) - len(lower))
        upper, lower = lower, [upper[i + 1] - upper[0] * padded[i + 1] / lower[0] for i in range(len(upper) - 1)]
    return True


def bits(values):
    return [struct.pack("<d", v) for v in values]


def built(cls, *args):
    try:
        return cls(*args)
    except ValueError:
        return None


RATES = [1, 10, 125, 250, 500, 1000, 2000, 4000, 16000, 1e5, 2.5e5, 3e5, 5e5, 1e6, 3e6, 1e7]
BANDS = [(0.001, 0.01), (0.005, 0.05), (0.01, 0.1), (0.05, 0.5), (0.1, 1), (0.5, 4), (2, 45), (8, 13), (30, 32),
         (49, 51), (59, 61), (49.999, 50.001), (1, 200)]
CORNERS = [1e-17, 1e-12, 3e-9, 1e-6, 0.5 - 1e-9, math.nextafter(0.5, 0)]  # fractions of the rate
CUTOFFS = [0.001, 0.01, 1, 10, 45.5]  # in Hz


def grid():
    for fs in RATES:
        for fl, fu in BANDS:
            if fu < fs / 2:
                yield rdz.BandPassFilter, (fs, fl, fu)
                yield rdz.BandStopFilter, (fs, fl, fu)
        for f in [c * fs for c in CORNERS] + CUTOFFS:
            if f < fs / 2:
                yield rdz.LowPassFilter, (fs, f)
                yield rdz.HighPassFilter, (fs, f)


def test_refused_exactly_when_a_pole_lies_on_or_outside_the_circle():
    refused = 0
    for cls, args in grid():
        d = section_feedback(*args) if len(args) == 2 else band_feedback(*args)
        flt = built(cls, *args)
        if flt is not None:  # the formulas above are the module's, bit for bit
            assert bits(d) == bits([getattr(flt, f"d{i + 1}") for i in range(len(d))]), (cls.__name__, args)
        assert (flt is not None) == poles_inside(d), (cls.__name__, args)
        refused += flt is None
    assert 100 < refused < 400  # the grid holds both kinds in number


@pytest.mark.parametrize("cls, args, design", [
    # At the cap's rates, only bands near 0 Hz.
    (rdz.BandPassFilter, (2000, 0.01, 0.1), "fs = 2000, fl = 0.01, fu = 0.1"),
    (rdz.BandPassFilter, (250, 0.001, 0.01), "fs = 250, fl = 0.001, fu = 0.01"),
    (rdz.BandStopFilter, (1000, 0.005, 0.05), "fs = 1000, fl = 0.005, fu = 0.05"),
    # At high rates, everyday bands.
    (rdz.BandPassFilter, (1e6, 2, 45), "fs = 1000000, fl = 2, fu = 45"),
    (rdz.BandStopFilter, (1e6, 49, 51), "fs = 1000000, fl = 49, fu = 51"),
    (rdz.BandPassFilter, (1e6, 30, 32), "fs = 1000000, fl = 30, fu = 32"),
    # Second-order sections with a corner that is a tiny fraction of the rate:
    # a pole lands on 1 itself; and the mirror image, an ulp below fs / 2: on -1.
    (rdz.LowPassFilter, (1.0, 1e-17), "fs = 1, fl = 1e-17"),
    (rdz.HighPassFilter, (250, 2.5e-10), "fs = 250, fu = 2.5e-10"),
    (rdz.LowPassFilter, (250, math.nextafter(125, 0)), "fs = 250, fl = 124.99999999999999"),
    (rdz.BandStopFilter, (250, 124.999999, math.nextafter(125, 0)),
     "fs = 250, fl = 124.999999, fu = 124.99999999999999"),
])
def test_a_design_whose_output_would_grow_is_refused(cls, args, design):
    with pytest.raises(ValueError) as info:
        cls(*args)
    assert str(info.value) == f"cannot design a filter for {design}: its output would grow without bound"


def test_the_guides_rule_for_designs_that_always_work():
    """A band whose lower corner, width and gap from its upper corner to fs / 2
    are all at least fs / 20000, and a section whose corner is at least
    fs / 1e8 from both 0 and fs / 2, works at any rate. The small values of
    each are drawn the most: log-uniform from the bound up."""
    rng = np.random.default_rng(20000)

    def above(bound, decades):
        return bound * 10 ** rng.uniform(0, decades)

    for _ in range(10000):
        fs = 10 ** rng.uniform(0, 7)
        fl, width = above(fs / 20000, 3.6), above(fs / 20000, 3.6)
        for low, high in ((fl, fl + width), (fs / 2 - fl - width, fs / 2 - fl)):  # from 0, and mirrored from fs / 2
            if fs / 20000 <= low and high <= fs / 2 - fs / 20000:
                assert built(rdz.BandPassFilter, fs, low, high) and built(rdz.BandStopFilter, fs, low, high), \
                    (fs, low, high)
        f = above(fs / 1e8, 7.6)
        for corner in (f, fs / 2 - f):
            if fs / 1e8 <= corner <= fs / 2 - fs / 1e8:
                assert built(rdz.LowPassFilter, fs, corner) and built(rdz.HighPassFilter, fs, corner), (fs, corner)


def test_infraslow_bands_at_the_devices_rates():
    """As the guide says, at the cap's and the kit's rates."""
    refused = {(fs, fl) for fs in (125, 250, 500, 1000, 2000) for fl, fu in ((0.001, 0.01), (0.005, 0.05), (0.01, 0.1))
               if built(rdz.BandPassFilter, fs, fl, fu) is None}
    assert refused == {(125, 0.001), (250, 0.001), (500, 0.001), (1000, 0.001), (2000, 0.001),
                       (1000, 0.005), (2000, 0.005), (2000, 0.01)}


@pytest.mark.parametrize("cls, fl, fu", [(rdz.BandPassFilter, 2, 45), (rdz.BandStopFilter, 49, 51),
                                        (rdz.BandStopFilter, 59, 61), (rdz.BandPassFilter, 30, 32)])
def test_everyday_bands_at_high_rates(cls, fl, fu):
    """As the guide says: refused at some rates from about 230 kHz, at every rate from 4 MHz."""
    assert all(built(cls, float(fs), fl, fu) for fs in range(200, 230_000, 11))
    assert any(built(cls, float(fs), fl, fu) is None for fs in range(230_000, 400_000, 11))
    assert not any(built(cls, fs, fl, fu) for fs in np.geomspace(4e6, 1e12, 20000))


def test_a_noise_setting_designs_only_the_bands_it_uses():
    """Refusals at rates where a band would grow are in test_signal's table of refused settings."""
    out = run_python("""
        import struct, ra_duvuvi_zaz as rdz
        NT = rdz.NoiseTypes
        bits = lambda v: [struct.pack('<d', x) for x in v]
        data = [((i * 7919) % 1000) / 500.0 - 1.0 for i in range(600)]
        # Removing 60 Hz alone works at 324 kHz, where the 50 Hz band-stop would grow: unused, it is
        # not designed.
        rdz.set_env_noise_filter_cfg(NT.SIXTY, 324000.0)
        assert bits(rdz.remove_env_noise(data, 3)) == bits(rdz.BandStopFilter(324000.0, 59, 61).filter(data))
        # Every rate up to 200 kHz works with both mains removed.
        for fs in range(123, 200_001, 7):
            rdz.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, float(fs))
        print("ok")
    """)
    assert out.strip().endswith("ok"), out


def test_infraslow_bands_across_the_range_the_guide_names():
    """As the guide says of 125 to 2,000 Hz: the whole-number rates counted,
    and each band's bounds checked on a grid of 0.02 Hz (the rates between
    refuse in thin pockets, the lowest found at 446.9856 and 893.9427 Hz)."""
    def refused(fl, fu, rates):
        out = [fs for fs in rates if built(rdz.BandPassFilter, float(fs), fl, fu) is None]
        assert out == [fs for fs in rates if built(rdz.BandStopFilter, float(fs), fl, fu) is None]
        return out

    whole = range(125, 2001)
    taken = sorted(set(whole) - set(refused(0.001, 0.01, whole)))
    assert (len(taken), taken[0], taken[-1]) == (61, 126, 330)
    for fl, fu, count, lowest in ((0.005, 0.05, 1059, 519), (0.01, 0.1, 354, 1005)):
        out = refused(fl, fu, whole)
        assert (len(out), out[0]) == (count, lowest), (fl, len(out), out[0])
    assert refused(0.05, 0.5, whole) == []

    def grid(a, b):
        return [a + k * 0.02 for k in range(int((b - a) / 0.02) + 1)]

    assert not [fs for fs in grid(340, 2000) if built(rdz.BandPassFilter, fs, 0.001, 0.01)]  # every rate from 340 Hz
    assert refused(0.005, 0.05, grid(125, 440)) == []  # below about 445 Hz
    assert not [fs for fs in grid(1690, 2000) if built(rdz.BandPassFilter, fs, 0.005, 0.05)]  # every rate from 1,690
    assert refused(0.01, 0.1, grid(125, 885)) == []  # below about 890 Hz
    assert refused(0.05, 0.5, grid(125, 2000)) == []
    assert refused(0.005, 0.05, [446.9856]) and refused(0.01, 0.1, [893.9427000000001])
    # Refused at some rates from there up to 2,000 Hz: some just below 2,000 too, some taken there.
    top = refused(0.01, 0.1, grid(1990, 2000))
    assert top and len(top) < len(grid(1990, 2000))


def test_the_noise_setting_just_above_its_lowest_rates():
    """As the guide says: some rates less than 2e-5 Hz above 102 Hz (FIFTY) or
    122 Hz (SIXTY, FIFTY_AND_SIXTY) are refused, about half of those less than
    1e-6 Hz above, fewer further up, with no simple rule for which; none from
    2e-5 Hz above. Swept every 1e-9 Hz up to 1e-4 Hz above."""
    out = run_python("""
        import json, ra_duvuvi_zaz as rdz
        NT = rdz.NoiseTypes
        def taken(noise, fs):
            try:
                rdz.set_env_noise_filter_cfg(noise, fs)
                return True
            except ValueError:
                return False
        found = {}
        for noise, base in ((NT.FIFTY, 102.0), (NT.SIXTY, 122.0), (NT.FIFTY_AND_SIXTY, 122.0)):
            refused = [k for k in range(1, 100_001) if not taken(noise, base + k * 1e-9)]
            found[str(noise)] = refused
        found["102.0000001"] = taken(NT.FIFTY, 102.0000001)
        found["102.0000002"] = taken(NT.FIFTY, 102.0000002)
        print(json.dumps(found))
    """)
    found = json.loads(out.strip().splitlines()[-1])
    assert found["102.0000001"] is True and found["102.0000002"] is False
    for noise in ("NoiseTypes.FIFTY", "NoiseTypes.SIXTY", "NoiseTypes.FIFTY_AND_SIXTY"):
        refused = found[noise]  # in steps of 1e-9 Hz above the lowest rate
        assert refused and max(refused) < 20_000, noise  # none from 2e-5 Hz above
        near = sum(1 for k in refused if k <= 1000) / 1000  # less than 1e-6 Hz above
        further = [sum(1 for k in refused if lo < k <= hi) / (hi - lo)
                   for lo, hi in ((1000, 5000), (5000, 10_000), (10_000, 20_000))]
        assert 0.4 < near < 0.6 and near > further[0] > further[1] > further[2] > 0, (noise, near, further)
        # Taken and refused side by side: no bound splits them.
        assert any(k + 1 in refused for k in range(1, 1000) if k not in refused)
