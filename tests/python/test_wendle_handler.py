"""The cap's message handler through the whole path: simulated cap, TCP,
MessageParser, dispatch, handler, buffers and the message-response callback."""
import json

from cap_proc import run_cap


def test_five_outcomes_and_notifications():
    r = run_cap("""
        client, parser = await connect(sim)
        pb = sim.pb
        out = {}
        # JSON path: a MainApp with only msg_id and device_info
        m = pb.MainApp(msg_id=5)
        m.device_info.model, m.device_info.sn = "WCAP", "SN9"
        await sim.send_message(m)
        # a BleApp from the BLE module: logged as text, then notified
        b = pb.BleApp(msg_id=3, wifi_status=pb.WIFI_STATUS_CONN_SUCCESS)
        await sim.send_message(b, src=cap_sim.BLE)
        # imu without data (and no eeg): JSON path
        m = pb.MainApp(msg_id=7)
        m.imu.config.freq = pb.IMU_SR_100HZ
        await sim.send_message(m)
        # imu data: buffered, not notified
        m = pb.MainApp(msg_id=8)
        m.imu.data.timestamp = 77
        m.imu.data.accel.cord_x = 1.5
        await sim.send_message(m)
        # eeg blocks together with imu data: the blocks are buffered, the imu dropped
        m = sim.eeg_message([(10, pattern_block(10)), (11, pattern_block(11))])
        m.msg_id = 9
        m.imu.data.timestamp = 78
        await sim.send_message(m)
        # lead-off data of another chip: neither buffered nor notified
        m = sim.eeg_message([(1, pattern_block(1))], lead_off_chip=2)
        m.msg_id = 10
        await sim.send_message(m)
        await sync(sim)
        out["resp"] = [(d, json.loads(t)) for d, t in RESP if '"model":"sync"' not in t]
        out["received"] = logs(level="INFO")
        out["eeg"] = [row[0] for row in w.get_eeg_buffer(100, True)]
        out["imu"] = w.get_imu_buffer(100, True)
        return out
    """)
    resp = r["resp"]
    assert [d for d, _ in resp] == ["cap-1"] * 3
    assert resp[0][1] == {"Mcu2App": {"msgId": 5, "deviceInfo": {"model": "WCAP", "sn": "SN9"}}}
    assert resp[1][1] == {"Ble2App": {"msgId": 3, "wifiStatus": "CONN_SUCCESS"}}
    assert resp[2][1]["Mcu2App"]["msgId"] == 7 and "imu" in resp[2][1]["Mcu2App"]
    assert r["received"] == ["Received message: Ble2App(BleApp { msg_id: 3, error: ConfigErrSuccess, "
                             "device_info: None, wifi_config: None, wifi_status: ConnSuccess, ota_resp: None })"]
    assert r["eeg"] == [10.0, 11.0]
    assert r["imu"] == [[77.0, 1.5, 0.0, 0.0]]


def test_configuration_recorded_cleared_and_always_notified():
    r = run_cap("""
        client, parser = await connect(sim)
        pb = sim.pb
        def config(mid, freq, gain, source):
            m = pb.MainApp(msg_id=mid)
            m.eeg.config.freq, m.eeg.config.gain, m.eeg.config.source = freq, gain, source
            return m
        steps = []
        await sim.send_eeg([1, 2, 3, 4])
        await sim.send_message(config(1, 0, 0, 0))          # equals the initial record
        await sync(sim)
        steps.append(len(w.get_eeg_buffer(100, False)))
        await sim.send_message(config(2, 2, 7, 1))          # a change: logged, buffer emptied
        await sync(sim)
        steps.append(len(w.get_eeg_buffer(100, False)))
        await sim.send_eeg([5, 6])
        await sim.send_message(config(3, 2, 7, 1))          # the same again: nothing
        await sync(sim)
        steps.append(len(w.get_eeg_buffer(100, False)))
        notified = [json.loads(t)["Mcu2App"].get("msgId") for _, t in RESP if '"model":"sync"' not in t]
        return {"steps": steps, "updates": logs(level="INFO"), "notified": notified}
    """)
    assert r["steps"] == [4, 0, 2]
    assert r["updates"] == ['Updated eeg config: {"freq":"EEG_SR_500Hz","gain":"EEG_GAIN_24","source":"NORMAL"}']
    assert r["notified"] == [1, 2, 3]


