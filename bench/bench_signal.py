"""Filters and mains-noise removal against scipy.signal.lfilter, on the same
random data handed over as Python lists (scipy's list conversion included),
and a filter's design (with its exact check that the output stays bounded)
against scipy.signal.butter's.

Prints, per size, the best time of each and the ratio scipy / ours
(above 1.0: ours is faster)."""
import os
import sys
import time

# lfilter does not use BLAS; idle BLAS threads would only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy import signal as sps  # noqa: E402

import ra_duvuvi_zaz as rdz  # noqa: E402


def best_of_pair(ours, ref, repeats):
    """Best times of two callables, run alternately so load changes hit both."""
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        for i, fn in enumerate((ours, ref)):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def band_stop_ba(fs, fl, fu):
    f = rdz.BandStopFilter(fs, fl, fu)
    return [f.a, -f.a * f.r, f.a * f.s, -f.a * f.r, f.a], [1.0, -f.d1, -f.d2, -f.d3, -f.d4]


def main():
    fs = 250.0
    bp_b, bp_a = sps.butter(2, [2, 45], btype="bandpass", fs=fs)
    # remove_env_noise runs the 50 Hz and the 60 Hz band-stop (the start-up setting).
    n50 = band_stop_ba(fs, 49, 51)
    n60 = band_stop_ba(fs, 59, 61)
    rows = []
    for n in (1_000, 1_000_000):
        data = np.random.default_rng(n).standard_normal(n).tolist()
        repeats = 300 if n <= 1_000 else 11
        bp = rdz.BandPassFilter(fs, 2, 45)
        ours_bp, ref_bp = best_of_pair(lambda: bp.filter(data),
                                       lambda: sps.lfilter(bp_b, bp_a, data), repeats)
        ours_env, ref_env = best_of_pair(
            lambda: rdz.remove_env_noise(data, 0),
            lambda: sps.lfilter(n60[0], n60[1], sps.lfilter(n50[0], n50[1], data)), repeats)
        rows.append(("BandPassFilter.filter", n, ours_bp, ref_bp))
        rows.append(("remove_env_noise", n, ours_env, ref_env))
    # A design is one call: best of many, per call.
    calls = 2000
    ours_design, ref_design = best_of_pair(lambda: [rdz.BandPassFilter(fs, 2, 45) for _ in range(calls)],
                                           lambda: [sps.butter(2, [2, 45], btype="bandpass", fs=fs)
                                                    for _ in range(calls // 100)], 21)
    rows.append(("BandPassFilter design", 0, ours_design / calls, ref_design / (calls // 100)))
    print(f"{'operation':<24}{'samples':>10}{'ours ms':>12}{'scipy ms':>12}{'scipy/ours':>12}")
    ok = True
    for name, n, ours, ref in rows:
        ratio = ref / ours
        print(f"{name:<24}{n if n else '-':>10}{ours * 1e3:>12.4f}{ref * 1e3:>12.4f}{ratio:>12.2f}")
        if n == 1_000_000 and ratio < 1.0:
            ok = False
    print("goal (at least as fast as scipy at 1,000,000 samples):", "met" if ok else "NOT met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
