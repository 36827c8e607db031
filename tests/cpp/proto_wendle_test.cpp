// The cap's wire messages on the shared codec: canonical bytes, decode errors
// with their stacks, the JSON form and the one-line text form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "proto/json.hpp"
#include "proto/text.hpp"
#include "proto/wendle/wendle_message.hpp"
#include "proto/wire.hpp"
#include "proto_test_support.hpp"
#include "base/error.hpp"
#include "wendle.pb.h"

namespace {

using namespace rdz::proto;
using namespace rdz::testing;
using namespace rdz::proto::wendle;
using namespace wendle_proto;
using Stack = std::vector<std::pair<std::string_view, std::string_view>>;

// ---------------------------------------------------------------- encoding

TEST(ProtoWendleEncode, ZeroFloatsOfEitherSignAreLeftOut) {
  // Both zeros are left out, so only z remains: key 0x1D is field 3 with wire type 5 (fixed32),
  // followed by the little-endian bits of 1.5f.
  Xyz v;
  v.set_x(0.0f);
  v.set_y(-0.0f);
  v.set_z(1.5f);
  EXPECT_EQ(encode_message(v), (Bytes{0x1D, 0x00, 0x00, 0xC0, 0x3F}));
  // NaN is not zero, so x is written as well: 5 bytes for x plus 5 for z make 10.
  v.set_x(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(encode_message(v).size(), 10u) << "NaN is written";
}

// ota_cfg is field 5, so its key is 42 (5 << 3 | 2), with a body of 5 bytes. cmd 1 is written as 8
// 1. file_size 1000 is written as 24 232 7, since 1000 = 7 * 128 + 104 and 104 | 0x80 = 232.
TEST(ProtoWendleEncode, OtaConfigAsFieldFive) {
  AppMain m;
  m.mutable_ota_cfg()->set_cmd(OTA_CMD_OTA_START);
  m.mutable_ota_cfg()->set_file_size(1000);
  EXPECT_EQ(encode_message(m), (Bytes{42, 5, 8, 1, 24, 232, 7}));
  // encoded_size must agree with the length of the bytes encode_message produces.
  EXPECT_EQ(encoded_size(m), 7u);

  // Calling mutable_ota_data alone makes ota_data present, so its empty field 2 (18, 0) is still
  // written inside ota_cfg, giving an outer length of 2.
  AppBle b;
  b.mutable_ota_cfg()->mutable_ota_data();
  EXPECT_EQ(encode_message(b), (Bytes{0x2A, 0x02, 18, 0})) << "present empty ota_data is written";
}

// msg_id 1 becomes 08 01. wifi_status_req is field 8 (key 0x42), and its wrapper holds value true
// as 08 01.
TEST(ProtoWendleEncode, AppBleRequestsAndWrapperPresence) {
  AppBle m;
  m.set_msg_id(1);
  m.mutable_wifi_status_req()->set_value(true);
  EXPECT_EQ(encode_message(m), (Bytes{0x08, 0x01, 0x42, 0x02, 0x08, 0x01}));
  // A false value drops the wrapper's body, but the wrapper itself stays present with length 0.
  m.mutable_wifi_status_req()->set_value(false);
  EXPECT_EQ(encode_message(m), (Bytes{0x08, 0x01, 0x42, 0x00}));

  // device_info is field 3 (0x1A) with 7 body bytes: model "M" as field 1 and sn "S1" as field 2.
  AppBle info;
  info.mutable_device_info()->set_model("M");
  info.mutable_device_info()->set_sn("S1");
  EXPECT_EQ(encode_message(info), (Bytes{0x1A, 0x07, 0x0A, 0x01, 'M', 0x12, 0x02, 'S', '1'}));

  // eeg (field 3, 0x1A) and device_info_req (field 6, 0x32) are both present but empty, so each is
  // written with length 0.
  AppMain main;
  main.mutable_eeg();
  main.mutable_device_info_req();
  EXPECT_EQ(encode_message(main), (Bytes{0x1A, 0x00, 0x32, 0x00})) << "msg_id 0 left out, empty messages kept";
}

// wifi_config is field 4 (0x22) with 12 body bytes. band_40mhz is field 1 holding 1. wpa_config is
// field 2, holding security 2 and ssid "ab".
TEST(ProtoWendleEncode, WifiConfigRequest) {
  AppBle m;
  m.set_msg_id(2);
  auto* w = m.mutable_wifi_config();
  w->mutable_band_40mhz()->set_value(1);
  w->mutable_wpa_config()->set_security(SECURITY_WPA2_MIXED_PSK);
  w->mutable_wpa_config()->set_ssid("ab");
  EXPECT_EQ(encode_message(m),
            (Bytes{0x08, 0x02, 0x22, 0x0C, 0x0A, 0x02, 0x08, 0x01, 0x12, 0x06, 0x08, 0x02, 0x12, 0x02, 'a', 'b'}));
  // Index 4 is band_40mhz's key and index 5 its length. With value 0 the wrapper is empty but
  // still written.
  w->mutable_band_40mhz()->set_value(0);
  EXPECT_EQ(encode_message(m)[4], 0x0A);
  EXPECT_EQ(encode_message(m)[5], 0x00) << "band_40mhz holding 0 stays present";
}

// ---------------------------------------------------------------- decoding

TEST(ProtoWendleDecode, WrappersKeepPresence) {
  // A present but empty wrapper decodes as present with value false. No bytes at all leave the
  // wrapper unset.
  auto empty = decode_ok<EegAcqRequest>(ld(6, {}));
  ASSERT_TRUE(empty.has_enable());
  EXPECT_FALSE(empty.enable().value());
  EXPECT_FALSE(decode_ok<EegAcqRequest>({}).has_enable());
  EXPECT_TRUE(decode_ok<EegAcqRequest>(ld(6, vi(1, 5))).enable().value());

  // The same presence rule holds for the UInt32 wrapper band_40mhz: an empty body still sets it,
  // with value 0.
  auto band = decode_ok<WiFiConfig>(ld(1, {}));
  EXPECT_TRUE(band.has_band_40mhz());
  EXPECT_EQ(band.band_40mhz().value(), 0u);
  EXPECT_FALSE(decode_ok<WiFiConfig>({}).has_band_40mhz());
}

// 9 is not a named enum value, yet it is kept as a number. It re-encodes to the same bytes and is
// printed raw in the text form.
TEST(ProtoWendleDecode, UnknownEnumNumbersSurvive) {
  auto c = decode_ok<EegConfig>(vi(1, 9));
  EXPECT_EQ(c.freq(), 9);
  EXPECT_EQ(encode_message(c), vi(1, 9));
  EXPECT_EQ(to_text(c), "EegConfig { freq: 9, gain: EegGainNone, source: SignalNone }");
}

// Two copies of correction (field 5) merge, so acc from the first and gyro from the second both
// survive.
TEST(ProtoWendleDecode, MergesAndLastScalarWins) {
  auto imu = decode_ok<ImuConfig>(cat({ld(5, ld(1, f32(1, 1.0f))), ld(5, ld(2, f32(2, 2.0f)))}));
  EXPECT_EQ(imu.correction().acc().x(), 1.0f);
  EXPECT_EQ(imu.correction().gyro().y(), 2.0f);

  // For repeated scalars the last one wins: gain 3 then 5 gives 5, and err 1 then 3 gives
  // CONFIG_ERR_UNKNOWN.
  EXPECT_EQ(decode_ok<EegConfig>(cat({vi(2, 3), vi(2, 5)})).gain(), 5);
  EXPECT_EQ(decode_ok<MainApp>(cat({vi(2, 1), vi(2, 3)})).err(), CONFIG_ERR_UNKNOWN);

  // accel arrives twice. cord_x = 1.0 stays from the first copy, while cord_y is replaced by the
  // second copy's 3.0.
  auto data = decode_ok<ImuData>(cat({ld(2, cat({f32(2, 1.0f), f32(3, 2.0f)})), ld(2, f32(3, 3.0f))}));
  EXPECT_EQ(data.accel().cord_x(), 1.0f);
  EXPECT_EQ(data.accel().cord_y(), 3.0f);

  // Any non-zero varint decodes as true, and true is always re-encoded as 1.
  auto finished = decode_ok<OtaData>(vi(3, 2));
  EXPECT_TRUE(finished.finished());
  EXPECT_EQ(encode_message(finished), vi(3, 1));
}

// An unknown field 9 appears in each wire type: varint, fixed64, length-delimited, a group (start
// 3 … end 4) and fixed32. It is skipped, and the fields on both sides are still read.
TEST(ProtoWendleDecode, UnusedAndUnknownNumbersAreSkipped) {
  const Bytes fixed64 = cat({key(9, 1), Bytes(8, 0xAA)});
  const Bytes group = cat({key(9, 3), vi(1, 1), key(9, 4)});
  for (const Bytes& unknown : {vi(9, 300), fixed64, ld(9, {1, 2, 3}), group, cat({key(9, 5), Bytes(4, 0)})}) {
    auto m = decode_ok<EegLeadOffConfig>(cat({vi(1, 2), unknown, vi(5, 7)}));
    EXPECT_EQ(m.chip(), LEAD_CHIP_2);
    EXPECT_EQ(m.gain(), EEG_GAIN_24);
  }
  // Field 1 of ImuValue is not cord_x, so a float there is skipped and cord_x stays 0.
  EXPECT_EQ(decode_ok<ImuValue>(f32(1, 4.0f)).cord_x(), 0.0f);
  // Field 2 of AppMain is not kept, so the decoded message has nothing to encode.
  EXPECT_EQ(decode_ok<AppMain>({0x10, 0x01}).ByteSizeLong(), 0u);
  EXPECT_EQ(decode_ok<MainApp>({}).msg_id(), 0u);
}

// Builds sample_1 to sample_4 with timestamp i and data 1,2,3. They are nested as
// MainApp.eeg(3).data(2), next to imu(4).data(2) with timestamp 77.
TEST(ProtoWendleDecode, EnvelopesKeepEveryPart) {
  Bytes samples;
  for (std::uint32_t i = 1; i <= 4; ++i) samples = cat({samples, ld(i, cat({vi(1, i), ld(2, {1, 2, 3})}))});
  auto m = decode_ok<MainApp>(cat({ld(3, ld(2, samples)), ld(4, ld(2, vi(1, 77)))}));
  EXPECT_EQ(m.eeg().data().sample_4().timestamp(), 4u);
  EXPECT_EQ(m.eeg().data().sample_1().data(), std::string("\x01\x02\x03"));
  EXPECT_EQ(m.imu().data().timestamp(), 77u);

  // Each sample field has its own presence, so an empty field 3 sets only sample_3.
  auto only3 = decode_ok<EegData>(ld(3, {}));
  EXPECT_TRUE(only3.has_sample_3());
  EXPECT_FALSE(only3.has_sample_1() || only3.has_sample_2() || only3.has_sample_4());

  // mac is bytes rather than a string, so 0xFF passes without a UTF-8 check and all 6 bytes are
  // kept.
  auto info = decode_ok<DeviceInfo>(ld(3, {1, 2, 3, 4, 5, 0xFF}));
  EXPECT_EQ(info.mac().size(), 6u);
  EXPECT_TRUE(info.model().empty());
}

TEST(ProtoWendleDecode, AppBlePayloads) {
  // The five-byte varint 0x80×4 then 0x10 equals 16 << 28 = 2^32. Kept to 32 bits, that is 0. The
  // next one is 2^32 − 1.
  EXPECT_EQ(decode_ok<AppBle>({0x08, 0x05}).msg_id(), 5u);
  EXPECT_EQ(decode_ok<AppBle>({0x08, 0x80, 0x80, 0x80, 0x80, 0x10}).msg_id(), 0u);
  EXPECT_EQ(decode_ok<AppBle>({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}).msg_id(), 4294967295u);
  // An empty length-delimited field 2 before msg_id is skipped, and msg_id 3 is still read.
  EXPECT_EQ(decode_ok<AppBle>({0x12, 0x00, 0x08, 0x03}).msg_id(), 3u);
  auto flag = decode_ok<AppBle>({0x42, 0x00});
  EXPECT_TRUE(flag.has_wifi_status_req());
  EXPECT_FALSE(flag.wifi_status_req().value());
  // The second, empty wifi_status_req merges into the first, so value true from the first is kept.
  EXPECT_TRUE(decode_ok<AppBle>({0x42, 0x02, 0x08, 0x01, 0x42, 0x00}).wifi_status_req().value());
}

// One decode failure. payload is decoded as variant, and stack is the expected (message, field)
// path, innermost first.
struct ErrorCase {
  const char* name;
  WendleVariant variant;
  Bytes payload;
  std::string description;
  Stack stack;
};

class ProtoWendleErrors : public ::testing::TestWithParam<ErrorCase> {};

// decode_wendle carries either a message or an error. A failure must give no message and must give
// an exact description and stack.
TEST_P(ProtoWendleErrors, DescriptionAndStack) {
  const ErrorCase& c = GetParam();
  auto decoded = decode_wendle(c.variant, c.payload);
  ASSERT_FALSE(decoded.message.has_value());
  ASSERT_TRUE(decoded.error.has_value());
  EXPECT_EQ(decoded.error->description, c.description);
  EXPECT_EQ(decoded.error->stack, c.stack);
}

// depth start-group keys for field 9, followed by as many end-group keys, so the groups nest depth
// levels deep.
Bytes nested_groups(int depth) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out = cat({out, key(9, 3)});
  for (int i = 0; i < depth; ++i) out = cat({out, key(9, 4)});
  return out;
}

// Failures in a top-level key (tag 0, a key of 2^32, wire type 7, group depth) carry an empty
// stack. imu_config_overruns gives config a length of 10 with only 4 bytes left. model_past_body
// blames device_info, not model, because model's length 3 passes device_info's body of 2.
// groups_too_deep nests 101 levels and reaches the recursion limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtoWendleErrors,
    ::testing::Values(
        ErrorCase{"gain_length_delimited", WendleVariant::App2Mcu, ld(3, ld(2, ld(2, {}))),
                  "invalid wire type: LengthDelimited (expected Varint)",
                  {{"EegConfig", "gain"}, {"EegAcqRequest", "config"}, {"AppMain", "eeg"}}},
        ErrorCase{"float_as_varint", WendleVariant::App2Mcu, ld(4, ld(2, vi(6, 1))),
                  "invalid wire type: Varint (expected ThirtyTwoBit)",
                  {{"ImuConfig", "acc_coefficient"}, {"ImuAcqRequest", "config"}, {"AppMain", "imu"}}},
        ErrorCase{"cord_x_as_varint", WendleVariant::Mcu2App, ld(4, ld(2, ld(2, vi(2, 1)))),
                  "invalid wire type: Varint (expected ThirtyTwoBit)",
                  {{"ImuValue", "cord_x"}, {"ImuData", "accel"}, {"ImuAcqResponse", "data"}, {"MainApp", "imu"}}},
        ErrorCase{"imu_config_overruns", WendleVariant::App2Mcu, cat({key(4, 2), {6}, key(2, 2), {10}, {8, 1, 16, 1}}),
                  "buffer underflow", {{"ImuAcqRequest", "config"}, {"AppMain", "imu"}}},
        ErrorCase{"timestamp_cut_off", WendleVariant::Mcu2App, {0x1A, 0x06, 0x12, 0x04, 0x12, 0x02, 0x08, 0x80},
                  "invalid varint",
                  {{"EegSample", "timestamp"}, {"EegData", "sample_2"}, {"EegAcqResponse", "data"}, {"MainApp", "eeg"}}},
        ErrorCase{"device_info_overruns", WendleVariant::Ble2App, {0x1A, 0x05, 0x0A, 0x01}, "buffer underflow",
                  {{"BleApp", "device_info"}}},
        ErrorCase{"ssid_not_utf8", WendleVariant::Ble2App, ld(4, ld(2, ld(2, {0xFF}))),
                  "invalid string value: data is not UTF-8 encoded",
                  {{"WpaConfig", "ssid"}, {"WiFiConfig", "wpa_config"}, {"BleApp", "wifi_config"}}},
        ErrorCase{"tag_zero", WendleVariant::Mcu2App, {0x00}, "invalid tag value: 0", {}},
        ErrorCase{"msg_id_length_delimited", WendleVariant::App2Ble, {0x0A, 0x00},
                  "invalid wire type: LengthDelimited (expected Varint)", {{"AppBle", "msg_id"}}},
        ErrorCase{"model_overruns", WendleVariant::App2Ble, {0x1A, 0x02, 0x0A, 0x01}, "buffer underflow",
                  {{"DeviceInfoConfig", "model"}, {"AppBle", "device_info"}}},
        ErrorCase{"model_not_utf8", WendleVariant::App2Ble, {0x1A, 0x03, 0x0A, 0x01, 0xFF},
                  "invalid string value: data is not UTF-8 encoded",
                  {{"DeviceInfoConfig", "model"}, {"AppBle", "device_info"}}},
        ErrorCase{"model_past_body", WendleVariant::App2Ble, {0x1A, 0x02, 0x0A, 0x03, 'a', 'b', 'c'},
                  "delimited length exceeded", {{"AppBle", "device_info"}}},
        ErrorCase{"key_too_large", WendleVariant::App2Ble, {0x80, 0x80, 0x80, 0x80, 0x10},
                  "invalid key value: 4294967296", {}},
        ErrorCase{"wire_type_seven", WendleVariant::App2Ble, {0x0F}, "invalid wire type value: 7", {}},
        ErrorCase{"stray_end_group", WendleVariant::Mcu2App, ld(6, key(9, 4)), "unexpected end group tag",
                  {{"MainApp", "device_info"}}},
        ErrorCase{"varint_too_long", WendleVariant::App2Mcu, cat({key(1, 0), Bytes(10, 0xFF), {0x01}}),
                  "invalid varint", {{"AppMain", "msg_id"}}},
        ErrorCase{"groups_too_deep", WendleVariant::App2Ble, nested_groups(101), "recursion limit reached", {}},
        ErrorCase{"ota_file_md5_not_utf8", WendleVariant::App2Mcu, ld(5, ld(4, {0xC0, 0x80})),
                  "invalid string value: data is not UTF-8 encoded", {{"OtaConfig", "file_md5"}, {"AppMain", "ota_cfg"}}},
        ErrorCase{"ota_state_as_fixed32", WendleVariant::Ble2App, ld(6, cat({key(1, 5), Bytes(4, 0)})),
                  "invalid wire type: ThirtyTwoBit (expected Varint)", {{"OtaConfigResp", "state"}, {"BleApp", "ota_resp"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// 99 levels stay within the limit, so msg_id after the groups is still decoded.
TEST(ProtoWendleDecode, GroupsWithinTheLimitAreSkipped) {
  EXPECT_EQ(decode_ok<AppBle>(cat({nested_groups(99), vi(1, 4)})).msg_id(), 4u);
}

// type_path gives the fully qualified generated name.
TEST(ProtoWendleDecode, TypePathsAndVariants) {
  EXPECT_EQ(type_path(*AppBle::descriptor()), "ra_duvuvi_zaz::generated::wendle_proto::AppBle");
  EXPECT_EQ(type_path(*MainApp::descriptor()), "ra_duvuvi_zaz::generated::wendle_proto::MainApp");
  const char* names[] = {"App2Ble", "Ble2App", "App2Mcu", "Mcu2App"};
  const google::protobuf::Descriptor* envelopes[] = {AppBle::descriptor(), BleApp::descriptor(),
                                                     AppMain::descriptor(), MainApp::descriptor()};
  // Each variant's tag equals its enum index, in the order App2Ble, Ble2App, App2Mcu, Mcu2App, and
  // each variant maps to its envelope descriptor.
  for (int i = 0; i < 4; ++i) {
    const FamilyVariant& v = wendle_variant(static_cast<WendleVariant>(i));
    EXPECT_EQ(v.family, Family::Wendle);
    EXPECT_EQ(v.tag, i);
    EXPECT_EQ(v.name, names[i]);
    EXPECT_EQ(v.envelope(), envelopes[i]);
  }
  // App2Ble expects AppBle, so wrapping a BleApp is a panic and not an error value.
  EXPECT_THROW(make_wendle_message(WendleVariant::App2Ble, std::make_unique<BleApp>()), rdz::Panic);
}

// ---------------------------------------------------------------- JSON

TEST(ProtoWendleJson, EnvelopesAndWrappers) {
  // JSON uses lowerCamelCase keys and enum value names, and leaves out fields at their defaults.
  // An empty message prints {}, but an empty present eeg still appears.
  AppMain req;
  req.set_msg_id(5);
  auto* cfg = req.mutable_eeg()->mutable_config();
  cfg->set_freq(EEG_SR_250HZ);
  cfg->set_gain(EEG_GAIN_4);
  cfg->set_source(SIGNAL_SOURCE_NORMAL);
  EXPECT_EQ(json_of(req), R"({"msgId":5,"eeg":{"config":{"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_4","source":"NORMAL"}}})");
  EXPECT_EQ(json_of(AppMain{}), "{}");
  AppMain empty_eeg;
  empty_eeg.mutable_eeg();
  EXPECT_EQ(json_of(empty_eeg), R"({"eeg":{}})");

  auto report = std::make_unique<MainApp>();
  report->set_msg_id(9);
  auto* data = report->mutable_eeg()->mutable_data();
  data->mutable_sample_1()->set_timestamp(100);
  data->mutable_sample_2()->set_timestamp(101);
  data->set_freq(EEG_SR_250HZ);
  data->set_gain(EEG_GAIN_24);
  const std::string body = R"({"msgId":9,"eeg":{"data":{"sample1":{"timestamp":100},"sample2":{"timestamp":101},"freq":"EEG_SR_250Hz","gain":"EEG_GAIN_24"}}})";
  EXPECT_EQ(json_of(*report), body);
  // A ParsedMessage nests the body under the family and then the variant name.
  const ParsedMessage parsed = make_wendle_parsed(WendleVariant::Mcu2App, std::move(report));
  EXPECT_EQ(parsed.to_json().json, R"({"Wendle":{"Mcu2App":)" + body + "}}");

  AppBle ble;
  ble.set_msg_id(7);
  EXPECT_EQ(json_of(ble), R"({"msgId":7})");
  // A wrapper holding false prints {}, but the key stays because the wrapper is present.
  ble.mutable_device_info_req()->set_value(true);
  EXPECT_EQ(json_of(ble), R"({"msgId":7,"deviceInfoReq":{"value":true}})");
  ble.mutable_device_info_req()->set_value(false);
  EXPECT_EQ(json_of(ble), R"({"msgId":7,"deviceInfoReq":{}})");

  auto status = std::make_unique<BleApp>();
  status->set_msg_id(3);
  status->set_wifi_status(WIFI_STATUS_CONN_SUCCESS);
  // append_json returns an error only on failure. At the WendleMessage level the output has the
  // variant key but no family.
  const WendleMessage msg = make_wendle_message(WendleVariant::Ble2App, std::move(status));
  std::string out;
  ASSERT_FALSE(msg.append_json(out).has_value());
  EXPECT_EQ(out, R"({"Ble2App":{"msgId":3,"wifiStatus":"CONN_SUCCESS"}})");
  const ParsedMessage whole(make_wendle_message(WendleVariant::Ble2App, std::make_unique<BleApp>()));
  EXPECT_EQ(whole.to_json().json, R"({"Wendle":{"Ble2App":{}}})");

  // band40mhz prints {"value":1}. With value 0 the wrapper's own JSON is {}.
  WiFiConfig wifi;
  wifi.mutable_band_40mhz()->set_value(1);
  wifi.mutable_wpa_config()->set_security(SECURITY_WPA2_MIXED_PSK);
  wifi.mutable_wpa_config()->set_ssid("net");
  EXPECT_EQ(json_of(wifi), R"({"band40mhz":{"value":1},"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"net"}})");
  wifi.mutable_band_40mhz()->set_value(0);
  EXPECT_EQ(json_of(wifi.band_40mhz()), "{}");
}

// Bytes become padded base64: 3 bytes give 4 characters with no padding, 2 bytes give one '=', and
// 1 byte gives two.
TEST(ProtoWendleJson, BytesStringsAndEveryKey) {
  EegSample s;
  s.set_data(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(json_of(s), R"({"data":"AQID"})");
  s.set_data(std::string("\x01\x02", 2));
  EXPECT_EQ(json_of(s), R"({"data":"AQI="})");
  s.set_data(std::string("\x01", 1));
  EXPECT_EQ(json_of(s), R"({"data":"AQ=="})");

  // Newline and quote are escaped. The UTF-8 é in sn is written as the character itself, and mac
  // is written in base64.
  DeviceInfo d;
  d.set_model("a\n\"b");
  d.set_sn("caf\xC3\xA9");
  d.set_mac(std::string("\x01\x02\x03", 3));
  d.set_hw_version("h");
  d.set_fw_version("f");
  EXPECT_EQ(json_of(d), R"({"model":"a\n\"b","sn":"café","mac":"AQID","hwVersion":"h","fwVersion":"f"})");

  // JSON enum names are the value names of the schema, such as "CHIP_4" and "AC_Fdr_4", not the
  // C++ constant names.
  EegLeadOffConfig lo;
  lo.set_chip(LEAD_CHIP_4);
  lo.set_ac_freq(AC_FREQ_AC_FDR_4);
  lo.set_current(LEAD_CURRENT_6NA);
  lo.set_freq(EEG_SR_2000HZ);
  lo.set_gain(EEG_GAIN_1);
  EXPECT_EQ(json_of(lo), R"({"chip":"CHIP_4","acFreq":"AC_Fdr_4","current":"CUR_6nA","freq":"EEG_SR_2000Hz","gain":"EEG_GAIN_1"})");

  // Only the set part of correction appears, and float 1.0 prints as 1.0.
  ImuConfig imu;
  imu.set_freq(IMU_SR_100HZ);
  imu.set_mag_type(IMU_TYPE_CALIBRATED_DATA);
  imu.mutable_correction()->mutable_mag_soft_iron_c()->set_x(1.0f);
  imu.set_gyro_coefficient(0.5f);
  EXPECT_EQ(json_of(imu), R"({"freq":"IMU_SR_100Hz","magType":"CALIBRATED_DATA","correction":{"magSoftIronC":{"x":1.0}},"gyroCoefficient":0.5})");

  // Only set fields appear. file_sha256 is a string, so it is written as is, not in base64.
  OtaConfig ota;
  ota.set_cmd(OTA_CMD_OTA_REBOOT);
  ota.mutable_ota_data()->set_finished(true);
  ota.set_file_sha256("ab");
  EXPECT_EQ(json_of(ota), R"({"cmd":"OTA_REBOOT","otaData":{"finished":true},"fileSha256":"ab"})");

  // The oneof-like children and enums print by name, and offset prints as a plain number.
  MainApp m;
  m.set_err(CONFIG_ERR_PARAMETER);
  m.mutable_ota_resp()->set_state(OTA_STATE_ABORT);
  m.mutable_ota_resp()->set_offset(4096);
  m.mutable_eeg()->set_mode(EEG_MODE_LEAD_OFF);
  EXPECT_EQ(json_of(m), R"({"err":"CONFIG_ERR_PARAMETER","eeg":{"mode":"EEG_MODE_LEAD_OFF"},"otaResp":{"state":"ABORT","offset":4096}})");
}

// Whole numbers keep ".0" and negatives keep their sign.
TEST(ProtoWendleJson, FloatRules) {
  Xyz v;
  v.set_x(1.0f);
  v.set_z(-0.5f);
  EXPECT_EQ(json_of(v), R"({"x":1.0,"z":-0.5})");
  struct Case {
    float value;
    const char* json;
  };
  // NaN and both infinities become null. Large and tiny values switch to exponent form: 1e13 and
  // 1e-7, against 9999999.0 and 0.000001.
  for (const Case& c : {Case{std::numeric_limits<float>::quiet_NaN(), "null"}, Case{1e13f, "1e13"},
                        Case{123456.0f, "123456.0"}, Case{1e-7f, "1e-7"}, Case{9999999.0f, "9999999.0"},
                        Case{0.000001f, "0.000001"}, Case{0.25f, "0.25"}, Case{1.5e-7f, "1.5e-7"},
                        Case{-std::numeric_limits<float>::infinity(), "null"}}) {
    Xyz one;
    one.set_y(c.value);
    EXPECT_EQ(json_of(one), std::string(R"({"y":)") + c.json + "}") << c.json;
  }
}

// cord_y 0 is left out. An ImuValue with every field at its default prints {}.
TEST(ProtoWendleJson, ImuValueForm) {
  ImuValue v;
  v.set_cord_x(1.5f);
  v.set_cord_y(0.0f);
  v.set_cord_z(-2.0f);
  v.set_type(IMU_TYPE_RAW_DATA);
  EXPECT_EQ(json_of(v), R"({"cordX":1.5,"cordZ":-2.0,"type":"RAW_DATA"})");
  EXPECT_EQ(json_of(ImuValue{}), "{}");
  ImuValue nan;
  nan.set_cord_y(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(json_of(nan), R"({"cordY":null})");
  // 3 and -4 are not named ImuType values, so the whole conversion fails, naming the number.
  v.set_type(static_cast<ImuType>(3));
  EXPECT_EQ(failure_of(v), "Invalid variant 3");
  v.set_type(static_cast<ImuType>(-4));
  EXPECT_EQ(failure_of(v), "Invalid variant -4");
}

// An unnamed enum anywhere fails the whole message. Setting the default EEG_GAIN_NONE instead
// simply drops gain.
TEST(ProtoWendleJson, UnnamedEnumValuesFailTheWholeConversion) {
  EegConfig c;
  c.set_gain(static_cast<EegGain>(9));
  EXPECT_EQ(failure_of(c), "Invalid variant 9");
  c.set_gain(static_cast<EegGain>(-1));
  EXPECT_EQ(failure_of(c), "Invalid variant -1");
  c.set_gain(EEG_GAIN_NONE);
  EXPECT_EQ(json_of(c), "{}");

  // The bad value sits three levels deep, inside wifi_config.wpa_config.security.
  auto deep = std::make_unique<BleApp>();
  deep->set_msg_id(1);
  deep->mutable_wifi_config()->mutable_wpa_config()->set_security(static_cast<Security>(3));
  const ParsedMessage parsed = make_wendle_parsed(WendleVariant::Ble2App, std::move(deep));
  std::string out = "x";
  auto err = parsed.append_json(out);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(out, "x");
  EXPECT_EQ(err->text(), R"(Error("Invalid variant 3", line: 0, column: 0))");
}

// ---------------------------------------------------------------- text

TEST(ProtoWendleText, EnvelopesPrintEveryField) {
  // The text form lists every field, even defaults. Absent messages print as None and present ones
  // as Some(...), and enums print in CamelCase.
  auto req = std::make_unique<AppBle>();
  req->set_msg_id(7);
  req->mutable_wifi_status_req()->set_value(true);
  const std::string body =
      "AppBle { msg_id: 7, device_info: None, wifi_config: None, ota_cfg: None, device_info_req: None, "
      "wifi_config_req: None, wifi_status_req: Some(BoolValue { value: true }) }";
  EXPECT_EQ(to_text(*req), body);
  // message().text() wraps the body in the variant name, and text() then wraps that in the family
  // name.
  const ParsedMessage parsed = make_wendle_parsed(WendleVariant::App2Ble, std::move(req));
  EXPECT_EQ(parsed.message().text(), "App2Ble(" + body + ")");
  EXPECT_EQ(parsed.text(), "Wendle(App2Ble(" + body + "))");

  BleApp status;
  status.set_msg_id(3);
  status.set_wifi_status(WIFI_STATUS_CONN_SUCCESS);
  const WendleMessage msg = make_wendle_message(WendleVariant::Ble2App, std::make_unique<BleApp>(status));
  EXPECT_EQ(msg.text(),
            "Ble2App(BleApp { msg_id: 3, error: ConfigErrSuccess, device_info: None, wifi_config: None, "
            "wifi_status: ConnSuccess, ota_resp: None })");
  // Unnamed enum values, positive or negative, print as their raw numbers instead of failing,
  // unlike JSON.
  status.set_wifi_status(static_cast<WifiStatus>(9));
  status.set_error(CONFIG_ERR_UNKNOWN);
  EXPECT_EQ(to_text(status),
            "BleApp { msg_id: 3, error: ConfigErrUnknown, device_info: None, wifi_config: None, wifi_status: 9, "
            "ota_resp: None }");
  status.set_wifi_status(static_cast<WifiStatus>(-2));
  EXPECT_NE(to_text(status).find("wifi_status: -2,"), std::string::npos);

  // Every field prints at its default: msg_id 0, err ConfigErrSuccess, and None for each message.
  EXPECT_EQ(to_text(MainApp{}),
            "MainApp { msg_id: 0, err: ConfigErrSuccess, eeg: None, imu: None, ota_resp: None, device_info: None }");
  EXPECT_EQ(to_text(AppMain{}), "AppMain { msg_id: 0, eeg: None, imu: None, ota_cfg: None, device_info_req: None }");
}

TEST(ProtoWendleText, NestedMessagesAndValues) {
  // Text floats keep ".0" and switch to exponent form for small values (0.00001 becomes 1e-5). The
  // field type prints as r#type.
  ImuValue v;
  v.set_cord_x(1.0f);
  v.set_cord_y(-0.5f);
  v.set_cord_z(0.00001f);
  v.set_type(IMU_TYPE_RAW_DATA);
  EXPECT_EQ(to_text(v), "ImuValue { cord_x: 1.0, cord_y: -0.5, cord_z: 1e-5, r#type: RawData }");

  // Bytes print as a list of decimal values: 0xFF becomes 255.
  EegSample s;
  s.set_timestamp(12);
  s.set_data(std::string("\x01\x02\xFF", 3));
  EXPECT_EQ(to_text(s), "EegSample { timestamp: 12, data: [1, 2, 255] }");
  EXPECT_EQ(to_text(EegSample{}), "EegSample { timestamp: 0, data: [] }");

  // ssid is quoted with its quotes and tab escaped, and password is always printed as "***".
  WpaConfig w;
  w.set_security(SECURITY_OPEN);
  w.set_ssid("my \"net\"\t");
  w.set_password("p\\w\n");
  EXPECT_EQ(to_text(w), R"(WpaConfig { security: SecurityOpen, ssid: "my \"net\"\t", password: "***" })");

  // The nested config and lead_off print in full, each field at its default where not set.
  EegAcqRequest r;
  r.mutable_config()->set_freq(EEG_SR_250HZ);
  r.mutable_lead_off()->set_ac_freq(AC_FREQ_AC_7P8HZ);
  r.set_mode(EEG_MODE_NORMAL);
  EXPECT_EQ(to_text(r),
            "EegAcqRequest { config: Some(EegConfig { freq: EegSr250hz, gain: EegGainNone, source: SignalNone }), "
            "lead_off: Some(EegLeadOffConfig { chip: ChipNone, ac_freq: Ac7p8hz, current: CurNone, freq: EegSrNone, "
            "gain: EegGainNone }), config_req: None, lead_off_req: None, enable: None, mode: Normal, mode_req: None }");

  // 1e16 prints in exponent form, while unset floats print as 0.0.
  ImuData d;
  d.set_freq(IMU_SR_50HZ);
  d.set_mag_coefficient(1e16f);
  EXPECT_EQ(to_text(d),
            "ImuData { timestamp: 0, accel: None, gyro: None, mag: None, acc_coefficient: 0.0, gyro_coefficient: 0.0, "
            "mag_coefficient: 1e16, freq: ImuSr50hz }");

  // A present but empty ota_data prints all of its defaults inside Some(...).
  OtaConfig o;
  o.set_cmd(OTA_CMD_OTA_START);
  o.mutable_ota_data();
  EXPECT_EQ(to_text(o),
            "OtaConfig { cmd: OtaStart, ota_data: Some(OtaData { offset: 0, data: [], finished: false }), file_size: 0, "
            "file_md5: \"\", file_sha256: \"\" }");

  // A present wrapper holding 0 prints as Some(...) and is not treated as None.
  WiFiConfig wifi;
  wifi.mutable_band_40mhz();
  EXPECT_EQ(to_text(wifi), "WiFiConfig { band_40mhz: Some(UInt32Value { value: 0 }), wpa_config: None }");
  // The state enum at its zero value prints as None.
  EXPECT_EQ(to_text(OtaConfigResp{}), "OtaConfigResp { state: None, offset: 0 }");
  EXPECT_EQ(to_text(DeviceInfoConfig{}), "DeviceInfoConfig { model: \"\", sn: \"\", mac: [] }");
}

}  // namespace