def test_sequence_check_lines():
    r = run_cap("""
        client, parser = await connect(sim)
        cases = {}
        async def run(name, groups, take=None):
            w.clear_eeg_buffer()
            LOGS.records.clear()
            for ts in groups:
                await sim.send_eeg(ts)
                await sync(sim)
                if take is not None:
                    w.get_eeg_buffer(take, False)
                    take = None
            cases[name] = logs(level="INFO") + ["W " + t for t in logs(level="WARNING")]
        await run("999-1000", [[999], [1000]])
        await run("999-2000", [[999], [2000]])
        await run("wrap", [[2**32 - 1], [0]])
        await run("3-5678", [[3], [5, 6, 7, 8]])
        await run("first", [[123456]])
        await run("partial take", [[10, 11, 12, 13], [14]], take=2)
        # sample_1 absent: appended without any check
        w.clear_eeg_buffer()
        LOGS.records.clear()
        await sim.send_eeg([50])
        await sim.send_blocks([None, (900, pattern_block(900)), (901, pattern_block(901))])
        await sync(sim)
        cases["no sample_1"] = logs()
        cases["no sample_1 rows"] = [row[0] for row in w.get_eeg_buffer(10, True)]
        return cases
    """)
    assert r["999-1000"] == ["EEG SeqNum: 1000"]
    assert r["999-2000"] == ["W EEG SeqNum not continuous: 999 -> 2000"]
    assert r["wrap"] == ["EEG SeqNum: 0"]
    assert r["3-5678"] == ["W EEG SeqNum not continuous: 3 -> 5"]
    assert r["first"] == []
    assert r["partial take"] == ["W EEG SeqNum not continuous: 11 -> 14"]
    assert r["no sample_1"] == []
    assert r["no sample_1 rows"] == [50.0, 900.0, 901.0]


def test_stream_faults_keep_blocks_whole():
    # Frames split to single bytes, coalesced, with garbage between them and
    # with bad CRCs: good frames all arrive, bad ones are dropped.
    r = run_cap("""
        client, parser = await connect(sim)
        out = {}
        for mode in ("bytes", "coalesce", "whole"):
            w.clear_eeg_buffer()
            sim.write_mode = mode
            sim.garbage = b"\\x00VLM\\xff" if mode != "whole" else b""
            sim.frames_sent = 0
            sim.bad_crc_every = 3 if mode == "whole" else 0
            await sim.send_eeg(range(0, 24))
            sim.bad_crc_every = 0
            await sync(sim)
            out[mode] = [int(row[0]) for row in w.get_eeg_buffer(1000, True)]
        return out
    """)
    assert r["bytes"] == list(range(24))
    assert r["coalesce"] == list(range(24))
    # frames 3 and 6 of the six (blocks 8..11 and 20..23) carried a bad CRC
    assert r["whole"] == [t for t in range(24) if not (8 <= t < 12 or 20 <= t < 24)]


def test_unnamed_enum_value_reaches_the_handler():
    r = run_cap("""
        client, parser = await connect(sim)
        b = sim.pb.BleApp(msg_id=3)
        b.error = 9                       # a ConfigErr value without a name
        await sim.send_message(b, src=cap_sim.BLE)
        m = sim.pb.MainApp(msg_id=4)
        m.err = 9
        await sim.send_message(m)
        await sync(sim)
        return {"resp": [t for _, t in RESP if '"model":"sync"' not in t], "lines": logs(level="INFO")}
    """)
    assert r["resp"] == ["", ""]
    assert len(r["lines"]) == 1 and "9" in r["lines"][0] and r["lines"][0].startswith("Received message: Ble2App(")
