"""The Python protobuf package as an independent oracle for our codec.

The schemas are compiled with `protoc --python_out`; messages built or parsed
by the Python package must come out of our strict decoder and canonical
encoder byte for byte as the package serialises them (the package writes a
-0.0 float, we never do: those cases expect the difference).
"""
import importlib
import math
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    protoc = shutil.which("protoc")
    if protoc is None:
        pytest.skip("protoc is not installed")
    pytest.importorskip("google.protobuf")
    out = tmp_path_factory.mktemp("pb2")
    protos = sorted(str(p) for p in (ROOT / "proto").glob("*.proto"))
    subprocess.run([protoc, f"-I{ROOT / 'proto'}", f"--python_out={out}", *protos], check=True)
    sys.path.insert(0, str(out))
    try:
        mods = {name: importlib.import_module(f"{name}_pb2") for name in ("options", "orvex", "wendle", "pasko")}
    finally:
        sys.path.remove(str(out))
    return mods


@pytest.fixture(scope="module")
def probe():
    """The codec's probes, in a process of their own (see proto_probe.py)."""
    from proto_probe import ProtoProbe
    p = ProtoProbe()
    yield p
    p.close()


def _type(pb, full_name):
    package, name = full_name.split(".", 1)
    mod = pb[package.split("_")[0]]
    obj = mod
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def _canonical(msg):
    msg.DiscardUnknownFields()
    return msg.SerializeToString(deterministic=True)


# ---------------------------------------------------------------- messages built by the package

def _cap_messages(w):
    out = []

    m = w.AppMain(msg_id=5)
    m.eeg.config.freq = w.EEG_SR_250HZ
    m.eeg.config.gain = w.EEG_GAIN_4
    m.eeg.config.source = w.SIGNAL_SOURCE_NORMAL
    out.append(("AppMain", m))

    m = w.AppMain()
    m.ota_cfg.cmd = w.OTA_CMD_OTA_START
    m.ota_cfg.file_size = 1000
    out.append(("AppMain ota", m))

    m = w.AppMain()
    m.eeg.SetInParent()
    m.device_info_req.SetInParent()
    out.append(("AppMain empty parts", m))

    m = w.AppMain(msg_id=0xFFFFFFFF)
    m.imu.config.freq = w.IMU_SR_100HZ
    m.imu.config.mag_type = w.IMU_TYPE_CALIBRATED_DATA
    m.imu.config.correction.mag_soft_iron_c.x = 1.0
    m.imu.config.correction.acc.z = -3.25
    m.imu.config.gyro_coefficient = 0.5
    m.imu.enable.value = True
    m.eeg.lead_off.chip = w.LEAD_CHIP_4
    m.eeg.lead_off.ac_freq = w.AC_FREQ_AC_FDR_4
    m.eeg.lead_off.current = w.LEAD_CURRENT_6NA
    m.eeg.mode = w.EEG_MODE_LEAD_OFF
    m.eeg.mode_req.SetInParent()
    out.append(("AppMain rich", m))

    for flag in (True, False):
        m = w.AppBle(msg_id=1)
        m.wifi_status_req.value = flag
        out.append((f"AppBle wifi_status_req {flag}", m))

    m = w.AppBle(msg_id=7)
    m.device_info.model = "M"
    m.device_info.sn = "S1"
    m.device_info_req.value = True
    m.wifi_config_req.SetInParent()
    out.append(("AppBle info", m))

    m = w.AppBle(msg_id=2)
    m.wifi_config.band_40mhz.value = 1
    m.wifi_config.wpa_config.security = w.SECURITY_WPA2_MIXED_PSK
    m.wifi_config.wpa_config.ssid = "my \"net\"\t"
    m.wifi_config.wpa_config.password = "p\\w\n"
    out.append(("AppBle wifi", m))

    m = w.AppBle()
    m.ota_cfg.ota_data.SetInParent()
    m.ota_cfg.file_md5 = "d41d8cd98f00b204e9800998ecf8427e"
    out.append(("AppBle ota", m))

    m = w.MainApp(msg_id=9)
    m.eeg.data.sample_1.timestamp = 100
    m.eeg.data.sample_2.timestamp = 101
    m.eeg.data.freq = w.EEG_SR_250HZ
    m.eeg.data.gain = w.EEG_GAIN_24
    out.append(("MainApp eeg", m))

    m = w.MainApp(err=w.CONFIG_ERR_PARAMETER)
    for i in range(1, 5):
        s = getattr(m.eeg.data, f"sample_{i}")
        s.timestamp = i
        s.data = bytes(range(i * 27))
    m.imu.data.timestamp = 77
    m.imu.data.accel.cord_x = 1.5
    m.imu.data.accel.cord_z = -2.0
    m.imu.data.accel.type = w.IMU_TYPE_RAW_DATA
    m.imu.data.mag.type = 9  # unnamed values survive
    m.imu.data.freq = w.IMU_SR_50HZ
    m.ota_resp.state = w.OTA_STATE_ABORT
    m.ota_resp.offset = 4096
    m.device_info.mac = bytes([1, 2, 3, 4, 5, 0xFF])
    m.device_info.fw_version = "caf\u00e9"
    out.append(("MainApp rich", m))

    m = w.BleApp(msg_id=3, wifi_status=w.WIFI_STATUS_CONN_SUCCESS)
    out.append(("BleApp status", m))

    m = w.BleApp(msg_id=3, error=3, wifi_status=9)
    m.wifi_config.band_40mhz.SetInParent()
    out.append(("BleApp odd", m))

    m = w.BleApp(wifi_status=-2)
    out.append(("BleApp negative enum", m))

    x = w.Xyz(x=float("nan"), y=1e-7, z=1e16)
    out.append(("Xyz nan", x))
    return out


