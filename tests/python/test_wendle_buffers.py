"""EEG and IMU buffers filled by the handler from the simulated cap and read
from Python: taking, cleaning, trimming, decoding with the gain of read time."""
import pytest

from cap_fixtures import cap_sim
from cap_proc import run_cap



def test_argument_errors():
    import ra_duvuvi_zaz as rdz
    w = rdz.wendle
    for call, exc in [(lambda: w.get_eeg_buffer(-1, True), OverflowError),
                      (lambda: w.get_eeg_buffer(1, 1), TypeError),
                      (lambda: w.get_imu_buffer("1", True), TypeError),
                      (lambda: w.set_eeg_buffer_cfg(2**64), OverflowError),
                      (lambda: w.set_imu_buffer_cfg(1.0), TypeError),
                      (lambda: w.get_eeg_buffer(1), TypeError)]:
        with pytest.raises(exc):
            call()
    assert w.get_eeg_buffer(take=0, clean=False) == []
    assert w.get_eeg_buffer.__text_signature__ == "(take, clean)"
    assert w.set_eeg_buffer_cfg.__text_signature__ == "(eeg_buffer_len)"
