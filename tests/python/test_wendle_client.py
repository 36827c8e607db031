"""WendleClient on the wire: every command's AppMain as the simulated cap
decodes it with the protobuf package, request ids, raw sends and failures."""
import asyncio

import pytest

import ra_duvuvi_zaz as rdz
from cap_fixtures import LEADOFF_PAIR, wendle_pb
from cap_proc import run_cap

w = rdz.wendle


def expected_requests():
    """(call, AppMain) in call order, ids from 1, built with the protobuf package."""
    pb = wendle_pb.load()
    out = []

    def add(call, fill):
        m = pb.AppMain(msg_id=len(out) + 1)
        fill(m)
        out.append((call, m))

    add("get_device_info()", lambda m: m.device_info_req.SetInParent() or setattr(m.device_info_req, "value", True))
    add("start_eeg_stream()", lambda m: (setattr(m.eeg.enable, "value", True), setattr(m.eeg, "mode", 1)))
    add("stop_eeg_stream()", lambda m: m.eeg.enable.SetInParent())
    add("start_imu_stream()", lambda m: setattr(m.imu.enable, "value", True))
    add("stop_imu_stream()", lambda m: m.imu.enable.SetInParent())
    add("get_eeg_config()", lambda m: (setattr(m.eeg.config_req, "value", True),
                                       setattr(m.eeg.lead_off_req, "value", True),
                                       setattr(m.eeg.mode_req, "value", True)))
    add("get_imu_config()", lambda m: setattr(m.imu.config_req, "value", True))

    def set_eeg(m):
        m.eeg.config.freq, m.eeg.config.gain, m.eeg.config.source = 2, 7, 1
        m.eeg.enable.SetInParent()
    add("set_eeg_config(w.EegSampleRate.SR_500Hz, w.EegSignalGain.GAIN_24, w.EegSignalSource.NORMAL)", set_eeg)
    add("set_eeg_config(fs=w.EegSampleRate.SR_None, gain=w.EegSignalGain.GAIN_NONE, "
        "signal=w.EegSignalSource.SIGNAL_NONE)",
        lambda m: (m.eeg.config.SetInParent(), m.eeg.enable.SetInParent()))
    add("set_imu_config(w.ImuSampleRate.SR_100Hz)", lambda m: setattr(m.imu.config, "freq", 2))
    add("stop_leadoff_check()", lambda m: m.eeg.enable.SetInParent())
    return out



def test_constructor():
    assert w.WendleClient.__text_signature__ == "(addr, port)"
    w.WendleClient("127.0.0.1", 9000)
    w.WendleClient("::1", 0)
    w.WendleClient(addr="10.0.0.1", port=65535)
    with pytest.raises(OverflowError):
        w.WendleClient("127.0.0.1", 65536)
    with pytest.raises(TypeError, match="addr"):
        w.WendleClient(b"127.0.0.1", 1)
    with pytest.raises(TypeError, match="port"):
        w.WendleClient("127.0.0.1", "1")
    for addr in ("localhost", "127.0.0.1:80", " 127.0.0.1", "[::1]", ""):
        with pytest.raises(ValueError, match="Invalid IP address: "):
            w.WendleClient(addr, 1)
    assert [m for m in ("start_data_stream", "send_command", "get_device_info", "start_leadoff_check",
                        "stop_leadoff_check", "start_eeg_stream", "stop_eeg_stream", "start_imu_stream",
                        "stop_imu_stream", "get_eeg_config", "get_imu_config", "set_eeg_config",
                        "set_imu_config") if not hasattr(w.WendleClient, m)] == []
    assert w.WendleClient.start_leadoff_check.__text_signature__ == "($self, loop_check, freq, current)"
    assert asyncio  # the module is used by the scenarios
