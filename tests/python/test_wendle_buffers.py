"""EEG and IMU buffers filled by the handler from the simulated cap and read
from Python: taking, cleaning, trimming, decoding with the gain of read time."""
import pytest

from cap_fixtures import cap_sim
from cap_proc import run_cap


def test_take_and_clean_table_and_trimming():
    r = run_cap("""
        client, parser = await connect(sim)
        out = {}
        async def fill(ts):
            w.clear_eeg_buffer()
            await sim.send_eeg(ts)
            await sync(sim)
        def stamps(rows):
            return [int(row[0]) for row in rows]
        cases = [(0, False), (0, True), (3, False), (3, True), (50, False), (50, True)]
        for take, clean in cases:
            await fill(range(1, 11))
            got = stamps(w.get_eeg_buffer(take, clean))
            left = stamps(w.get_eeg_buffer(100, True))
            out["%d-%s" % (take, clean)] = [got, left]
        # length 0: appended and trimmed away at once
        w.set_eeg_buffer_cfg(0)
        await fill(range(4))
        out["len0"] = len(w.get_eeg_buffer(10, False))
        # 999 buffered with the default length 1000, then four more
        w.set_eeg_buffer_cfg(1000)
        await fill(range(999))
        await sim.send_eeg(range(999, 1003))
        await sync(sim)
        rows = w.get_eeg_buffer(5000, False)
        out["999+4"] = [len(rows), int(rows[0][0]), int(rows[-1][0])]
        # lowering the length trims only on the next append
        await fill(range(3, 1003))
        w.set_eeg_buffer_cfg(10)
        out["lowered"] = stamps(w.get_eeg_buffer(5, False))   # 995 stay: nothing trimmed yet
        await sim.send_eeg([5000])
        await sync(sim)
        out["after append"] = stamps(w.get_eeg_buffer(5000, False))
        w.set_eeg_buffer_cfg(1000)
        # the same rules on the IMU buffer
        w.set_imu_buffer_cfg(3)
        for ts in range(6):
            m = sim.pb.MainApp()
            m.imu.data.timestamp = ts
            await sim.send_message(m)
        await sync(sim)
        out["imu"] = [[row[0] for row in w.get_imu_buffer(2, False)], [row[0] for row in w.get_imu_buffer(9, True)]]
        return out
    """)
    assert r["0-False"] == [[], list(range(1, 11))]
    assert r["0-True"] == [[], []]
    assert r["3-False"] == [[8, 9, 10], list(range(1, 8))]
    assert r["3-True"] == [[8, 9, 10], []]
    assert r["50-False"] == [list(range(1, 11)), []]
    assert r["50-True"] == [list(range(1, 11)), []]
    assert r["len0"] == 0
    assert r["999+4"] == [1000, 3, 1002]
    assert r["lowered"] == list(range(998, 1003))
    assert r["after append"] == list(range(989, 998)) + [5000]
    assert r["imu"] == [[4.0, 5.0], [3.0]]


def test_imu_rows_by_present_vectors():
    r = run_cap("""
        client, parser = await connect(sim)
        pb = sim.pb
        def rec(ts, **vecs):
            m = pb.MainApp()
            m.imu.data.timestamp = ts
            m.imu.data.acc_coefficient = 9.5       # never read out
            for name, (x, y, z) in vecs.items():
                v = getattr(m.imu.data, name)
                v.cord_x, v.cord_y, v.cord_z = x, y, z
            return m
        for m in (rec(1), rec(2, accel=(1, 2, 3)), rec(3, accel=(1, 2, 3), mag=(7, 8, 9)),
                  rec(16777217, accel=(0.1, 0, 0), gyro=(4, 5, 6), mag=(-7, 8, -9))):
            await sim.send_message(m)
        await sync(sim)
        return w.get_imu_buffer(10, True)
    """)
    f32 = lambda v: __import__("struct").unpack("<f", __import__("struct").pack("<f", v))[0]  # noqa: E731
    assert r[0] == [1.0]
    assert r[1] == [2.0, 1.0, 2.0, 3.0]
    assert r[2] == [3.0, 1.0, 2.0, 3.0, 7.0, 8.0, 9.0]
    assert r[3] == [16777217.0, f32(0.1), 0.0, 0.0, 4.0, 5.0, 6.0, -7.0, 8.0, -9.0]  # not rounded


def test_gain_is_read_when_the_buffer_is_read():
    r = run_cap("""
        client, parser = await connect(sim)
        out = {}
        await sim.send_eeg([7])
        await sync(sim)
        out["before config"] = w.get_eeg_buffer(1, True)[0]
        m = sim.pb.MainApp()
        m.eeg.config.gain = sim.pb.EEG_GAIN_24
        await sim.send_message(m)
        await sim.send_eeg([8])
        await sim.send_blocks([(9, b"\\x01" * 107)])
        await sync(sim)
        out["gain 24"] = w.get_eeg_buffer(5, True)
        return out
    """)
    expect = lambda ts, code: [float(ts)] + [cap_sim.microvolts(cap_sim.pattern_word(ts, c), code) for c in range(32)]  # noqa: E731
    assert r["before config"] == pytest.approx(expect(7, 4), rel=1e-15)          # gain 6
    assert r["gain 24"][0] == pytest.approx(expect(8, 7), rel=1e-15)
    assert r["gain 24"][1] == [9.0]                                               # 107 bytes: timestamp only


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