def _kit_messages(k):
    out = []

    m = k.AppSensor(msg_id=7)
    m.afe_config.sample_rate = k.AFE_SAMPLE_RATE_500
    m.afe_config.channel_bits = 255
    out.append(("AppSensor afe", m))

    out.append(("AppToControlBox stop", k.AppToControlBox(msg_cmd=k.MSG_CMD_STOP_DATA_STREAM)))

    m = k.AppToControlBox(msg_id=300)
    m.hall_config.port = k.CTRL_BOX_PORT_B
    m.acc_config.imu_calibration.acc_correction.y = 2.0
    m.mag_config.mag_calibration.mag_soft_iron_correction.add(x=1.0)
    m.mag_config.mag_calibration.mag_soft_iron_correction.add()
    m.device_info_cfg.SetInParent()
    out.append(("AppToControlBox rich", m))

    m = k.AppSensor(msg_cmd=5)
    m.flex_config.SetInParent()
    m.ppg_config.ppg_mode = k.PPG_MODE_HRV
    m.ble_conf.device_name = "kit\u00e9"
    m.ble_conf.mac_address = b"\xff\x00\x80"
    m.ble_conf.pair_cmd = k.PAIR_CMD_VERIFY
    m.imu_config.imu_sr = k.PASKO_IMU_SAMPLE_RATE_400
    m.imu_config.imu_calibration.gyro_correction.z = 2.5
    m.ota_cfg.ota_data.data = b"\x00\x01"
    m.ota_cfg.ota_data.finished = True
    out.append(("AppSensor rich", m))

    m = k.AppDongle(msg_type=-1)
    m.setup_info.usb_info.usb_pid = 0x1234
    m.setup_info.mac_address = b"\x01\x02"
    out.append(("AppDongle", m))

    m = k.SensorApp(msg_id=1, device_event=k.DEVICE_EVENT_PORT_DISCONNECTED)
    m.afe_data.seq_num = 1
    m.afe_data.channel_adc_value.extend([b"", b"\x00\x00\x01"])
    m.imu_data.eular_raw_data.extend([1.0, -2.5, 3.0])
    m.imu_data.acc_correction_data.extend([float("nan"), 1e20])
    m.imu_data2.seq_num = 2
    m.mag_data.mag_correction_data.extend([0.25])
    m.mag_resp.resp_err = k.CONFIG_ERR_CODE_PARAMETER
    m.mag_resp.config.mag_sr = k.MAG_SAMPLE_RATE_100
    m.imu_resp.acc_coefficient = 0.5
    m.imu_resp.config.imu_calibration.acc_correction.z = 1.0
    m.ppg_info.chip = k.PPG_CHIP_GH3011
    m.ppg_info.version = "v1"
    m.ppg_data.report.raw.add(green1=-3, red=4)
    m.ppg_data.report.raw.add()
    m.ppg_data.report.algo.add(op_mode=k.ALGO_OP_MODE_SPO2_CALIBRATION, hr=60, spo2_lsq_flag=True,
                               scd_state=k.SCD_STATUS_ON_SKIN)
    m.device_info.sensor_type = k.SENSOR_TYPE_ARM_8CH
    m.device_info.commit_hash = "abc"
    m.ota_resp.state = k.OTA_STATE_DOWNLOAD_FINISHED
    m.ota_resp.offset = 4096
    out.append(("SensorApp rich", m))

    m = k.ControlBoxToApp(msg_id=7)
    m.port_stat.port_connected_bits = 5
    m.port_stat.box_sensor_list.extend([1, 0, 2, 9])
    m.hall_data.hall_value = b"\x01"
    m.hall_data.sample_rate = k.SAMPLING_RATE_200
    m.flex_data.channel_adc_value.append(b"\x05")
    m.acc_data.acc_correction_data.extend([-0.5])
    out.append(("ControlBoxToApp", m))

    out.append(("DongleApp", k.DongleApp(pairing_status=k.PAIRING_STATUS_PAIR_REFUSED)))
    return out


