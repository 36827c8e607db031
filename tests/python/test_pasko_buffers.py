"""The kit's message routing, sample decoding and buffers, fed by the
simulated kit through PyPaskoDevice, a MessageParser and its dispatch. Each
body runs in a fresh interpreter: the buffers and the callback are
process-wide."""
import json

import pytest

from kit_fixtures import run_kit

DATA = "ra_duvuvi_zaz.pasko.data"
AFE = "ra_duvuvi_zaz.data_handler.afe_handler"
K = 2.42 / 6 / 8388607


def test_routing():
    out = run_kit(f"""
        with KitSim() as sim:
            run(open_kit(sim))
            settle(sim)
            sim.send_report(afe_report(1, [b'\\x00\\x00\\x01']))
            both = afe_report(2, [])
            both.imu_data.seq_num = 20
            both.mag_data.seq_num = 200
            sim.send_report(both)
            imu_mag = imu_report(3, b'', b'')
            imu_mag.mag_data.seq_num = 30
            sim.send_report(imu_mag)
            sim.send_report(mag_report(4, b''))
            other = pb.SensorApp(msg_id=9)
            other.device_info.model = 'S1'
            other.imu_data2.seq_num = 5
            sim.send_report(other)
            sim.send_report(pb.DongleApp(pairing_status=5), source=DONGLE)
            nameless = pb.DongleApp(msg_id=4)
            nameless.pairing_status = 9
            sim.send_report(nameless, source=DONGLE)
            sim.send_report(pb.DongleApp(msg_id=77), source=DONGLE)
            wait_until(lambda: len(CALLS) == 4, what='callbacks')
            time.sleep(0.1)
            print(json.dumps(CALLS))
            print(json.dumps(logs({DATA!r})))
            print(json.dumps([pasko.get_afe_buffer(10, True), pasko.get_imu_buffer(10, True),
                              pasko.get_mag_buffer(10, True)]))
    """)
    calls, data_logs, buffers = (json.loads(line) for line in out.strip().splitlines())
    assert calls == [
        ["kit", '{"Sensor2App":{"msgId":9,"deviceInfo":{"model":"S1"},"imuData2":{"seqNum":5}}}'],
        ["kit", '{"Dongle2App":{"pairingStatus":"PAIR_REFUSED"}}'],
        ["kit", ""],
        ["kit", '{"Dongle2App":{"msgId":77}}'],
    ]
    assert len(data_logs) == 3
    assert all(m.startswith("Received message: Dongle2App(DongleApp { ") for m in data_logs)
    assert "pairing_status: PairRefused" in data_logs[0]
    assert "msg_id: 4," in data_logs[1] and "pairing_status: 9" in data_logs[1]
    assert buffers == [[[1.0, 0.0, K * 1e6], [2.0, 0.0]], [[3]], [[4]]]


def test_decoding():
    out = run_kit(f"""
        with KitSim() as sim:
            run(open_kit(sim))
            settle(sim)
            sim.send_report(afe_report(7, [b'\\x7f\\xff', b'\\xff\\x80\\x00\\x00\\x00', b'\\x00\\x01'], 0xFFFFFFFF))
            sim.send_report(afe_report(8, [b'\\x01' * 4, b'\\x02' * 3], 3))
            sim.send_report(afe_report(4294967295, []))
            sim.send_report(imu_report(40000, bytes(range(12)), b'\\xff\\xff\\x00\\x80\\xff\\x7f'))
            sim.send_report(imu_report(70000, b'\\x01' * 5, b'\\x01\\x00\\x02\\x00\\x03\\x00'))
            sim.send_report(mag_report(70000, b'\\xfe\\xff\\x00\\x00\\x10\\x00'))
            settle(sim)
            print(json.dumps([pasko.get_afe_buffer(10, False), pasko.get_imu_buffer(10, False),
                              pasko.get_mag_buffer(10, False)]))
            print(json.dumps(logs({AFE!r}, 'ERROR')))
    """)
    (afe, imu, mag), errors = (json.loads(line) for line in out.strip().splitlines())
    assert afe == [
        [7.0, 4294967295.0, (8388607 * K) * 1e6, (-8388608 * K) * 1e6, K * 1e6],
        [8.0, 3.0],
        [4294967295.0, 0.0],
    ]
    assert afe[0][2] == pytest.approx(403333.3333333)
    assert afe[0][3] == pytest.approx(-403333.3814144)
    assert afe[0][4] == pytest.approx(0.0480810858505)
    # The sequence numbers whole, as in the AFE rows: past 16 bits nothing is cut.
    assert imu == [
        [40000, 0x0100, 0x0302, 0x0504, 0x0706, 0x0908, 0x0B0A, -1, -32768, 32767],
        [70000, 1, 2, 3],
    ]
    assert mag == [[70000, -2, 0, 16]]
    assert errors == ["Invalid data length: 7", "Invalid data length: 5"]


