"""The spectrum of samples near the top of the double range: finite wherever
numpy's is, on the chirp-z lengths (8,209 and 100,003 are primes) as on a
power of two."""
import numpy as np
import pytest

import ra_duvuvi_zaz as rdz


@pytest.mark.parametrize("scale", [1e301, 1e304])
@pytest.mark.parametrize("n", [8209, 100_003, 131_072])
def test_fft_of_huge_samples_is_finite(n, scale):
    fs = 160.0  # keeps bins 1 to n // 2 - 1
    data = np.random.default_rng(n).standard_normal(n) * scale
    ref = np.abs(np.fft.fft(data)) / (fs * 0.5)
    assert np.isfinite(ref).all()
    _, amps = rdz.wendle.calculate_fft_data(data.tolist(), fs)
    assert len(amps) == n // 2 - 1
    assert np.isfinite(amps).all()
    np.testing.assert_allclose(amps, ref[1 : n // 2], rtol=0, atol=1e-12 * ref.max())