def _hand_messages(o):
    out = []
    m = o.UAppToMtr()
    m.ota_operation_request.cmd_code = o.OTA_CMD_OTACMD_ENTER_OTA
    out.append(("UAppToMtr ota", m))
    m = o.UAppToMtr()
    m.hand_info_req.req = True
    m.factory_req.set_debug_level = 3
    out.append(("UAppToMtr factory", m))
    m = o.UMainToAppStd(message_id=5)
    m.hand_config.gesture_to_locked = 1
    out.append(("UMainToAppStd", m))
    m = o.UMtrToApp()
    m.ota_resp.cmd_code = o.OTA_CMD_OTACMD_SEND_FW_DATA
    m.ota_resp.cmd_status = 99
    m.ota_resp.cmd_extra_info.next_offset_expected = 0
    m.hand_info_resp.board_sn = "SN-\u00e9"
    m.hand_info_resp.bat_volt = 7.4
    m.hand_info_resp.finger_fault.finger_fault_status.extend([0, -3])
    m.hand_info_resp.force_control_paras.stall_current_force_full.extend([0, -1, 300])
    m.hand_info_resp.hand_defs_vars.finger_attr.fin_2_mtr_map = b"\x00\xff"
    m.factory_resp.build_info.timestamp = 2**64 - 1
    out.append(("UMtrToApp rich", m))
    return out


def _all_messages(pb):
    return (_cap_messages(pb["wendle"]) + _kit_messages(pb["pasko"]) + _hand_messages(pb["orvex"]))


def test_encoder_agrees_with_the_package(pb, probe):
    msgs = _all_messages(pb)
    assert len(msgs) > 25
    for label, msg in msgs:
        name = msg.DESCRIPTOR.full_name
        theirs = msg.SerializeToString(deterministic=True)
        ours = probe.proto_encode(name, theirs)
        assert ours == theirs, label
        back = type(msg)()
        back.ParseFromString(ours)
        assert back.SerializeToString(deterministic=True) == theirs, label


def test_negative_zero_is_ours_to_drop(pb, probe):
    w, k = pb["wendle"], pb["pasko"]
    for cls in (w.Xyz, k.Xyz):
        theirs = cls(x=0.0, y=-0.0, z=1.5).SerializeToString()
        assert len(theirs) == 10  # the package writes -0.0
        assert probe.proto_encode(cls.DESCRIPTOR.full_name, theirs) == bytes([0x1D, 0x00, 0x00, 0xC0, 0x3F])
    r = k.ImuConfResp(acc_coefficient=-0.0, gyro_coefficient=2.0)
    ours = probe.proto_encode("pasko_proto.ImuConfResp", r.SerializeToString())
    assert ours == k.ImuConfResp(gyro_coefficient=2.0).SerializeToString()


# ---------------------------------------------------------------- payloads made by hand

def _varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _key(field, wt):
    return _varint((field << 3) | wt)


def _ld(field, body):
    return _key(field, 2) + _varint(len(body)) + body


def _vi(field, v):
    return _key(field, 0) + _varint(v)


def _f32(field, v):
    import struct
    return _key(field, 5) + struct.pack("<f", v)


