// Text form of the hand's messages (log lines), one-line and multi-line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "orvex.pb.h"
#include "proto/orvex/orvex_message.hpp"
#include "proto/text.hpp"

namespace {

using namespace rdz::proto;
using namespace orvex_proto;

// A default envelope prints every field in declaration order, with unset message fields shown as
// None.
TEST(ProtoText, EnvelopesPrintEveryField) {
  EXPECT_EQ(to_text(UAppToMtr{}),
            "UAppToMtr { ota_operation_request: None, deprecated_device_info_request: None, hand_info_req: None, "
            "factory_req: None, set_pid_param_temp: None }");
  UAppToMtr m;
  // Taking the mutable field sets it with default contents, so it prints as Some with req false.
  m.mutable_hand_info_req();
  EXPECT_NE(to_text(m).find("hand_info_req: Some(GenericReq { req: false })"), std::string::npos);
  // Scalars such as message_id print their value, 0 here, among the None fields.
  EXPECT_EQ(to_text(UMainToAppStd{}),
            "UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, training_param_resp: None, "
            "mainboard_status: None, mainboard_info: None, hand_config: None, message_id: 0, vibration_config: None }");
}

TEST(ProtoText, OtaReplyInsideParsedMessage) {
  auto m = std::make_unique<UMtrToApp>();
  m->mutable_ota_resp()->set_cmd_code(OTA_CMD_OTACMD_ENTER_OTA);
  m->mutable_ota_resp()->set_cmd_status(OTA_CMD_STATUS_OK_ENTER_OTA_PREP);
  const ParsedMessage p = orvex::make_orvex_parsed(orvex::OrvexVariant::Mtr2App, std::move(m));
  // The parsed message wraps the text in its family and variant, as Orvex(Mtr2App(...)). Enum
  // values print by name, with the enum's type prefix dropped and the rest in UpperCamelCase, so
  // OTA_CMD_OTACMD_ENTER_OTA becomes OtacmdEnterOta.
  EXPECT_EQ(p.text(),
            "Orvex(Mtr2App(UMtrToApp { ota_resp: Some(MtrOtaResp { cmd_code: OtacmdEnterOta, cmd_status: "
            "OkEnterOtaPrep, cmd_extra_info: None }), sys_log: None, device_info_feedback: None, factory_resp: None, "
            "hand_info_resp: None }))");
}

TEST(ProtoText, EnumsByNameOrNumber) {
  MtrOtaResp r;
  // A value with no name prints as its number, including a negative one (-1) and one inside a
  // repeated list ([Idle, Stall, 9]).
  r.set_cmd_code(static_cast<OtaCmd>(5));
  EXPECT_EQ(to_text(r), "MtrOtaResp { cmd_code: 5, cmd_status: Unused, cmd_extra_info: None }");
  AccData a;
  a.set_sample_rate(static_cast<AccSr>(17));
  // Bytes print as a list of unsigned decimals, so 0xff is 255, and an empty value prints as [].
  EXPECT_EQ(to_text(a), "AccData { seq_num: 0, sample_rate: 17, acc_raw: [] }");
  a.set_sample_rate(static_cast<AccSr>(-1));
  a.set_acc_raw(std::string("\x01\x02\xff", 3));
  EXPECT_EQ(to_text(a), "AccData { seq_num: 0, sample_rate: -1, acc_raw: [1, 2, 255] }");
  MtrMovementResp mm;
  for (int v : {0, 3, 9}) mm.add_motor_movement(static_cast<MotorMovement>(v));
  EXPECT_EQ(to_text(mm), "MtrMovementResp { motor_movement: [Idle, Stall, 9] }");
  SetPidCmd p;
  p.set_type(PID_TYPE_POSITION);
  p.set_finger_id(PID_FINGER_ID_FINGERID_THUMB_AUX);
  EXPECT_EQ(to_text(p), "SetPidCmd { type: Position, finger_id: FingeridThumbAux, pid_param: None }");
  TransferResp t;
  // The zero value prints its name (ErrorUnknown), not 0.
  EXPECT_EQ(to_text(t), "TransferResp { transfer_completed: false, expected_offset: 0, error_code: ErrorUnknown }");
  t.set_error_code(static_cast<TransferErrorCode>(3));
  t.set_expected_offset(-7);
  EXPECT_EQ(to_text(t), "TransferResp { transfer_completed: false, expected_offset: -7, error_code: 3 }");
  LedCmd l;
  l.set_set_mode(LED_CMD_MODE_LED_MODE_BLINK0_5HZ);
  l.set_set_color(LED_CMD_COLOR_LED_COLOR_RG);
  // These cases pin names in which digit groups split by underscores are joined, as in Blink05hz
  // and AccSr125.
  EXPECT_EQ(to_text(l), "LedCmd { set_mode: Blink05hz, set_color: Rg }");
  ImuCmd i;
  i.set_set_acc_sr(ACC_SR_ACC_SR_12_5);
  i.set_set_gyro_sr(GYRO_SR_GYRO_POWER_DOWN);
  EXPECT_EQ(to_text(i), "ImuCmd { set_acc_sr: AccSr125, set_gyro_sr: GyroPowerDown, subscribe_data: Unused }");
}

// A oneof prints as extra: None when unset and as Some(Case(value)) when set. Setting another case
// replaces the first, so only NextOffsetExpected shows at the end.
TEST(ProtoText, OneofInsideSome) {
  MtrOtaResp r;
  r.mutable_cmd_extra_info();
  EXPECT_EQ(to_text(r.cmd_extra_info()), "ExtraInfo { extra: None }");
  r.mutable_cmd_extra_info()->set_firmware_info_errcode(FW_INFO_ERRCODE_FW_CRC);
  EXPECT_EQ(to_text(r.cmd_extra_info()), "ExtraInfo { extra: Some(FirmwareInfoErrcode(FwCrc)) }");
  r.mutable_cmd_extra_info()->set_next_offset_expected(4096);
  EXPECT_EQ(to_text(r.cmd_extra_info()), "ExtraInfo { extra: Some(NextOffsetExpected(4096)) }");
}

TEST(ProtoText, NestedListsAndBytes) {
  MtrFeedback f;
  auto* s = f.add_current_finger_status();
  s->set_positions(std::string("\x0a\x14", 2));
  f.set_seq_num(7);
  f.set_sample_rate(REPORT_RATE_RATE_10MS);
  EXPECT_EQ(to_text(f),
            "MtrFeedback { current_finger_status: [FingerStatus { positions: [10, 20], speeds: [], currents: [], "
            "pwms: [] }], seq_num: 7, sample_rate: Rate10ms, expected_finger_status: None, fingers_locked: false }");
  FirmwareData d;
  d.set_data(std::string(499, '\x07'));
  const std::string text = to_text(d);
  std::size_t sevens = 0;
  // All 499 bytes print in full. Each 0x07 gives one '7' and nothing else in this text contains a
  // 7, so the count must be exactly 499.
  for (std::size_t pos = 0; (pos = text.find('7', pos)) != std::string::npos; ++pos) ++sevens;
  EXPECT_EQ(sevens, 499u);
  d.set_data(std::string("\x00\xff", 2));
  EXPECT_EQ(to_text(d), "FirmwareData { offset: 0, data: [0, 255] }");
  DataTransfer dt;
  dt.mutable_data();
  EXPECT_EQ(to_text(dt), "DataTransfer { info: None, data: Some(Data { offset: 0, data: [] }) }");
  EXPECT_EQ(to_text(Gesture{}), "Gesture { gesture: [] }");
  BuildInfo b;
  // The largest 64-bit value prints in full decimal.
  b.set_timestamp(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_text(b), "BuildInfo { timestamp: 18446744073709551615, project_name: \"\", git_branch_name: \"\", "
                        "git_commit_hash: \"\", is_debug: false, build_dirty: false }");
}

// One row of the float table: the value stored in bat_volt and the text it should print as.
struct FloatCase {
  float value;
  const char* text;
};
class ProtoTextFloat : public ::testing::TestWithParam<FloatCase> {};

TEST_P(ProtoTextFloat, Layout) {
  BatVoltResp b;
  b.set_bat_volt(GetParam().value);
  EXPECT_EQ(to_text(b), std::string("BatVoltResp { bat_volt: ") + GetParam().text + " }");
}

// Float values are not valid test names, so each case is named by its index: case0, case1 and so
// on.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtoTextFloat,
    ::testing::Values(FloatCase{1.0f, "1.0"}, FloatCase{0.00001f, "1e-5"}, FloatCase{1e16f, "1e16"},
                      FloatCase{9999999.0f, "9999999.0"}, FloatCase{0.0001f, "0.0001"}, FloatCase{2.0f, "2.0"},
                      FloatCase{0.0f, "0.0"}, FloatCase{-0.0f, "-0.0"}, FloatCase{0.25f, "0.25"},
                      FloatCase{3.3f, "3.3"}, FloatCase{2.5e-7f, "2.5e-7"}, FloatCase{1.5e20f, "1.5e20"},
                      FloatCase{1e15f, "1000000000000000.0"}, FloatCase{-1.5f, "-1.5"},
                      FloatCase{std::numeric_limits<float>::quiet_NaN(), "NaN"},
                      FloatCase{std::numeric_limits<float>::infinity(), "inf"},
                      FloatCase{-std::numeric_limits<float>::infinity(), "-inf"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ProtoText, PidParamRecord) {
  PidParam p;
  p.set_kp(1.5f);
  p.set_kd(0.25f);
  // The unset ki still prints, as 0.0.
  EXPECT_EQ(to_text(p), "PidParam { kp: 1.5, ki: 0.0, kd: 0.25 }");
}

TEST(ProtoText, StringEscapes) {
  SysLog s;
  EXPECT_EQ(to_text(s), "SysLog { time_stamp: 0, line_num: 0, file_name: \"\", message: \"\" }");
  s.set_message("\"\n");
  // A quote and a newline in a string are escaped as \" and \n.
  EXPECT_NE(to_text(s).find("message: \"\\\"\\n\""), std::string::npos);
  // The explicit length 18 keeps the embedded NUL and the bytes after it.
  s.set_message(std::string("a'\t\r\\\0\x01\xC3\xA9\xCC\x81\xE2\x80\x8B\xC2\xA0 z", 18));
  EXPECT_NE(to_text(s).find("message: \"a'\\t\\r\\\\\\0\\u{1}\xC3\xA9\\u{301}\\u{200b}\\u{a0} z\""), std::string::npos)
      << to_text(s);
}

TEST(ProtoText, MultiLineLayout) {
  UAppToMtr m;
  m.mutable_hand_info_req()->set_req(true);
  // The multi-line form indents four spaces per level, ends every field with a comma including the
  // last, and puts a Some( payload on its own lines.
  EXPECT_EQ(to_text(m, Layout::MultiLine),
            "UAppToMtr {\n"
            "    ota_operation_request: None,\n"
            "    deprecated_device_info_request: None,\n"
            "    hand_info_req: Some(\n"
            "        GenericReq {\n"
            "            req: true,\n"
            "        },\n"
            "    ),\n"
            "    factory_req: None,\n"
            "    set_pid_param_temp: None,\n"
            "}");

  auto reply = std::make_unique<UMtrToApp>();
  reply->mutable_ota_resp()->mutable_cmd_extra_info()->set_next_offset_expected(16);
  reply->mutable_hand_info_resp()->mutable_finger_fault();
  const ParsedMessage p = orvex::make_orvex_parsed(orvex::OrvexVariant::Mtr2App, std::move(reply));
  EXPECT_EQ(p.text(Layout::MultiLine),
            "Orvex(\n"
            "    Mtr2App(\n"
            "        UMtrToApp {\n"
            "            ota_resp: Some(\n"
            "                MtrOtaResp {\n"
            "                    cmd_code: OtacmdUnused,\n"
            "                    cmd_status: Unused,\n"
            "                    cmd_extra_info: Some(\n"
            "                        ExtraInfo {\n"
            "                            extra: Some(\n"
            "                                NextOffsetExpected(\n"
            "                                    16,\n"
            "                                ),\n"
            "                            ),\n"
            "                        },\n"
            "                    ),\n"
            "                },\n"
            "            ),\n"
            "            sys_log: None,\n"
            "            device_info_feedback: None,\n"
            "            factory_resp: None,\n"
            "            hand_info_resp: Some(\n"
            "                HandInfoResp {\n"
            "                    board_sn: \"\",\n"
            "                    fw_version: \"\",\n"
            "                    bat_volt: 0.0,\n"
            "                    finger_fault: Some(\n"
            "                        FingerFault {\n"
            "                            finger_fault_status: [],\n"
            "                        },\n"
            "                    ),\n"
            "                    hand_defs_vars: None,\n"
            "                    force_control_paras: None,\n"
            "                },\n"
            "            ),\n"
            "        },\n"
            "    ),\n"
            ")");

  FingerStatus f;
  f.set_positions(std::string("\x01\x02", 2));
  // In multi-line form a non-empty bytes list puts one number per line, while empty lists stay [].
  EXPECT_EQ(to_text(f, Layout::MultiLine),
            "FingerStatus {\n    positions: [\n        1,\n        2,\n    ],\n    speeds: [],\n    currents: [],\n"
            "    pwms: [],\n}");
}

// A sink that fails after a number of writes.
class FailingSink : public TextSink {
 public:
  // left_ is the number of writes still allowed.
  explicit FailingSink(int ok_writes) : left_(ok_writes) {}
  bool write(std::string_view text) override {
    // The count drops on every call, so after ok_writes successes each later write fails and
    // appends nothing.
    if (left_-- <= 0) return false;
    written += text;
    return true;
  }
  // Concatenation of the accepted writes, kept for the test to inspect.
  std::string written;

 private:
  int left_;
};

TEST(ProtoText, SinkFailureStopsWriting) {
  FailingSink sink(3);
  // write_text stops at the first failed write and returns false, and the three accepted writes
  // reach only as far as the first field's name.
  EXPECT_FALSE(write_text(UAppToMtr{}, sink));
  EXPECT_EQ(sink.written, "UAppToMtr { ota_operation_request");
  FailingSink roomy(1000);
  // With room to spare, the longer multi-line form is written in full and the call returns true.
  EXPECT_TRUE(write_text(UAppToMtr{}, roomy, Layout::MultiLine));
}

}  // namespace
