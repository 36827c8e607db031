// JSON form of the hand's messages and the shared JSON rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvex.pb.h"
#include "proto/json.hpp"
#include "proto/orvex/orvex_message.hpp"
#include "proto_test_support.hpp"

namespace {

using namespace rdz::proto;
using namespace rdz::testing;
using namespace orvex_proto;

// Checks how the hand's protobuf messages become JSON text. json_of renders a message, and
// failure_of returns the reason rendering failed. make_orvex_parsed wraps a message in a
// ParsedMessage whose to_json nests it under the family name and then the variant name. Field
// names come out in camelCase and enum values by name with their type prefix stripped. Default
// scalars are left out, bytes become base64 and the uint64 timestamp is quoted. An enum value with
// no name fails the whole message with "Invalid variant N".
TEST(ProtoJson, OtaReplyWholeAndWrapped) {
  auto m = std::make_unique<UMtrToApp>();
  m->mutable_ota_resp()->set_cmd_code(OTA_CMD_OTACMD_ENTER_OTA);
  EXPECT_EQ(json_of(*m), R"({"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}})");
  // The unique_ptr is moved into the wrapper, which owns the message from here on.
  const ParsedMessage parsed = orvex::make_orvex_parsed(orvex::OrvexVariant::Mtr2App, std::move(m));
  EXPECT_EQ(parsed.to_json().json, R"({"Orvex":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}}}})");
  // An empty message renders as {} rather than failing.
  EXPECT_EQ(json_of(UAppToMtr{}), "{}");
  const ParsedMessage empty = orvex::make_orvex_parsed(orvex::OrvexVariant::Mcu2AppStd, std::make_unique<UMainToAppStd>());
  EXPECT_EQ(empty.to_json().json, R"({"Orvex":{"Mcu2AppStd":{}}})");
}

TEST(ProtoJson, OneofMemberIsWrittenEvenWhenZero) {
  MtrOtaResp r;
  // A oneof member is written even at its zero value, so the chosen case stays visible.
  r.mutable_cmd_extra_info()->set_next_offset_expected(0);
  EXPECT_EQ(json_of(r), R"({"cmdExtraInfo":{"nextOffsetExpected":0}})");
  r.mutable_cmd_extra_info()->set_firmware_info_errcode(FW_INFO_ERRCODE_UNUSED);
  EXPECT_EQ(json_of(r), R"({"cmdExtraInfo":{"firmwareInfoErrcode":"UNUSED"}})");
  // Clearing the oneof leaves the containing message present but empty.
  r.mutable_cmd_extra_info()->clear_extra();
  EXPECT_EQ(json_of(r), R"({"cmdExtraInfo":{}})");
  // An unnamed value inside a oneof fails rendering just as a plain enum field does.
  r.mutable_cmd_extra_info()->set_firmware_info_errcode(static_cast<FwInfoErrcode>(5));
  EXPECT_EQ(failure_of(r), "Invalid variant 5");
}

TEST(ProtoJson, EnumNamesAndInvalidVariants) {
  MtrOtaResp r;
  // OtaCmd has no names for 4, 5 or 6, nor for -1 below.
  for (int v : {4, 5, 6}) {
    r.set_cmd_code(static_cast<OtaCmd>(v));
    EXPECT_EQ(failure_of(r), "Invalid variant " + std::to_string(v));
  }
  r.set_cmd_code(OTA_CMD_OTACMD_SYS_REBOOT);
  EXPECT_EQ(json_of(r), R"({"cmdCode":"OTACMD_SYS_REBOOT"})");
  r.set_cmd_code(static_cast<OtaCmd>(-1));
  EXPECT_EQ(failure_of(r), "Invalid variant -1");

  MtrCmd c;
  // Names are found by value, not by position, so the large values 16383 and 16382 have names
  // while 3 does not.
  c.set_sample_rate(static_cast<ReportRate>(16383));
  EXPECT_EQ(json_of(c), R"({"sampleRate":"RATE_OFF"})");
  c.set_sample_rate(static_cast<ReportRate>(16382));
  EXPECT_EQ(json_of(c), R"({"sampleRate":"UPON_EVENT"})");
  c.set_sample_rate(static_cast<ReportRate>(3));
  EXPECT_EQ(failure_of(c), "Invalid variant 3");

  ImuCmd i;
  // Likewise 240 and 144 are named AccSr values but 176 is not.
  i.set_set_acc_sr(static_cast<AccSr>(240));
  EXPECT_EQ(json_of(i), R"({"setAccSr":"ACC_POWER_DOWN"})");
  i.set_set_acc_sr(static_cast<AccSr>(144));
  EXPECT_EQ(json_of(i), R"({"setAccSr":"ACC_SR_3332"})");
  i.set_set_acc_sr(static_cast<AccSr>(176));
  EXPECT_EQ(failure_of(i), "Invalid variant 176");
  // Resetting acc_sr to a named value leaves gyro_sr as the only field that can fail. 144, valid
  // for AccSr, is not a GyroSr name.
  i.set_set_acc_sr(ACC_SR_ACC_SR_UNUSED);
  i.set_set_gyro_sr(static_cast<GyroSr>(144));
  EXPECT_EQ(failure_of(i), "Invalid variant 144");

  // Names belong to the enum of their field.
  SetPidCmd p;
  // Each enum's own type prefix is stripped: PID_TYPE_ here and PID_FINGER_ID_ on the next line.
  p.set_type(PID_TYPE_SPEED);
  p.set_finger_id(PID_FINGER_ID_FINGERID_THUMB_AUX);
  EXPECT_EQ(json_of(p), R"({"type":"SPEED","fingerId":"FINGERID_THUMB_AUX"})");
  TransferResp t;
  t.set_transfer_completed(true);
  EXPECT_EQ(json_of(t), R"({"transferCompleted":true})");
  // One failing field fails the message even when the other fields render fine.
  t.set_error_code(static_cast<TransferErrorCode>(1));
  EXPECT_EQ(failure_of(t), "Invalid variant 1");
  DataTransferResp d;
  d.set_info_resp(CONFIG_RESULT_ERROR);
  EXPECT_EQ(json_of(d), R"({"infoResp":"ERROR"})");
  d.set_info_resp(static_cast<ConfigResult>(2));
  EXPECT_EQ(failure_of(d), "Invalid variant 2");
}