# Valid payloads of the native tests: merges, last-wins, unknown fields,
# unpacked lists, out-of-range varints. Both decoders must agree on what they mean.
VALID_PAYLOADS = [
    ("wendle_proto.EegAcqRequest", _ld(6, b"")),
    ("wendle_proto.EegAcqRequest", _ld(6, _vi(1, 5))),
    ("wendle_proto.WiFiConfig", _ld(1, b"")),
    ("wendle_proto.EegConfig", _vi(1, 9)),
    ("wendle_proto.ImuConfig", _ld(5, _ld(1, _f32(1, 1.0))) + _ld(5, _ld(2, _f32(2, 2.0)))),
    ("wendle_proto.EegConfig", _vi(2, 3) + _vi(2, 5)),
    ("wendle_proto.MainApp", _vi(2, 1) + _vi(2, 3)),
    ("wendle_proto.ImuData", _ld(2, _f32(2, 1.0) + _f32(3, 2.0)) + _ld(2, _f32(3, 3.0))),
    ("wendle_proto.OtaData", _vi(3, 2)),
    ("wendle_proto.EegLeadOffConfig", _vi(1, 2) + _vi(9, 300) + _vi(5, 7)),
    ("wendle_proto.EegLeadOffConfig", _vi(1, 2) + _key(9, 1) + b"\xaa" * 8 + _vi(5, 7)),
    ("wendle_proto.EegLeadOffConfig", _vi(1, 2) + _key(9, 3) + _vi(1, 1) + _key(9, 4) + _vi(5, 7)),
    ("wendle_proto.ImuValue", _f32(1, 4.0)),
    ("wendle_proto.AppMain", b"\x10\x01"),
    ("wendle_proto.MainApp", b""),
    ("wendle_proto.AppBle", b"\x08\x05"),
    ("wendle_proto.AppBle", b"\x08\x80\x80\x80\x80\x10"),
    ("wendle_proto.AppBle", b"\x08\xff\xff\xff\xff\x0f"),
    ("wendle_proto.AppBle", b"\x12\x00\x08\x03"),
    ("wendle_proto.AppBle", b"\x42\x00"),
    ("wendle_proto.AppBle", b"\x42\x02\x08\x01\x42\x00"),
    ("wendle_proto.DeviceInfo", _ld(3, bytes([1, 2, 3, 4, 5, 0xFF]))),
    ("wendle_proto.EegData", _ld(3, b"")),
    ("pasko_proto.AppSensor", _vi(2, 5)),
    ("pasko_proto.DeviceSetupInfo", _ld(1, b"x") + _ld(2, b"m")),
    ("pasko_proto.ImuData", _vi(2, 1) + _ld(3, b"\x01") + _f32(5, 2.0) + _vi(1, 9)),
    ("pasko_proto.ImuData", _f32(7, 1.0) + _f32(7, -2.5) + _f32(7, 3.0)),
    ("pasko_proto.ImuData", _f32(7, 1.0) + _ld(7, __import__("struct").pack("<ff", -2.5, 3.0))),
    ("pasko_proto.ControlBoxToApp", _ld(4, _ld(2, bytes([1, 3, 4])))),
    ("pasko_proto.PortStat", _vi(2, 1) + _ld(2, b"\x03") + _vi(2, 4)),
    ("pasko_proto.SensorApp", _ld(20, _vi(1, 1) + _ld(4, b"\x01\x02") + _ld(4, b""))),
    ("pasko_proto.SensorApp", _ld(10, _vi(1, 1) + _ld(4, b"\x01\x01") + _f32(9, 1.0))
     + _ld(10, _ld(4, b"\x02") + _f32(9, 2.0) + _vi(8, 3))),
    ("pasko_proto.DongleApp", _vi(5, 5)),
    ("pasko_proto.DongleApp", _ld(6, _vi(1, 2) + _vi(2, 4096))),
    ("pasko_proto.PpgData", _ld(4, _ld(1, _vi(1, 2**64 - 3) + _vi(4, 8)) + _ld(2, _vi(2, 60)) + _ld(1, _vi(3, 5)))),
    ("pasko_proto.AppDongle", _vi(1, 2**32 + 7)),
    ("orvex_proto.UAppToMainStd", _ld(1, _vi(1, 2))),
    ("orvex_proto.UAppToMainStd", _vi(11, 4294967297)),
    ("orvex_proto.UAppToMainStd", _ld(10, _vi(3, 0xFFFFFFFF))),
    ("orvex_proto.UMainToAppStd", _ld(8, b"\x01\x02\x03") + _vi(7, 9) + _ld(9, _vi(1, 5) + _vi(2, 6) + _vi(4, 1))),
    ("orvex_proto.MtrMovementResp", _ld(6, b"\x03\x00") + _vi(6, 9)),
    ("orvex_proto.UAppToMainStd", _ld(13, _vi(1, 1) + _ld(2, _vi(1, 100))) + _ld(13, _vi(1, 2))),
    ("orvex_proto.ExtraInfo", _vi(1, 5) + _vi(2, 3)),
    ("orvex_proto.ExtraInfo", _vi(1, 0)),
]


