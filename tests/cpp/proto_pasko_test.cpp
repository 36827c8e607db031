// The kit's wire messages on the shared codec: canonical bytes of requests,
// packed and unpacked lists, decode errors with their stacks, the JSON form
// and the one-line text form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pasko.pb.h"
#include "proto/json.hpp"
#include "proto/pasko/pasko_message.hpp"
#include "proto/text.hpp"
#include "proto/wire.hpp"
#include "proto_test_support.hpp"
#include "wendle.pb.h"

namespace {

using namespace rdz::proto;
using namespace rdz::testing;
using namespace rdz::proto::pasko;
using namespace pasko_proto;
using Stack = std::vector<std::pair<std::string_view, std::string_view>>;

// ---------------------------------------------------------------- encoding

TEST(ProtoPaskoEncode, RequestBytes) {
  AppSensor s;
  s.set_msg_id(7);
  s.mutable_afe_config()->set_sample_rate(AFE_SAMPLE_RATE_500);
  s.mutable_afe_config()->set_channel_bits(255);
  // Keys are field<<3|wire type: 0x08 is field 1 varint, 0xA2 0x01 is field 20 length-delimited
  // (20*8+2=162) with a 5-byte body, and 255 needs two varint bytes (0xFF 0x01), giving 10 bytes
  // in all.
  EXPECT_EQ(encode_message(s), (Bytes{0x08, 0x07, 0xA2, 0x01, 0x05, 0x08, 0x04, 0x10, 0xFF, 0x01}));
  EXPECT_EQ(encoded_size(s), 10u);

  AppToControlBox box;
  box.set_msg_cmd(MSG_CMD_STOP_DATA_STREAM);
  // Only msg_cmd is set, so the output is the single field 2 varint 7; the default msg_id is left
  // out.
  EXPECT_EQ(encode_message(box), (Bytes{0x10, 0x07}));
  box.mutable_hall_config()->set_port(CTRL_BOX_PORT_B);
  // 0xBA 0x01 is field 23 length-delimited (23*8+2=186), and its 2-byte body holds the port as
  // field 2 varint 2.
  EXPECT_EQ(encode_message(box), (Bytes{0x10, 0x07, 0xBA, 0x01, 0x02, 0x10, 0x02}));

  AppSensor flex;
  flex.mutable_flex_config();
  // A submessage that is present but empty is still written, as its key and a zero length.
  EXPECT_EQ(encode_message(flex), (Bytes{0xCA, 0x01, 0x00}));
  AppSensor acc_ppg;
  acc_ppg.mutable_acc_config();
  acc_ppg.mutable_ppg_config()->set_ppg_mode(PPG_MODE_HRV);
  // Both present submessages are written: field 21 is empty (0xAA 0x01 0x00) and field 30 holds
  // two bytes, with ppg_mode as field 1 varint 5.
  EXPECT_EQ(encode_message(acc_ppg), (Bytes{0xAA, 0x01, 0x00, 0xF2, 0x01, 0x02, 0x08, 0x05}));

  Xyz v;
  v.set_y(-0.0f);
  v.set_z(1.5f);
  // y = -0.0f is omitted just like zero. z is field 3 fixed32 (key 0x1D) with 1.5f written
  // little-endian.
  EXPECT_EQ(encode_message(v), (Bytes{0x1D, 0x00, 0x00, 0xC0, 0x3F}));

  MagCalibration mc;
  mc.add_mag_soft_iron_correction()->set_x(1.0f);
  mc.add_mag_soft_iron_correction();
  // Each list element gets its own field-4 record, so a default Xyz still costs a key and a zero
  // length.
  EXPECT_EQ(encode_message(mc), cat({ld(4, f32(1, 1.0f)), ld(4, {})}));

  AppDongle neg;
  neg.set_msg_type(static_cast<DongleMsgType>(-1));
  // A negative enum is sign-extended to 64 bits before varint encoding, giving nine 0xFF bytes
  // followed by 0x01.
  EXPECT_EQ(encode_message(neg), cat({key(2, 0), Bytes(9, 0xFF), {0x01}})) << "negative enums take ten bytes";
}

TEST(ProtoPaskoEncode, UnnamedEnumRoundTrips) {
  // 5 has no MsgCmd name (JSON rejects it further down), but decoding keeps the number, and
  // re-encoding writes the same bytes.
  auto s = decode_ok<AppSensor>(vi(2, 5));
  EXPECT_EQ(s.msg_cmd(), 5);
  EXPECT_EQ(encode_message(s), vi(2, 5));
}

// ---------------------------------------------------------------- decoding

TEST(ProtoPaskoDecode, EmptyAndSkippedFields) {
  // An empty payload decodes to a message whose encoded size is zero.
  EXPECT_EQ(decode_ok<SensorApp>({}).ByteSizeLong(), 0u);
  // Only field 2 reaches model. The field-1 record is read but does not change model.
  auto setup = decode_ok<DeviceSetupInfo>(cat({ld(1, {'x'}), ld(2, {'m'})}));
  EXPECT_EQ(setup.model(), "m");
  // Records for other field numbers, each with a different wire type, come before seq_num and do
  // not stop decoding; field 1 still yields 9.
  auto imu = decode_ok<ImuData>(cat({vi(2, 1), ld(3, {1}), f32(5, 2.0f), vi(1, 9)}));
  EXPECT_EQ(imu.seq_num(), 9u);
  auto dongle = decode_ok<DongleApp>(vi(5, 5));
  // error was never sent, so it reads as its zero value.
  EXPECT_EQ(dongle.pairing_status(), PAIRING_STATUS_PAIR_REFUSED);
  EXPECT_EQ(dongle.error(), DONGLE_ERROR_ERR_NONE);
  // A bytes field takes any content, including 0xFF, which would fail the UTF-8 check on a string.
  EXPECT_EQ(decode_ok<BleConfig>(ld(2, {0xFF, 0x00, 0x80})).mac_address().size(), 3u);
}

TEST(ProtoPaskoDecode, PackedAndUnpackedLists) {
  // Twelve bytes: three little-endian floats that together form a packed body.
  const Bytes run = cat({le(1.0f), le(-2.5f), le(3.0f)});
  auto packed = decode_ok<ImuData>(ld(7, run));
  auto single = decode_ok<ImuData>(cat({f32(7, 1.0f), f32(7, -2.5f), f32(7, 3.0f)}));
  auto mixed = decode_ok<ImuData>(cat({f32(7, 1.0f), ld(7, cat({le(-2.5f), le(3.0f)}))}));
  // Packed, one-per-key and mixed forms of field 7 must all decode to the same three floats in
  // order.
  for (const ImuData* d : {&packed, &single, &mixed}) {
    ASSERT_EQ(d->eular_raw_data_size(), 3);
    EXPECT_EQ(d->eular_raw_data(1), -2.5f);
  }
  // The list decoded from separate keys is written back as one packed run.
  EXPECT_EQ(encode_message(single), ld(7, run)) << "lists re-encode packed";

  // PortStat field 2 carries the enum list packed. Values 1, 3 and 4 map to IMU, HALL and FLEX in
  // that order.
  auto port = decode_ok<ControlBoxToApp>(ld(4, ld(2, {1, 3, 4})));
  ASSERT_EQ(port.port_stat().box_sensor_list_size(), 3);
  EXPECT_EQ(port.port_stat().box_sensor_list(0), BOX_SENSOR_SENS_IMU);
  EXPECT_EQ(port.port_stat().box_sensor_list(1), BOX_SENSOR_SENS_HALL);
  EXPECT_EQ(port.port_stat().box_sensor_list(2), BOX_SENSOR_SENS_FLEX);
  // A lone varint, then a packed run of one, then another lone varint all append to the same list.
  auto loose = decode_ok<PortStat>(cat({vi(2, 1), ld(2, {3}), vi(2, 4)}));
  EXPECT_EQ(loose.box_sensor_list_size(), 3);

  // Field 20 holds afe_data: seq_num 1, then two field-4 byte strings, the second of them empty.
  // lead_off_bits is never sent.
  auto afe = decode_ok<SensorApp>(ld(20, cat({vi(1, 1), ld(4, {1, 2}), ld(4, {})})));
  ASSERT_EQ(afe.afe_data().channel_adc_value_size(), 2);
  EXPECT_EQ(afe.afe_data().lead_off_bits(), 0u);
  // The empty length-delimited record still adds a list element.
  EXPECT_TRUE(afe.afe_data().channel_adc_value(1).empty());
  // Setting afe_data leaves every other submessage of SensorApp absent.
  EXPECT_FALSE(afe.has_imu_data() || afe.has_mag_data() || afe.has_device_info());

  // -3 cast to 64 bits becomes a 10-byte varint, and the int32 field green1 reads it back as -3.
  const Bytes raw = cat({vi(1, static_cast<std::uint64_t>(-3)), vi(4, 8)});
  // The raw entries come before and after the algo entry, yet each list keeps its own order:
  // raw[0] and raw[1] stay apart from algo[0].
  auto ppg = decode_ok<PpgData>(ld(4, cat({ld(1, raw), ld(2, vi(2, 60)), ld(1, vi(3, 5))})));
  ASSERT_EQ(ppg.report().raw_size(), 2);
  EXPECT_EQ(ppg.report().raw(0).green1(), -3);
  EXPECT_EQ(ppg.report().raw(1).ir(), 5);
  EXPECT_EQ(ppg.report().algo(0).hr(), 60u);
}

// Two records for field 10 must merge into one ImuData and not replace each other.
TEST(ProtoPaskoDecode, SecondOccurrenceMerges) {
  const Bytes first = ld(10, cat({vi(1, 1), ld(4, {1, 1}), f32(9, 1.0f)}));
  const Bytes second = ld(10, cat({ld(4, {2}), f32(9, 2.0f), vi(8, 3)}));
  auto s = decode_ok<SensorApp>(cat({first, second}));
  // seq_num comes from the first record, because the second record does not set it.
  EXPECT_EQ(s.imu_data().seq_num(), 1u);
  // For a bytes field the later record wins: "\x01\x01" is replaced by "\x02".
  EXPECT_EQ(s.imu_data().acc_raw_data(), "\x02");
  // Repeated floats append across records: one from each record gives 2.
  EXPECT_EQ(s.imu_data().acc_correction_data_size(), 2);
  // port is only in the second record (field 8 = 3), and it survives the merge.
  EXPECT_EQ(s.imu_data().port(), CTRL_BOX_PORT_C);
}

TEST(ProtoPaskoDecode, OtaConfigRespIsTheSameInBothFamilies) {
  // state is 2 and offset 4096 (a two-byte varint). The same body is decoded under field 6 of each
  // family's envelope.
  const Bytes body = cat({vi(1, 2), vi(2, 4096)});
  auto kit = decode_ok<DongleApp>(ld(6, body));
  auto cap = decode_ok<wendle_proto::BleApp>(ld(6, body));
  EXPECT_EQ(kit.ota_resp().state(), OTA_STATE_DOWNLOAD_FINISHED);
  EXPECT_EQ(static_cast<int>(cap.ota_resp().state()), static_cast<int>(kit.ota_resp().state()));
  EXPECT_EQ(cap.ota_resp().offset(), kit.ota_resp().offset());
  // Text and JSON forms match across families, so both must name the enum value the same way.
  EXPECT_EQ(to_text(kit.ota_resp()), to_text(cap.ota_resp()));
  EXPECT_EQ(json_of(kit.ota_resp()), json_of(cap.ota_resp()));
  EXPECT_EQ(json_of(kit.ota_resp()), R"({"state":"DOWNLOAD_FINISHED","offset":4096})");
}

// One decoding failure. name becomes the test suffix, and stack lists (message, field) pairs from
// the innermost failing field outward.
struct ErrorCase {
  const char* name;
  PaskoVariant variant;
  Bytes payload;
  std::string description;
  Stack stack;
};

class ProtoPaskoErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ProtoPaskoErrors, DescriptionAndStack) {
  const ErrorCase& c = GetParam();
  // A failed decode must carry an error and no message.
  auto decoded = decode_pasko(c.variant, c.payload);
  ASSERT_FALSE(decoded.message.has_value());
  ASSERT_TRUE(decoded.error.has_value());
  EXPECT_EQ(decoded.error->description, c.description);
  EXPECT_EQ(decoded.error->stack, c.stack);
}