TEST(ProtoJson, EnumListsAreCheckedWhole) {
  UMtrToApp m;
  // Every element of a repeated enum is written by name; one unnamed element fails the whole
  // message.
  auto* ff = m.mutable_hand_info_resp()->mutable_finger_fault();
  ff->add_finger_fault_status(FINGER_FAULT_STATUS_UNUSED);
  ff->add_finger_fault_status(FINGER_FAULT_STATUS_NO_FAULT_DETECTED);
  EXPECT_EQ(json_of(m), R"({"handInfoResp":{"fingerFault":{"fingerFaultStatus":["UNUSED","NO_FAULT_DETECTED"]}}})");

  UMtrToApp d;
  auto* dff = d.mutable_device_info_feedback()->mutable_finger_fault();
  dff->add_finger_fault_status(DEPRECATED_FINGER_FAULT_STATUS_NO_FAULT);
  EXPECT_EQ(json_of(d), R"({"deviceInfoFeedback":{"fingerFault":{"fingerFaultStatus":["NO_FAULT"]}}})");
  dff->add_finger_fault_status(static_cast<DeprecatedFingerFaultStatus>(127));
  EXPECT_EQ(failure_of(d), "Invalid variant 127");

  MtrMovementResp mm;
  // An empty repeated field is left out.
  EXPECT_EQ(json_of(mm), "{}");
  mm.add_motor_movement(MOTOR_MOVEMENT_STALL);
  mm.add_motor_movement(MOTOR_MOVEMENT_IDLE);
  EXPECT_EQ(json_of(mm), R"({"motorMovement":["STALL","IDLE"]})");
  mm.add_motor_movement(static_cast<MotorMovement>(4));
  EXPECT_EQ(failure_of(mm), "Invalid variant 4");
  UMtrToMain env;
  // Setting a submessage with no fields makes it appear as {}.
  env.mutable_movement_resp();
  EXPECT_EQ(json_of(env), R"({"movementResp":{}})");
}