@pytest.mark.parametrize("type_name,payload", VALID_PAYLOADS)
def test_decoders_agree_on_valid_payloads(pb, probe, type_name, payload):
    msg = _type(pb, type_name)()
    msg.ParseFromString(payload)
    assert probe.proto_decode_error(type_name, payload) is None
    assert probe.proto_encode(type_name, payload) == _canonical(msg)


# Payloads both decoders must refuse (our description in the second column).
INVALID_PAYLOADS = [
    ("wendle_proto.BleApp", b"\x1a\x05\x0a\x01", "buffer underflow"),
    ("wendle_proto.BleApp", _ld(4, _ld(2, _ld(2, b"\xff"))), "invalid string value: data is not UTF-8 encoded"),
    ("wendle_proto.MainApp", b"\x00", "invalid tag value: 0"),
    ("wendle_proto.MainApp", b"\x1a\x06\x12\x04\x12\x02\x08\x80", "invalid varint"),
    ("wendle_proto.AppBle", b"\x1a\x02\x0a\x01", "buffer underflow"),
    ("wendle_proto.AppBle", b"\x1a\x03\x0a\x01\xff", "invalid string value: data is not UTF-8 encoded"),
    ("wendle_proto.AppBle", b"\x1a\x02\x0a\x03abc", "delimited length exceeded"),
    ("pasko_proto.SensorApp", _ld(12, _ld(5, bytes([0, 0, 0x80, 0x3F, 0, 0]))), "buffer underflow"),
    ("pasko_proto.SensorApp", _ld(12, _ld(5, bytes([0, 0, 0x80, 0x3F, 0, 0])) + _vi(1, 1)),
     "delimited length exceeded"),
    ("pasko_proto.AppSensor", _ld(4, _ld(1, b"a\xfe")), "invalid string value: data is not UTF-8 encoded"),
    ("pasko_proto.AppToControlBox", _key(9, 3) + _key(8, 4), "unexpected end group tag"),
]


@pytest.mark.parametrize("type_name,payload,description", INVALID_PAYLOADS)
def test_decoders_agree_on_invalid_payloads(pb, probe, type_name, payload, description):
    from google.protobuf.message import DecodeError

    with pytest.raises(DecodeError):
        _type(pb, type_name)().ParseFromString(payload)
    err = probe.proto_decode_error(type_name, payload)
    assert err is not None and f'description: "{description}"' in err


# ---------------------------------------------------------------- JSON and text of package-built messages

def test_json_and_text_of_package_built_messages(pb, probe):
    w, k = pb["wendle"], pb["pasko"]
    m = w.BleApp(msg_id=3, wifi_status=w.WIFI_STATUS_CONN_SUCCESS)
    data = m.SerializeToString()
    assert probe.proto_json("wendle_proto.BleApp", data) == '{"msgId":3,"wifiStatus":"CONN_SUCCESS"}'
    assert probe.proto_text("wendle_proto.BleApp", data, False) == (
        "BleApp { msg_id: 3, error: ConfigErrSuccess, device_info: None, wifi_config: None, "
        "wifi_status: ConnSuccess, ota_resp: None }")
    assert probe.proto_text("wendle_proto.BleApp", data, True).startswith("BleApp {\n    msg_id: 3,\n")

    v = w.ImuValue(cord_x=1.0, cord_y=-0.5, cord_z=0.00001, type=w.IMU_TYPE_RAW_DATA)
    assert probe.proto_text("wendle_proto.ImuValue", v.SerializeToString(), False) == (
        "ImuValue { cord_x: 1.0, cord_y: -0.5, cord_z: 1e-5, r#type: RawData }")

    s = k.AppSensor(msg_cmd=5)
    with pytest.raises(RuntimeError, match="^Invalid variant 5$"):
        probe.proto_json("pasko_proto.AppSensor", s.SerializeToString())
    p = k.PortStat(box_sensor_list=[0, 3])
    assert (probe.proto_json("pasko_proto.PortStat", p.SerializeToString())
            == '{"boxSensorList":["SENS_NONE","SENS_HALL"]}')

    x = k.Xyz(x=float("inf"))
    assert probe.proto_json("pasko_proto.Xyz", x.SerializeToString()) == '{"x":null}'
    assert math.isinf(x.x)
