"""The cap's signal functions: the spectrum against numpy's FFT, EEG block
decoding against the simulator's independent rule, the impedance filter
against scipy."""
import math
import threading
import time

import numpy as np
import pytest

import ra_duvuvi_zaz as rdz
from cap_fixtures import cap_sim
from subproc import run_python

w = rdz.wendle


def sine(n, fs, f=10.0, amp=1.0):
    return [amp * math.sin(2 * math.pi * f * i / fs) for i in range(n)]


@pytest.mark.parametrize("n,fs,count,step,amp10", [(250, 250.0, 79, 1.0, 1.0), (500, 250.0, 159, 0.5, 2.0)])
def test_fft_bins_and_amplitudes(n, fs, count, step, amp10):
    freqs, amps = w.calculate_fft_data(sine(n, fs), fs)
    assert len(freqs) == len(amps) == count
    assert freqs == pytest.approx([step * (k + 1) for k in range(count)])
    assert 0.0 not in freqs and 80.0 not in freqs
    assert amps[freqs.index(10.0)] == pytest.approx(amp10, abs=1e-9)


# Primes (65,521 the largest below 2^16) and a length with one large factor
# go through the chirp-z transform; the others through KissFFT's own.
@pytest.mark.parametrize("n,fs", [(5, 4.0), (101, 250.0), (333, 160.0), (64, 1000.0), (7, 50.0), (1000, 250.0),
                                  (4999, 250.0), (2 * 10007, 500.0), (65521, 250.0)])