TEST(ProtoJson, DefaultsAndPresence) {
  UAppToMtr m;
  m.mutable_hand_info_req();
  EXPECT_EQ(json_of(m), R"({"handInfoReq":{}})");
  m.mutable_hand_info_req()->set_req(true);
  EXPECT_EQ(json_of(m), R"({"handInfoReq":{"req":true}})");

  UMainToAppStd s;
  s.set_message_id(7);
  // The output order is not the order the setters ran: handConfig comes before messageId.
  s.mutable_hand_config()->set_gesture_to_locked(-5);
  EXPECT_EQ(json_of(s), R"({"handConfig":{"gestureToLocked":-5},"messageId":7})");

  FingerStatus f;
  EXPECT_EQ(json_of(f), "{}");
  f.set_positions(std::string("\x01\x02\x03", 3));
  f.set_speeds(std::string("\xff", 1));
  f.set_currents(std::string("\x01\x02", 2));
  // bytes fields are base64 with padding: 3 bytes give 4 characters without padding, 1 byte gives
  // "/w==" and 2 bytes give "AQI=".
  EXPECT_EQ(json_of(f), R"({"positions":"AQID","speeds":"/w==","currents":"AQI="})");

  BuildInfo b;
  b.set_timestamp(std::numeric_limits<std::uint64_t>::max());
  // The uint64 maximum is written as a quoted string.
  EXPECT_EQ(json_of(b), R"({"timestamp":"18446744073709551615"})");

  ModelConfigResp mc;
  auto* first = mc.add_model_info();
  first->set_id("a");
  first->set_description("b");
  mc.add_model_info();
  // An empty element of a repeated message is kept as {}, so list positions are preserved.
  EXPECT_EQ(json_of(mc), R"({"modelInfo":[{"id":"a","description":"b"},{}]})");

  Gesture g;
  EXPECT_EQ(json_of(g), "{}");
  g.add_gesture(1);
  g.add_gesture(-1);
  g.add_gesture(0);
  EXPECT_EQ(json_of(g), R"({"gesture":[1,-1,0]})");
  EXPECT_EQ(json_of(ChannelData{}), "{}");

  MotorGearsDef mg;
  mg.set_no_load_m_a_min(-3);
  mg.set_mtr_heat_bal_cur_m_a2(2);
  FingerAttributesDef fa;
  fa.set_fin_2_mtr_map("x");
  TotalStillCurrentLimit tl;
  tl.set_limit_m_a(9);
  // Digits and single letters after underscores are joined in camelCase, so no_load_m_a_min
  // becomes noLoadMAMin and fin_2_mtr_map becomes fin2MtrMap.
  EXPECT_EQ(json_of(mg), R"({"noLoadMAMin":-3,"mtrHeatBalCurMA2":2})");
  EXPECT_EQ(json_of(fa), R"({"fin2MtrMap":"eA=="})");
  EXPECT_EQ(json_of(tl), R"({"limitMA":9})");
  LrParamStd lr;
  lr.set_class_1_coef_ch1(1.0f);
  // A whole-number float keeps a trailing .0.
  EXPECT_EQ(json_of(lr), R"({"class1CoefCh1":1.0})");
}

struct FloatCase {
  float value;
  // The expected number text, or null when the field must be left out.
  const char* json;
};

class ProtoJsonFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(ProtoJsonFloat, Layout) {
  BatVoltResp b;
  b.set_bat_volt(GetParam().value);
  const std::string expected = GetParam().json ? std::string(R"({"batVolt":)") + GetParam().json + "}" : "{}";
  EXPECT_EQ(json_of(b), expected);
}

// Floats print in shortest form, so 7.4f is "7.4". Whole numbers keep .0. Plain notation runs up
// to 1e12 and down to 1e-6, and beyond those an exponent appears. NaN and infinity become null,
// and both zeros are left out as defaults.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtoJsonFloat,
    ::testing::Values(FloatCase{1.0f, "1.0"}, FloatCase{250.0f, "250.0"}, FloatCase{1000000.0f, "1000000.0"},
                      FloatCase{12.5f, "12.5"}, FloatCase{3.25f, "3.25"}, FloatCase{0.5f, "0.5"},
                      FloatCase{0.0001f, "0.0001"}, FloatCase{0.00012f, "0.00012"}, FloatCase{1e20f, "1e20"},
                      FloatCase{1e-7f, "1e-7"}, FloatCase{1.5e-7f, "1.5e-7"}, FloatCase{1.25e16f, "1.25e16"},
                      FloatCase{-2.5f, "-2.5"}, FloatCase{7.4f, "7.4"}, FloatCase{1e12f, "1000000000000.0"}, FloatCase{1e13f, "1e13"},
                      FloatCase{1e14f, "1e14"}, FloatCase{1e-6f, "0.000001"},
                      FloatCase{std::numeric_limits<float>::quiet_NaN(), "null"},
                      FloatCase{std::numeric_limits<float>::infinity(), "null"}, FloatCase{0.0f, nullptr},
                      FloatCase{-0.0f, nullptr}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ProtoJson, StringEscapes) {
  SysLog s;
  s.set_file_name(std::string("a\"b\\c\b\t\n\f\r\x01\x1f/\xC3\xA9\x7f", 16));
  EXPECT_EQ(json_of(s), "{\"fileName\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\x7f\"}");
}

TEST(ProtoJson, ErrorTextAndFamilyFailure) {
  EXPECT_EQ((JsonError{"Invalid variant 9"}.text()), R"(Error("Invalid variant 9", line: 0, column: 0))");
  auto m = std::make_unique<UMtrToApp>();
  m->mutable_ota_resp()->set_cmd_status(static_cast<OtaCmdStatus>(9000));
  const ParsedMessage parsed = orvex::make_orvex_parsed(orvex::OrvexVariant::Mtr2App, std::move(m));
  // A failed conversion sets the error and leaves json empty, so callers must look at the error
  // first.
  const auto r = parsed.to_json();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "Invalid variant 9000");
  EXPECT_TRUE(r.json.empty());
}

}  // namespace