# Each case: the AFE length setting, how many reports to append, then a list
# of reads (take, clean) with the sequence numbers each must return.
BUFFER_CASES = {
    "take 0 keeps": (1000, 5, [((0, False), []), ((10, False), [1, 2, 3, 4, 5])]),
    "take 0 with clean empties": (1000, 5, [((0, True), []), ((10, False), [])]),
    "take beyond the count": (1000, 3, [((99, False), [1, 2, 3]), ((99, False), [])]),
    "2 without clean twice": (1000, 5, [((2, False), [4, 5]), ((2, False), [2, 3]), ((9, False), [1])]),
    "2 with clean": (1000, 5, [((2, True), [4, 5]), ((9, False), [])]),
    "length 3": (3, 5, [((9, False), [3, 4, 5])]),
    "length 0": (0, 5, [((9, False), [])]),
}


@pytest.fixture(scope="module")
def buffer_outcomes():
    out = run_kit(f"""
        cases = {BUFFER_CASES!r}
        results = {{}}
        with KitSim() as sim:
            run(open_kit(sim))
            for name, (length, count, reads) in cases.items():
                pasko.pasko_clear_afe_buffer()
                pasko.pasko_set_afe_buffer_cfg(length)
                for i in range(1, count + 1):
                    sim.send_report(afe_report(i, []))
                settle(sim)
                results[name] = [[int(row[0]) for row in pasko.get_afe_buffer(*args)] for args, _ in reads]

            # Lowering the length trims only at the next append.
            pasko.pasko_clear_afe_buffer()
            pasko.pasko_set_afe_buffer_cfg(1000)
            for i in range(500):
                sim.send_report(afe_report(i, []))
            settle(sim)
            pasko.pasko_set_afe_buffer_cfg(10)
            kept = [int(r[0]) for r in pasko.get_afe_buffer(1000, False)]
            pasko.pasko_set_afe_buffer_cfg(1000)
            for i in range(500):
                sim.send_report(afe_report(i, []))
            settle(sim)
            pasko.pasko_set_afe_buffer_cfg(10)
            sim.send_report(afe_report(500, []))
            settle(sim)
            results['lowered'] = [len(kept), [int(r[0]) for r in pasko.get_afe_buffer(1000, True)]]

            # Three buffers, three lengths.
            pasko.pasko_set_afe_buffer_cfg(1)
            pasko.pasko_set_imu_buffer_cfg(2)
            pasko.pasko_set_mag_buffer_cfg(3)
            for i in range(5):
                sim.send_report(afe_report(i, []))
                sim.send_report(imu_report(i, b'', b''))
                sim.send_report(mag_report(i, b''))
            settle(sim)
            pasko.pasko_clear_imu_buffer()
            results['independent'] = [[r[0] for r in f(9, False)] for f in
                                      (pasko.get_afe_buffer, pasko.get_imu_buffer, pasko.get_mag_buffer)]
        print(json.dumps(results))
    """)
    return json.loads(out)


@pytest.mark.parametrize("name", list(BUFFER_CASES))
def test_buffer_reads(buffer_outcomes, name):
    assert buffer_outcomes[name] == [want for _, want in BUFFER_CASES[name][2]]