def test_fft_equals_numpy(n, fs):
    data = np.random.default_rng(n).standard_normal(n).tolist()
    freqs, amps = w.calculate_fft_data(data, fs)
    # bins from n // 2 on count as negative (for odd n one more than numpy's fftfreq)
    k = np.arange(n)
    ref_f = np.where(k < n // 2, k, k - n) * (1.0 / ((1.0 / fs) * n))
    keep = (ref_f > 0) & (ref_f < 80)
    ref_a = np.abs(np.fft.fft(data)) / (fs * 0.5)
    np.testing.assert_allclose(freqs, ref_f[keep], rtol=1e-12)
    np.testing.assert_allclose(amps, ref_a[keep], rtol=1e-9, atol=1e-12)


def test_fft_lets_other_threads_run():
    n = 524_287  # prime: the longest path
    data = np.random.default_rng(3).standard_normal(n).tolist()
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    other = threading.Thread(target=tick)
    other.start()
    try:
        t0 = time.perf_counter()
        freqs, _ = w.calculate_fft_data(data, float(n))
        t1 = time.perf_counter()
    finally:
        stop.set()
        other.join()
    assert len(freqs) == 79
    # Holding the interpreter lock, the call would leave the other thread
    # no turn between its first and its last moments.
    quarter = (t1 - t0) / 4
    assert [t for t in ticks if t0 + quarter < t < t1 - quarter], (t1 - t0, len(ticks))


@pytest.mark.parametrize("data,fs", [([], 250.0), ([1.0], 250.0), (sine(3, 250), 250.0), (sine(100, 250), 8000.0)])
def test_fft_without_kept_bins(data, fs):
    assert w.calculate_fft_data(data, fs) == ([], [])


# A rate that no signal has is refused as the filters refuse it, whatever the
# samples: -250 Hz would give bins from 79 Hz down with negative amplitudes.
@pytest.mark.parametrize("fs, shown", [(-250.0, "-250"), (0.0, "0"), (-0.0, "-0"), (math.nan, "nan"),
                                       (math.inf, "inf"), (-math.inf, "-inf"), (-5e-324, "-5e-324")])
@pytest.mark.parametrize("data", [sine(250, 250), [], [1.0]])
def test_fft_refuses_a_rate_that_cannot_be(fs, shown, data):
    with pytest.raises(ValueError) as info:
        w.calculate_fft_data(data, fs)
    assert str(info.value) == f"fs must be a finite number above 0, got {shown}"
    with pytest.raises(ValueError) as filters:
        rdz.LowPassFilter(fs, 10.0)
    assert str(filters.value) == str(info.value)


def test_fft_arguments():
    assert w.calculate_fft_data((1, 2, 3, 4), 4) == w.calculate_fft_data([1.0, 2.0, 3.0, 4.0], 4.0)
    with pytest.raises(TypeError, match="data"):
        w.calculate_fft_data("abc", 250.0)
    with pytest.raises(TypeError, match="fs"):
        w.calculate_fft_data([1.0], "x")
    assert w.calculate_fft_data.__text_signature__ == "(data, fs)"


GAIN_MEMBERS = ["GAIN_NONE", "GAIN_1", "GAIN_2", "GAIN_4", "GAIN_6", "GAIN_8", "GAIN_12", "GAIN_24"]


@pytest.mark.parametrize("name", GAIN_MEMBERS)
def test_parse_eeg_data_every_gain(name):
    gain = getattr(w.EegSignalGain, name)
    code = int(gain)
    blk = cap_sim.pattern_block(4242)
    expected = [cap_sim.microvolts(cap_sim.pattern_word(4242, c), code) for c in range(32)]
    assert w.parse_eeg_data(blk, gain) == pytest.approx(expected, rel=1e-15)
    assert w.parse_eeg_data(bytes(108), gain) == [0.0] * 32


def test_parse_eeg_data_lengths_and_types(caplog):
    with caplog.at_level("ERROR", logger="ra_duvuvi_zaz"):
        assert w.parse_eeg_data(bytes(107), w.EegSignalGain.GAIN_1) == []
        assert w.parse_eeg_data(b"", w.EegSignalGain.GAIN_1) == []
    assert [r.getMessage() for r in caplog.records] == ["Invalid data length: 107", "Invalid data length: 0"]
    assert {r.name for r in caplog.records} == {"ra_duvuvi_zaz.data_handler.afe_handler"}
    with pytest.raises(TypeError, match="data"):
        w.parse_eeg_data(bytearray(108), w.EegSignalGain.GAIN_1)
    with pytest.raises(TypeError, match="gain"):
        w.parse_eeg_data(bytes(108), 1)
    with pytest.raises(TypeError, match="gain"):
        w.parse_eeg_data(bytes(108), w.LeadOffChip.Chip1)


def test_impedance_filter_state_refusal_and_scipy():
    # The banks are process-wide: a fresh process starts from the default design.
    out = run_python("""
        import json
        import numpy as np
        from scipy import signal as sps
        import ra_duvuvi_zaz as rdz
        w = rdz.wendle
        data = np.random.default_rng(3).standard_normal(600).tolist()
        b, a = sps.butter(2, [30, 32], btype="bandpass", fs=250)
        ref = sps.lfilter(b, a, data)
        first = w.apply_impendance_filter(data[:250], 0)
        second = w.apply_impendance_filter(data[250:], 0)
        np.testing.assert_allclose(first + second, ref, rtol=0, atol=1e-9 * np.max(np.abs(ref)))
        assert w.apply_impendance_filter(data[:250], 0) != first          # the state carried over
        # a refused channel changes no state: channel 31 still equals a fresh filter
        for bad in (32, 1000, 2**64 - 1):
            try:
                w.apply_impendance_filter(data, bad)
            except IndexError as e:
                assert str(e) == f"Invalid channel: {bad} (the filter banks have channels 0 to 31)"
            else:
                raise AssertionError("no refusal")
        np.testing.assert_allclose(w.apply_impendance_filter(data, 31), ref, rtol=0,
                                   atol=1e-9 * np.max(np.abs(ref)))
        for bad_args, exc in ((([1.0], -1), OverflowError), (("ab", 0), TypeError), (([1.0], 2**64), OverflowError)):
            try:
                w.apply_impendance_filter(*bad_args)
            except exc:
                pass
            else:
                raise AssertionError(bad_args)
        assert w.apply_impendance_filter([], 3) == []
        print("ok")
    """)
    assert out.strip() == "ok"
