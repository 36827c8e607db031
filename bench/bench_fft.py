"""calculate_fft_data at a prime length against the power of two beside it.

Prints the best time for 65,536 samples (a power of two) and for 65,521 (the
largest prime below it), their ratio (goal: a small constant, not the
thousands a quadratic transform gives), and numpy's FFT of the same data as
a reference."""
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import ra_duvuvi_zaz as rdz  # noqa: E402

FS = 250.0
LENGTHS = (65_536, 65_521)


def best(fn, repeats, budget=60.0):
    t_end = time.perf_counter() + budget
    out = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
        if time.perf_counter() > t_end:
            break
    return out


def main():
    times = {}
    print(f"{'samples':>10}{'ours ms':>12}{'numpy ms':>12}")
    for n in LENGTHS:
        data = np.random.default_rng(n).standard_normal(n).tolist()
        ours = best(lambda: rdz.wendle.calculate_fft_data(data, FS), 7)
        ref = best(lambda: np.abs(np.fft.fft(data)), 7)
        times[n] = ours
        print(f"{n:>10}{ours * 1e3:>12.2f}{ref * 1e3:>12.2f}")
    ratio = times[65_521] / times[65_536]
    print(f"ratio 65,521 / 65,536 samples: {ratio:.2f} (goal: below 10)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