def test_lowered_length_trims_at_the_next_append(buffer_outcomes):
    kept, after = buffer_outcomes["lowered"]
    assert kept == 500
    assert after == list(range(491, 501))


def test_three_buffers_are_independent(buffer_outcomes):
    assert buffer_outcomes["independent"] == [[4], [], [2, 3, 4]]


def test_buffer_function_arguments():
    run_kit("""
        assert pasko.get_afe_buffer.__text_signature__ == '(take, clean)'
        assert pasko.pasko_set_imu_buffer_cfg.__text_signature__ == '(imu_buffer_len)'
        assert pasko.__all__[5:] == ['PyPaskoDevice', 'pasko_set_afe_buffer_cfg', 'pasko_set_imu_buffer_cfg',
            'pasko_set_mag_buffer_cfg', 'pasko_clear_afe_buffer', 'pasko_clear_imu_buffer',
            'pasko_clear_mag_buffer', 'get_afe_buffer', 'get_imu_buffer', 'get_mag_buffer']
        assert pasko.get_mag_buffer(take=3, clean=True) == []
        assert pasko.pasko_set_mag_buffer_cfg(mag_buffer_len=2 ** 64 - 1) is None
        for call, exc, text in [
                (lambda: pasko.get_afe_buffer(-1, False), OverflowError, None),
                (lambda: pasko.get_imu_buffer(1, 1), TypeError, "'clean'"),
                (lambda: pasko.get_mag_buffer(1.0, True), TypeError, "'take'"),
                (lambda: pasko.pasko_set_afe_buffer_cfg(2 ** 64), OverflowError, None),
                (lambda: pasko.pasko_set_imu_buffer_cfg(None), TypeError, "'imu_buffer_len'"),
                (lambda: pasko.get_afe_buffer(1), TypeError, None)]:
            try:
                call()
                raise AssertionError(text)
            except exc as e:
                assert text is None or text in str(e), e
    """)


def test_reading_while_the_kit_streams():
    # A Python thread takes rows while the dispatch appends: no deadlock, every
    # row whole and matching what the kit sent for its sequence number.
    run_kit(f"""
        K = {K!r}
        for f in (pasko.pasko_set_afe_buffer_cfg, pasko.pasko_set_imu_buffer_cfg, pasko.pasko_set_mag_buffer_cfg):
            f(100000)
        rows = {{'afe': [], 'imu': [], 'mag': []}}
        stop = threading.Event()
        def reader():
            while not stop.is_set():
                rows['afe'] += pasko.get_afe_buffer(7, False)
                rows['imu'] += pasko.get_imu_buffer(5, False)
                rows['mag'] += pasko.get_mag_buffer(3, False)
        with KitSim(stream_period=0.0005) as sim:
            async def body():
                dev, _ = await open_kit(sim)
                await dev.start_sensor_data_stream()
                t = threading.Thread(target=reader)
                t.start()
                await asyncio.sleep(1.0)
                await dev.stop_sensor_data_stream()
                return t
            t = run(body())
            sim.wait_for_requests(2)
            settle(sim)
            stop.set()
            t.join(10)
            assert not t.is_alive()
        rows['afe'] += pasko.get_afe_buffer(10 ** 6, True)
        rows['imu'] += pasko.get_imu_buffer(10 ** 6, True)
        rows['mag'] += pasko.get_mag_buffer(10 ** 6, True)
        n = sim.streamed
        assert n > 30, n
        assert sorted(int(r[0]) for r in rows['afe']) == list(range((n + 2) // 3))
        for r in rows['afe']:
            s = int(r[0])
            assert r == [float(s), float(s & 0xFF)] + [((s * 1000 - 4000 + c) * K) * 1e6 for c in range(8)], r
        for r in rows['imu']:
            s = r[0]
            assert r == [s, s, -s, 100, 1, 2, -3 - s], r
        for r in rows['mag']:
            assert r[1:] == [r[0], 7, -7], r
        assert len(rows['imu']) == (n + 1) // 3 and len(rows['mag']) == n // 3
    """)