// A field-5 packed float body of six bytes: one whole float plus two bytes too few for a second.
const Bytes kSixByteRun = ld(5, {0, 0, 0x80, 0x3F, 0, 0});

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtoPaskoErrors,
    ::testing::Values(
        ErrorCase{"usb_pid_wrong_wire_type", PaskoVariant::App2Dongle, ld(4, ld(5, ld(1, {}))),
                  "invalid wire type: LengthDelimited (expected Varint)",
                  {{"UsbInfo", "usb_pid"}, {"DeviceSetupInfo", "usb_info"}, {"AppDongle", "setup_info"}}},
        ErrorCase{"device_name_not_utf8", PaskoVariant::App2Sensor, ld(4, ld(1, {'a', 0xFE})),
                  "invalid string value: data is not UTF-8 encoded",
                  {{"BleConfig", "device_name"}, {"AppSensor", "ble_conf"}}},
        ErrorCase{"packed_run_past_body", PaskoVariant::Sensor2App, ld(12, cat({kSixByteRun, vi(1, 1)})),
                  "delimited length exceeded", {{"MagData", "mag_correction_data"}, {"SensorApp", "mag_data"}}},
        ErrorCase{"packed_run_past_payload", PaskoVariant::Sensor2App, ld(12, kSixByteRun), "buffer underflow",
                  {{"MagData", "mag_correction_data"}, {"SensorApp", "mag_data"}}},
        ErrorCase{"algo_hr_cut_off", PaskoVariant::Sensor2App, {0xF2, 0x01, 0x06, 0x22, 0x04, 0x12, 0x02, 0x10, 0x80},
                  "invalid varint",
                  {{"AlgoData", "hr"}, {"PpgReport", "algo"}, {"PpgData", "report"}, {"SensorApp", "ppg_data"}}},
        ErrorCase{"single_float_as_varint", PaskoVariant::CtrlBoxToApp, ld(15, vi(6, 1)),
                  "invalid wire type: Varint (expected ThirtyTwoBit)",
                  {{"AccData", "acc_correction_data"}, {"ControlBoxToApp", "acc_data"}}},
        ErrorCase{"box_sensor_as_fixed64", PaskoVariant::CtrlBoxToApp, ld(4, cat({key(2, 1), Bytes(8, 0)})),
                  "invalid wire type: SixtyFourBit (expected Varint)",
                  {{"PortStat", "box_sensor_list"}, {"ControlBoxToApp", "port_stat"}}},
        ErrorCase{"deep_xyz", PaskoVariant::Sensor2App, ld(11, ld(3, ld(5, ld(2, vi(3, 1))))),
                  "invalid wire type: Varint (expected ThirtyTwoBit)",
                  {{"Xyz", "z"}, {"ImuCalibration", "acc_correction"}, {"ImuConfig", "imu_calibration"},
                   {"ImuConfResp", "config"}, {"SensorApp", "imu_resp"}}},
        ErrorCase{"tag_zero_inside", PaskoVariant::Dongle2App, ld(3, {0x00}), "invalid tag value: 0",
                  {{"DongleApp", "device_info"}}},
        ErrorCase{"end_group_mismatch", PaskoVariant::AppToCtrlBox, cat({key(9, 3), key(8, 4)}),
                  "unexpected end group tag", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProtoPaskoDecode, TypePathsAndVariants) {
  EXPECT_EQ(type_path(*AppSensor::descriptor()), "ra_duvuvi_zaz::generated::pasko_proto::AppSensor");
  EXPECT_EQ(type_path(*ControlBoxToApp::descriptor()), "ra_duvuvi_zaz::generated::pasko_proto::ControlBoxToApp");
  const char* names[] = {"App2Dongle", "Dongle2App", "App2Sensor", "Sensor2App", "AppToCtrlBox", "CtrlBoxToApp"};
  const google::protobuf::Descriptor* envelopes[] = {AppDongle::descriptor(), DongleApp::descriptor(),
                                                     AppSensor::descriptor(), SensorApp::descriptor(),
                                                     AppToControlBox::descriptor(), ControlBoxToApp::descriptor()};
  // Variant index i must match its tag, its name and its envelope descriptor, in the order of the
  // two arrays above.
  for (int i = 0; i < 6; ++i) {
    const FamilyVariant& v = pasko_variant(static_cast<PaskoVariant>(i));
    EXPECT_EQ(v.family, Family::Pasko);
    EXPECT_EQ(v.tag, i);
    EXPECT_EQ(v.name, names[i]);
    EXPECT_EQ(v.envelope(), envelopes[i]);
  }
}

// ---------------------------------------------------------------- JSON

TEST(ProtoPaskoJson, WrappersAndEnvelopes) {
  auto s = std::make_unique<SensorApp>();
  s->set_msg_id(7);
  // JSON from a wrapped message is keyed by the variant name.
  const PaskoMessage msg = make_pasko_message(PaskoVariant::Sensor2App, std::move(s));
  std::string out;
  ASSERT_FALSE(msg.append_json(out).has_value());
  EXPECT_EQ(out, R"({"Sensor2App":{"msgId":7}})");
  const ParsedMessage parsed(make_pasko_message(PaskoVariant::Sensor2App, std::make_unique<SensorApp>(*msg.as<SensorApp>())));
  // ParsedMessage adds one more level keyed by the family name.
  EXPECT_EQ(parsed.to_json().json, R"({"Pasko":{"Sensor2App":{"msgId":7}}})");
  EXPECT_EQ(make_pasko_parsed(PaskoVariant::Dongle2App, std::make_unique<DongleApp>()).to_json().json,
            R"({"Pasko":{"Dongle2App":{}}})");

  // Keys appear in the expected JSON in a different order from the setters. Enum values are
  // written with the names given in the string, which differ from the C++ constants.
  AppSensor req;
  req.mutable_device_info_cfg();
  req.mutable_imu_config()->set_imu_mode(IMU_MODE_ACC_GYRO);
  req.mutable_imu_config()->set_imu_sr(PASKO_IMU_SAMPLE_RATE_400);
  req.mutable_imu_config()->mutable_imu_calibration()->mutable_gyro_correction()->set_z(2.5f);
  req.mutable_ble_conf()->set_pair_cmd(PAIR_CMD_VERIFY);
  EXPECT_EQ(json_of(req),
            R"({"deviceInfoCfg":{},"bleConf":{"pairCmd":"PAIR_CMD_VERIFY"},"imuConfig":{"imuMode":"ACC_GYRO","imuSr":"IMU_SR_400","imuCalibration":{"gyroCorrection":{"z":2.5}}}})");

  // Unset fields and defaults such as zero are left out of the JSON.
  SensorApp all;
  all.set_msg_id(1);
  all.mutable_imu_data2()->set_seq_num(2);
  all.mutable_ppg_info()->set_chip(PPG_CHIP_GH3011);
  all.mutable_ppg_info()->set_version("v1");
  all.mutable_mag_resp()->set_resp_err(CONFIG_ERR_CODE_PARAMETER);
  all.mutable_mag_resp()->mutable_config()->set_mag_sr(MAG_SAMPLE_RATE_100);
  all.mutable_device_info()->set_sensor_type(SENSOR_TYPE_ARM_8CH);
  all.mutable_device_info()->set_sensor_features(3);
  EXPECT_EQ(json_of(all),
            R"({"msgId":1,"deviceInfo":{"sensorType":"SENSOR_ARM_8CH","sensorFeatures":3},"magResp":{"respErr":"CONFIG_ERR_PARAMETER","config":{"magSr":"MAG_SR_100"}},"imuData2":{"seqNum":2},"ppgInfo":{"chip":"PPG_GH3011","version":"v1"}})");

  AlgoData a;
  a.set_op_mode(ALGO_OP_MODE_SPO2_CALIBRATION);
  a.set_spo2_lsq_flag(true);
  a.set_spo2_state(SPO2_STATUS_TIMEOUT);
  a.set_scd_state(SCD_STATUS_ON_SKIN);
  a.set_r(4);
  EXPECT_EQ(json_of(a),
            R"({"opMode":"OP_MODE_SPO2_CALIBRATION","r":4,"spo2LsqFlag":true,"spo2State":"SPO2_STATE_TIMEOUT","scdState":"SCD_STATE_ON_SKIN"})");
  RawData r;
  r.set_green1(-3);
  r.set_red(4);
  EXPECT_EQ(json_of(r), R"({"green1":-3,"red":4})");
}

// Any enum number without a name makes JSON fail with "Invalid variant N". This holds for
// negatives and for list elements too.
TEST(ProtoPaskoJson, EnumFailuresAndLists) {
  AppSensor s;
  s.set_msg_cmd(static_cast<MsgCmd>(5));
  EXPECT_EQ(failure_of(s), "Invalid variant 5");
  SensorApp ev;
  ev.set_device_event(static_cast<DeviceEvent>(-1));
  EXPECT_EQ(failure_of(ev), "Invalid variant -1");

  PpgInfo p;
  EXPECT_EQ(json_of(p), "{}");
  p.set_chip(PPG_CHIP_GH3011);
  EXPECT_EQ(json_of(p), R"({"chip":"PPG_GH3011"})");
  p.set_chip(static_cast<PpgChip>(2));
  EXPECT_EQ(failure_of(p), "Invalid variant 2");

  PortStat ps;
  ps.add_box_sensor_list(BOX_SENSOR_SENS_NONE);
  ps.add_box_sensor_list(BOX_SENSOR_SENS_HALL);
  EXPECT_EQ(json_of(ps), R"({"boxSensorList":["SENS_NONE","SENS_HALL"]})");
  PortStat bad;
  bad.add_box_sensor_list(BOX_SENSOR_SENS_IMU);
  bad.add_box_sensor_list(static_cast<BoxSensor>(9));
  EXPECT_EQ(failure_of(bad), "Invalid variant 9");

  // Bytes become base64: the empty element stays "" and 00 00 01 becomes "AAAB".
  AfeData afe;
  afe.add_channel_adc_value("");
  afe.add_channel_adc_value(std::string("\x00\x00\x01", 3));
  EXPECT_EQ(json_of(afe), R"({"channelAdcValue":["","AAAB"]})");

  // Inside a list, zero is kept as 0.0 and NaN becomes null.
  MagData mag;
  mag.add_mag_correction_data(0.0f);
  mag.add_mag_correction_data(std::numeric_limits<float>::quiet_NaN());
  mag.add_mag_correction_data(1e20f);
  EXPECT_EQ(json_of(mag), R"({"magCorrectionData":[0.0,null,1e20]})");

  // A default element in a repeated message list prints as {}.
  MagCalibration mc;
  mc.add_mag_soft_iron_correction();
  mc.add_mag_soft_iron_correction()->set_x(1.0f);
  EXPECT_EQ(json_of(mc), R"({"magSoftIronCorrection":[{},{"x":1.0}]})");
}

TEST(ProtoPaskoJson, ScalarsFloatsStringsBytes) {
  ImuConfResp r;
  // A single NaN is written as null and not omitted, while -0.0 is omitted like zero.
  r.set_acc_coefficient(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(json_of(r), R"({"accCoefficient":null})");
  r.set_acc_coefficient(-0.0f);
  EXPECT_EQ(json_of(r), "{}");
  r.set_acc_coefficient(0.5f);
  EXPECT_EQ(json_of(r), R"({"accCoefficient":0.5})");
  r.set_acc_coefficient(3.0f);
  // Whole-number floats keep a trailing ".0".
  EXPECT_EQ(json_of(r), R"({"accCoefficient":3.0})");

  Xyz v;
  v.set_x(1.0f);
  v.set_z(2.5f);
  EXPECT_EQ(json_of(v), R"({"x":1.0,"z":2.5})");

  BleConfig b;
  b.set_mac_address(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(json_of(b), R"({"macAddress":"AQID"})");
  // One byte encodes to base64 with two padding characters.
  b.set_mac_address("\xFF");
  EXPECT_EQ(json_of(b), R"({"macAddress":"/w=="})");

  DeviceInfoConfig d;
  d.set_model("a\nb");
  d.set_sn(std::string("\x01", 1));
  EXPECT_EQ(json_of(d), R"({"model":"a\nb","sn":"\u0001"})");
}

// ---------------------------------------------------------------- text

TEST(ProtoPaskoText, PortStatusReply) {
  auto m = std::make_unique<ControlBoxToApp>();
  m->set_msg_id(7);
  m->mutable_port_stat()->set_port_connected_bits(5);
  m->mutable_port_stat()->add_box_sensor_list(BOX_SENSOR_SENS_IMU);
  m->mutable_port_stat()->add_box_sensor_list(BOX_SENSOR_SENS_NONE);
  m->mutable_port_stat()->add_box_sensor_list(BOX_SENSOR_SENS_ACC);
  const PaskoMessage msg = make_pasko_message(PaskoVariant::CtrlBoxToApp, std::move(m));
  // The text form lists every field in order. Absent submessages print None, present ones
  // Some(...), and enum values use CamelCase names.
  const std::string text =
      "CtrlBoxToApp(ControlBoxToApp { msg_id: 7, device_info: None, device_event: None, port_stat: "
      "Some(PortStat { port_connected_bits: 5, box_sensor_list: [SensImu, SensNone, SensAcc] }), ota_resp: None, "
      "imu_data: None, imu_resp: None, acc_data: None, acc_resp: None, flex_data: None, flex_resp: None, "
      "hall_data: None, hall_resp: None })";
  EXPECT_EQ(msg.text(), text);
  const ParsedMessage parsed(make_pasko_message(PaskoVariant::CtrlBoxToApp, std::make_unique<ControlBoxToApp>(*msg.as<ControlBoxToApp>())));
  // ParsedMessage wraps the variant text in the family name.
  EXPECT_EQ(parsed.text(), "Pasko(" + text + ")");
}

TEST(ProtoPaskoText, ValuesByKind) {
  AppSensor s;
  s.set_msg_cmd(static_cast<MsgCmd>(5));
  // An enum number without a name prints as the bare number.
  EXPECT_NE(to_text(s).find("msg_cmd: 5,"), std::string::npos);
  s.set_msg_cmd(MSG_CMD_START_DATA_STREAM);
  EXPECT_EQ(to_text(s),
            "AppSensor { msg_id: 0, msg_cmd: StartDataStream, device_info_cfg: None, ble_conf: None, ota_cfg: None, "
            "imu_config: None, mag_config: None, afe_config: None, acc_config: None, flex_config: None, ppg_config: None }");

  AfeConfig afe;
  afe.set_sample_rate(static_cast<AfeSampleRate>(9));
  afe.set_channel_bits(255);
  // Unnamed values print as numbers both above and below the range of names.
  EXPECT_EQ(to_text(afe), "AfeConfig { sample_rate: 9, channel_bits: 255 }");
  afe.set_sample_rate(static_cast<AfeSampleRate>(-1));
  EXPECT_EQ(to_text(afe), "AfeConfig { sample_rate: -1, channel_bits: 255 }");

  EXPECT_EQ(to_text(UsbInfo{}), "UsbInfo { usb_pid: 0, usb_vid: 0 }");
  OtaData o;
  EXPECT_EQ(to_text(o), "OtaData { offset: 0, data: [], finished: false }");
  o.set_data(std::string("\x01\x02\xFF", 3));
  // Bytes print as a list of decimal values.
  EXPECT_EQ(to_text(o), "OtaData { offset: 0, data: [1, 2, 255], finished: false }");

  AfeData d;
  d.add_channel_adc_value(std::string("\x01\x02", 2));
  d.add_channel_adc_value("");
  EXPECT_EQ(to_text(d), "AfeData { seq_num: 0, lead_off_bits: 0, channel_adc_value: [[1, 2], []] }");

  struct Case {
    float x;
    const char* text;
  };
  // Each case shows where the float text switches to exponent form: 1e15 prints in full but 1e16
  // does not, and 0.0001 stays plain while 1e-5 uses an exponent.
  for (const Case& c : {Case{1e16f, "1e16"}, Case{1e15f, "1000000000000000.0"}, Case{0.0001f, "0.0001"},
                        Case{0.00001f, "1e-5"}, Case{-1.5e-7f, "-1.5e-7"}, Case{std::numeric_limits<float>::quiet_NaN(), "NaN"},
                        Case{-std::numeric_limits<float>::infinity(), "-inf"}, Case{100000000.0f, "100000000.0"}}) {
    Xyz v;
    v.set_x(c.x);
    EXPECT_EQ(to_text(v), std::string("Xyz { x: ") + c.text + ", y: 0.0, z: 0.0 }");
  }
  Xyz v;
  v.set_x(1.0f);
  v.set_y(-0.5f);
  v.set_z(0.00001f);
  EXPECT_EQ(to_text(v), "Xyz { x: 1.0, y: -0.5, z: 1e-5 }");

  DeviceInfoConfig c;
  c.set_model("A\"1");
  // Quotes inside a string are escaped with a backslash.
  EXPECT_EQ(to_text(c), R"(DeviceInfoConfig { model: "A\"1", sn: "" })");

  PpgData p;
  EXPECT_NE(to_text(p).find("report: None,"), std::string::npos);
  p.mutable_report()->add_raw()->set_green1(-3);
  // Unset enums print the name of their zero value, e.g. PpgInvalid.
  EXPECT_EQ(to_text(p),
            "PpgData { seq_num: 0, report_rate: PpgInvalid, mode: Invalid, report: Some(PpgReport { raw: [RawData { "
            "green1: -3, green2: 0, ir: 0, red: 0 }], algo: [] }), seg_finished: false }");

  MagCalibration mc;
  mc.add_mag_soft_iron_correction()->set_x(2.0f);
  mc.add_mag_soft_iron_correction();
  EXPECT_EQ(to_text(mc),
            "MagCalibration { mag_local_field: None, mag_hard_iron_correction: None, mag_soft_iron_correction: "
            "[Xyz { x: 2.0, y: 0.0, z: 0.0 }, Xyz { x: 0.0, y: 0.0, z: 0.0 }] }");

  PpgReport rep;
  rep.add_algo()->set_spo2_mt_flag(true);
  EXPECT_EQ(to_text(rep),
            "PpgReport { raw: [], algo: [AlgoData { op_mode: OpModeContHrmContSpo2, hr: 0, hr_conf: 0, rr: 0, "
            "rr_conf: 0, activity: PpgActRest, r: 0, spo2_conf: 0, spo2: 0, spo2_progress: 0, spo2_lsq_flag: false, "
            "spo2_mt_flag: true, spo2_lp_flag: false, spo2_ur_flag: false, spo2_state: Spo2StateLedAdjustment, "
            "scd_state: ScdStateUndetected }] }");

  ImuData imu;
  imu.add_eular_raw_data(1.0f);
  imu.add_eular_raw_data(-0.25f);
  imu.set_port(CTRL_BOX_PORT_F);
  EXPECT_EQ(to_text(imu),
            "ImuData { seq_num: 0, acc_raw_data: [], gyro_raw_data: [], eular_raw_data: [1.0, -0.25], port: PortF, "
            "acc_correction_data: [], gyro_correction_data: [] }");

  PpgInfo info;
  info.set_chip(PPG_CHIP_GH3011);
  EXPECT_EQ(to_text(info), R"(PpgInfo { dev_err: ErrNone, chip: PpgGh3011, version: "" })");
  // An unset hall_sr prints None, while port prints the name of its zero value.
  EXPECT_EQ(to_text(HallConfig{}), "HallConfig { hall_sr: None, port: PortNone }");
}

}  // namespace
