// The strict decoder and the canonical encoder, on the hand's schema.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "orvex.pb.h"
#include "proto/wire.hpp"
#include "proto_test_support.hpp"

namespace {

using namespace rdz::proto;
using namespace rdz::testing;
using namespace orvex_proto;
using Stack = std::vector<std::pair<std::string_view, std::string_view>>;

// ---------------------------------------------------------------- encoding

TEST(ProtoEncode, CanonicalBytesOfRequests) {
  // The expected bytes trace as key 0x0A (field 1, length-delimited), length 2, then key 0x08
  // (field 1, varint) with value 1: the nested request is written as a length-prefixed body.
  UAppToMtr ota;
  ota.mutable_ota_operation_request()->set_cmd_code(OTA_CMD_OTACMD_ENTER_OTA);
  EXPECT_EQ(encode_message(ota), (Bytes{0x0A, 0x02, 0x08, 0x01}));

  UAppToMtr info;
  // Asking for the submessage without setting any of its fields still marks it present, so it is
  // written as field 3 with length 0 rather than left out.
  info.mutable_hand_info_req();
  EXPECT_EQ(encode_message(info), (Bytes{0x1A, 0x00}));
  info.mutable_hand_info_req()->set_req(true);
  EXPECT_EQ(encode_message(info), (Bytes{0x1A, 0x02, 0x08, 0x01}));

  UAppToMtr build;
  // Field numbers above 15 need a two-byte key: 0xF0 0x07 is the varint 1008, and 1008 >> 3 gives
  // field 126 with wire type 0, so the body is 3 bytes.
  build.mutable_factory_req()->set_get_build_info(true);
  EXPECT_EQ(encode_message(build), (Bytes{0x22, 0x03, 0xF0, 0x07, 0x01}));
  UAppToMtr debug;
  // 0xF8 0x07 is 1016, field 127 with wire type 0; the same field 127 is read back as
  // set_debug_level in the unknown-field test below.
  debug.mutable_factory_req()->set_set_debug_level(3);
  EXPECT_EQ(encode_message(debug), (Bytes{0x22, 0x03, 0xF8, 0x07, 0x03}));
}

// A negative int32 is sign-extended to 64 bits before varint encoding, so -1 takes 10 bytes even
// inside a packed list: key 0x12 (field 2, length-delimited) with length 0x0A.
TEST(ProtoEncode, PackedListsSignExtendInt32) {
  ForceControl fc;
  fc.add_pwm_limit_force_small(-1);
  EXPECT_EQ(encode_message(fc), (Bytes{0x12, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  FingerAttributesDef fa;
  // A uint32 is not sign-extended: its maximum fits in a 5-byte varint ending in 0x0F.
  fa.add_mtr_rotate_speed_max(4294967295u);
  EXPECT_EQ(encode_message(fa), (Bytes{0x0A, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  HandConfig hc;
  // An unpacked negative int32 gets the same 10-byte varint, plus its 1-byte key, giving 11 bytes.
  hc.set_gesture_to_locked(-2);
  EXPECT_EQ(encode_message(hc).size(), 11u);  // key + 10-byte varint
}

TEST(ProtoEncode, NegativeZeroIsNeverWritten) {
  PidParam p;
  p.set_kp(-0.0f);
  p.set_ki(0.0f);
  EXPECT_TRUE(encode_message(p).empty());
  p.set_kd(std::nanf(""));
  const Bytes nan = encode_message(p);
  ASSERT_EQ(nan.size(), 5u);
  // 0x1D is field 3 with wire type 5, a fixed32 key followed by the 4 float bytes.
  EXPECT_EQ(nan[0], 0x1D);
  p.set_kd(1.5f);
  // The 4 value bytes are the IEEE 754 bits of 1.5 (0x3FC00000), stored little-endian.
  EXPECT_EQ(encode_message(p), (Bytes{0x1D, 0x00, 0x00, 0xC0, 0x3F}));
}

TEST(ProtoEncode, FieldsInNumberOrderAndRoundTrip) {
  // The expected output puts field 7 (key 0x38, value 5) before field 9 (key 0x4A, length 2, inner
  // key 0x18 with value 1), so order follows field numbers and not declaration order.
  UMainToAppStd m;  // hand_config (9) is declared before message_id (7)
  m.set_message_id(5);
  m.mutable_hand_config()->set_gesture_to_locked(1);
  EXPECT_EQ(encode_message(m), (Bytes{0x38, 0x05, 0x4A, 0x02, 0x18, 0x01}));

  // The message mixes enum values that have no name, a negative repeated enum, bytes holding 0x00
  // and 0xFF, a maximal uint64 and a oneof member set to 0, so size, bytes and round trip are all
  // checked on edge values.
  UMtrToApp rich;
  auto* resp = rich.mutable_ota_resp();
  resp->set_cmd_code(OTA_CMD_OTACMD_SEND_FW_DATA);
  resp->set_cmd_status(static_cast<OtaCmdStatus>(99));  // unknown values survive
  resp->mutable_cmd_extra_info()->set_next_offset_expected(0);
  auto* hi = rich.mutable_hand_info_resp();
  hi->set_board_sn("SN-\xC3\xA9");
  hi->set_bat_volt(7.4f);
  hi->mutable_finger_fault()->add_finger_fault_status(FINGER_FAULT_STATUS_NO_FAULT_DETECTED);
  hi->mutable_finger_fault()->add_finger_fault_status(static_cast<FingerFaultStatus>(-3));
  auto* fc = hi->mutable_force_control_paras();
  for (int v : {0, -1, 300}) fc->add_stall_current_force_full(v);
  hi->mutable_hand_defs_vars()->mutable_finger_attr()->set_fin_2_mtr_map(std::string("\x00\xff", 2));
  auto* fb = rich.mutable_device_info_feedback();
  fb->mutable_build_info()->set_build_tag(BUILD_TAG_RELEASE);
  rich.mutable_factory_resp()->mutable_build_info()->set_timestamp(~0ull);

  const Bytes bytes = encode_message(rich);
  // encoded_size must agree with the length that encode_message actually produces.
  EXPECT_EQ(bytes.size(), encoded_size(rich));
  const std::string reference = rich.SerializeAsString();
  EXPECT_EQ(bytes, Bytes(reference.begin(), reference.end()))
      << "same bytes as libprotobuf when no -0.0 is involved";
  const auto back = decode_ok<UMtrToApp>(bytes);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(rich, back));
  // A oneof member set to its zero value stays selected after a round trip.
  EXPECT_TRUE(back.ota_resp().cmd_extra_info().has_next_offset_expected());
}

// ---------------------------------------------------------------- decoding

TEST(ProtoDecode, EmptyPayloadsGiveEmptyEnvelopes) {
  // An empty payload decodes without error into a message whose fields all hold defaults.
  EXPECT_EQ(decode_ok<UAppToMainStd>({}).ByteSizeLong(), 0u);
  EXPECT_EQ(decode_ok<UMainToAppStd>({}).message_id(), 0u);
  EXPECT_FALSE(decode_ok<UAppToMtr>({}).has_ota_operation_request());
}

TEST(ProtoDecode, ScalarRules) {
  // A bool varint of 2 reads as true.
  EXPECT_TRUE(decode_ok<UAppToMainStd>(ld(1, vi(1, 2))).dev_info_req().req());
  // An oversized value for a 32-bit field keeps only its low 32 bits: 4294967297 is 2^32 + 1,
  // which becomes 1.
  EXPECT_EQ(decode_ok<UAppToMainStd>(vi(11, 4294967297ull)).message_id(), 1u);
  EXPECT_EQ(decode_ok<UAppToMainStd>(ld(5, vi(1, 176))).imu_config().set_acc_sr(), 176);
  EXPECT_EQ(decode_ok<UAppToMainStd>(ld(6, vi(2, 127))).emg_config().sample_rate(), EMG_SR_EMG_POWER_DOWN);
  EXPECT_EQ(decode_ok<UAppToMainStd>(cat({vi(11, 1), vi(11, 2)})).message_id(), 2u) << "last scalar wins";
  // A 5-byte varint of 0xFFFFFFFF in an int32 field truncates to -1, even though the encoder would
  // write -1 as 10 bytes.
  EXPECT_EQ(decode_ok<UAppToMainStd>(ld(10, vi(3, 0xFFFFFFFFull))).hand_config().gesture_to_locked(), -1);
  EXPECT_EQ(decode_ok<UMtrToMain>(ld(2, vi(3, 3))).motor_feedback().sample_rate(), 3) << "unlisted kept";
  // Field 4 carries field 4 = 7 and a nested field 2 that holds only its count (field 1 = 3); the
  // count is kept while the list stays empty.
  const auto tp = decode_ok<UAppToMainStd>(ld(4, cat({vi(4, 7), ld(2, cat({vi(1, 3)}))})));
  EXPECT_EQ(tp.training_param_write().electrode_mode(), 7);
  EXPECT_EQ(tp.training_param_write().trigger_array().num(), 3u);
  EXPECT_TRUE(tp.training_param_write().trigger_array().array().empty());
}

// Unknown fields of every wire type are skipped at each nesting level, and decoding carries on
// with the known fields around them.
TEST(ProtoDecode, UnknownFieldsAreSkipped) {
  // Number 8 of UMainToAppStd, numbers 1 and 2 of HandConfig, 6/7/9/11 of UMtrToMain.
  const auto m = decode_ok<UMainToAppStd>(cat({ld(8, Bytes{1, 2, 3}), vi(7, 9), ld(9, cat({vi(1, 5), vi(2, 6), vi(4, 1)}))}));
  EXPECT_EQ(m.message_id(), 9u);
  EXPECT_EQ(m.hand_config().locked_to_status_before(), 1);
  // 0x31 is (6 << 3) | 1 and 0x3D is (7 << 3) | 5, so both keys name fields that UMtrToMain does
  // not know.
  const Bytes fixed64 = {0x31, 1, 2, 3, 4, 5, 6, 7, 8};  // field 6, wire type 1
  const Bytes fixed32 = {0x3D, 1, 2, 3, 4};              // field 7, wire type 5
  // A start-group key (wire type 3) and its matching end-group key (wire type 4) wrap the
  // contents, and the whole group is skipped as one unknown field.
  const Bytes group = cat({key(9, 3), vi(1, 1), ld(2, Bytes{9}), key(9, 4)});
  // The empty length-delimited field 4 still sets bat_volt_resp as present.
  const auto mm = decode_ok<UMtrToMain>(cat({fixed64, fixed32, group, vi(11, 3), ld(4, Bytes{})}));
  EXPECT_TRUE(mm.has_bat_volt_resp());
  // Unknown fields 7 and 125 sit in front of field 127, which is still read as set_debug_level =
  // 4.
  EXPECT_EQ(decode_ok<UAppToMtr>(ld(4, cat({vi(7, 1), vi(125, 1), vi(127, 4)}))).factory_req().set_debug_level(), 4u);
}

TEST(ProtoDecode, RepeatedFields) {
  // motor_movement under number 1 is unknown; under 6 packed or not it is kept.
  EXPECT_EQ(decode_ok<MtrMovementResp>(ld(1, Bytes{3, 0})).motor_movement_size(), 0);
  // The packed body {3, 0} gives two entries and the unpacked varint 9 adds a third, so packed and
  // unpacked forms of one field add up in arrival order.
  const auto mm = decode_ok<MtrMovementResp>(cat({ld(6, Bytes{3, 0}), vi(6, 9)}));
  ASSERT_EQ(mm.motor_movement_size(), 3);
  EXPECT_EQ(mm.motor_movement(0), MOTOR_MOVEMENT_STALL);
  EXPECT_EQ(mm.motor_movement(2), 9);
  // Three motor_cfg0 entries in arrival order.
  const auto vd = decode_ok<VibrationDebugReq>(cat({ld(2, vi(1, 1)), ld(2, vi(1, 2)), ld(2, vi(1, 3))}));
  ASSERT_EQ(vd.motor_cfg0_size(), 3);
  EXPECT_EQ(vd.motor_cfg0(2).pwm_period_usec(), 3u);
}

// Two occurrences of a singular message field merge: the scalar ctrl takes the second value, 2,
// while the nested message set only by the first survives.
TEST(ProtoDecode, MessageFieldsMerge) {
  const Bytes first = ld(13, cat({vi(1, 1), ld(2, vi(1, 100))}));
  const Bytes second = ld(13, vi(1, 2));
  const auto m = decode_ok<UAppToMainStd>(cat({first, second}));
  EXPECT_EQ(m.vibration_config().ctrl(), VIBRATION_CTRL_DISABLE);
  EXPECT_EQ(m.vibration_config().low_strength_short().pwm_period_usec(), 100u);

  // Merging goes deep: start_position comes from the first grip and end_position from the second.
  const auto g = decode_ok<GripConfigStd>(cat({ld(2, ld(1, Bytes{1})), ld(2, ld(4, Bytes{2}))}));
  EXPECT_EQ(g.grip().start_position(), "\x01");
  EXPECT_EQ(g.grip().end_position(), "\x02");
}

TEST(ProtoDecode, OneofLastOccurrenceWins) {
  // Field 1 selects one oneof member, then field 2 switches the case to the other, keeping its
  // value 3.
  const auto e = decode_ok<ExtraInfo>(cat({vi(1, 5), vi(2, 3)}));
  EXPECT_EQ(e.extra_case(), ExtraInfo::kFirmwareInfoErrcode);
  EXPECT_EQ(e.firmware_info_errcode(), FW_INFO_ERRCODE_FW_CRC);
  // A value of 0 still selects its oneof case.
  const auto z = decode_ok<ExtraInfo>(vi(1, 0));
  EXPECT_EQ(z.extra_case(), ExtraInfo::kNextOffsetExpected);
  EXPECT_EQ(z.next_offset_expected(), 0u);
}

// The bytes fields (mac_address, positions) accept the invalid sequence as it is, while the string
// field board_sn rejects it.
TEST(ProtoDecode, StringsMustBeUtf8BytesNeedNot) {
  const Bytes bad = {0xC3, 0x28};
  EXPECT_EQ(decode_ok<UAppToMainStd>(ld(8, ld(2, bad))).factory_req().mac_address(), "\xC3\x28");
  EXPECT_EQ(decode_ok<FingerStatus>(ld(1, bad)).positions().size(), 2u);
  const auto err = decode_err<UAppToMainStd>(ld(8, ld(3, bad)));
  EXPECT_EQ(err.description, "invalid string value: data is not UTF-8 encoded");
  // The error stack runs from the innermost (type, field) pair out to the root message.
  EXPECT_EQ(err.stack, (Stack{{"MainFactoryOpReq", "board_sn"}, {"UAppToMainStd", "factory_req"}}));
  EXPECT_EQ(decode_err<UMainToAppStd>(ld(6, ld(1, bad))).stack,
            (Stack{{"MainInfoResp", "device_name"}, {"UMainToAppStd", "mainboard_info"}}));
  // Each of these four byte sequences is rejected by the string check.
  for (const Bytes& s : {Bytes{0xED, 0xA0, 0x80}, Bytes{0xC0, 0xAF}, Bytes{0xF4, 0x90, 0x80, 0x80}, Bytes{0xE2, 0x82}})
    EXPECT_EQ(decode_err<UMtrToApp>(ld(2, ld(3, s))).description, "invalid string value: data is not UTF-8 encoded");
  // A valid 4-byte sequence is accepted and kept byte for byte.
  EXPECT_EQ(decode_ok<UMtrToApp>(ld(2, ld(3, Bytes{0xF0, 0x9F, 0x98, 0x80}))).sys_log().file_name(), "\xF0\x9F\x98\x80");
}

// name selects the root type by its prefix and also names the test instance; stack is empty when
// the error happens at the top level.
struct ErrorCase {
  const char* name;
  Bytes payload;
  std::string description;
  Stack stack;
};

class ProtoDecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ProtoDecodeErrors, DescriptionAndStack) {
  const ErrorCase& c = GetParam();
  const DecodeError e = [&] {
    // rfind with position 0 acts as a starts-with test: "mtr_" decodes as UAppToMtr, "reply_" as
    // UMtrToApp, and any other name as UAppToMainStd.
    if (std::string_view(c.name).rfind("mtr_", 0) == 0) return decode_err<UAppToMtr>(c.payload);
    if (std::string_view(c.name).rfind("reply_", 0) == 0) return decode_err<UMtrToApp>(c.payload);
    return decode_err<UAppToMainStd>(c.payload);
  }();
  EXPECT_EQ(e.description, c.description);
  EXPECT_EQ(e.stack, c.stack);
}

// The result is depth start-group keys for field 20 followed by the same number of end-group keys;
// each key is the two-byte varint 163, so depth 2 gives 8 bytes.
Bytes nested_groups(int depth) {
  Bytes b;
  for (int i = 0; i < depth; ++i) b = cat({b, key(20, 3)});
  for (int i = 0; i < depth; ++i) b = cat({b, key(20, 4)});
  return b;
}

// A Grip inside GripConfigStd inside TrainingParamStd inside UAppToMainStd.
Bytes training_grip(const Bytes& grip_body, std::size_t announced) {
  // The grip's announced length can differ from the size of its body, which lets the cases below
  // overrun either the grip or the whole payload.
  const Bytes grip = cat({key(2, 2), varint(announced), grip_body});
  return ld(4, ld(3, grip));
}

// Each entry pairs a payload with its exact description and stack; for example key_above_u32 packs
// 33 one-bits (2^33 - 1 = 8589934591), and 0x0E is field 1 with wire type 6.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtoDecodeErrors,
    ::testing::Values(
        ErrorCase{"wrong_wire_type_message", vi(1, 1), "invalid wire type: Varint (expected LengthDelimited)", {{"UAppToMainStd", "dev_info_req"}}},
        ErrorCase{"float_as_varint", ld(4, ld(6, vi(1, 1))), "invalid wire type: Varint (expected ThirtyTwoBit)",
                  {{"LrParamStd", "class_1_intercept"}, {"TrainingParamStd", "lr_param"}, {"UAppToMainStd", "training_param_write"}}},
        ErrorCase{"filter_float_as_varint", ld(4, ld(5, vi(2, 1))), "invalid wire type: Varint (expected ThirtyTwoBit)",
                  {{"FilterConfigStd", "bp_high"}, {"TrainingParamStd", "filter_config"}, {"UAppToMainStd", "training_param_write"}}},
        ErrorCase{"varint_as_fixed64", Bytes{0x59, 0, 0, 0, 0, 0, 0, 0, 0}, "invalid wire type: SixtyFourBit (expected Varint)", {{"UAppToMainStd", "message_id"}}},
        ErrorCase{"mtr_enum_as_ld", ld(5, ld(1, Bytes{})), "invalid wire type: LengthDelimited (expected Varint)",
                  {{"SetPidCmd", "type"}, {"UAppToMtr", "set_pid_param_temp"}}},
        ErrorCase{"reply_oneof_member", ld(1, ld(3, ld(2, Bytes{}))), "invalid wire type: LengthDelimited (expected Varint)",
                  {{"ExtraInfo", "extra"}, {"MtrOtaResp", "cmd_extra_info"}, {"UMtrToApp", "ota_resp"}}},
        ErrorCase{"reply_deprecated_fault", ld(3, ld(4, ld(1, Bytes{0x80}))), "invalid varint",
                  {{"FingerFault", "finger_fault_status"}, {"DeprecatedDevInfoFeedback", "finger_fault"}, {"UMtrToApp", "device_info_feedback"}}},
        ErrorCase{"truncated_varint_value", Bytes{0x58, 0x80}, "invalid varint", {{"UAppToMainStd", "message_id"}}},
        ErrorCase{"truncated_key", Bytes{0x80}, "invalid varint", {}},
        ErrorCase{"eleven_byte_varint", Bytes{0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, "invalid varint", {{"UAppToMainStd", "message_id"}}},
        ErrorCase{"key_above_u32", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, "invalid key value: 8589934591", {}},
        ErrorCase{"wire_type_6", Bytes{0x0E}, "invalid wire type value: 6", {}},
        ErrorCase{"wire_type_7", Bytes{0x0F}, "invalid wire type value: 7", {}},
        ErrorCase{"tag_zero", Bytes{0x00}, "invalid tag value: 0", {}},
        ErrorCase{"tag_zero_ld", Bytes{0x02, 0x00}, "invalid tag value: 0", {}},
        ErrorCase{"nested_tag_zero", ld(7, Bytes{0x00}), "invalid tag value: 0", {{"UAppToMainStd", "mode_config"}}},
        ErrorCase{"message_underflow", Bytes{0x0A, 0x05, 0x08, 0x01}, "buffer underflow", {{"UAppToMainStd", "dev_info_req"}}},
        ErrorCase{"mtr_float_underflow", ld(5, Bytes{0x1A, 0x03, 0x0D, 0x00, 0x00}), "buffer underflow",
                  {{"PidParam", "kp"}, {"SetPidCmd", "pid_param"}, {"UAppToMtr", "set_pid_param_temp"}}},
        ErrorCase{"mtr_packed_overrun", ld(4, ld(6, Bytes{0x12, 0x01, 0xFF, 0x01})), "delimited length exceeded",
                  {{"ForceControl", "pwm_limit_force_small"}, {"MtrFactoryOpReq", "set_force_control_paras"}, {"UAppToMtr", "factory_req"}}},
        ErrorCase{"mtr_packed_wrong_wire_type", ld(4, ld(6, Bytes{0x15, 1, 0, 0, 0})), "invalid wire type: ThirtyTwoBit (expected Varint)",
                  {{"ForceControl", "pwm_limit_force_small"}, {"MtrFactoryOpReq", "set_force_control_paras"}, {"UAppToMtr", "factory_req"}}},
        ErrorCase{"grip_bytes_past_payload", training_grip(Bytes{0x22, 0x09, 1}, 3), "buffer underflow",
                  {{"Grip", "end_position"}, {"GripConfigStd", "grip"}, {"TrainingParamStd", "grip_config"}, {"UAppToMainStd", "training_param_write"}}},
        ErrorCase{"grip_bytes_past_grip", cat({training_grip(Bytes{0x22, 0x02, 1}, 2), Bytes{2}}), "delimited length exceeded",
                  {{"GripConfigStd", "grip"}, {"TrainingParamStd", "grip_config"}, {"UAppToMainStd", "training_param_write"}}},
        ErrorCase{"unknown_end_group", cat({key(20, 4)}), "unexpected end group tag", {}},
        ErrorCase{"mismatched_group", cat({key(20, 3), key(21, 4)}), "unexpected end group tag", {}},
        ErrorCase{"unknown_ld_underflow", ld(7, Bytes{0x1A, 0x05}), "buffer underflow", {{"UAppToMainStd", "mode_config"}}},
        ErrorCase{"recursion_limit", nested_groups(101), "recursion limit reached", {}},
        ErrorCase{"nested_recursion_limit", ld(7, nested_groups(100)), "recursion limit reached", {{"UAppToMainStd", "mode_config"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the overrun is caught at the grip's own boundary, so the stack ends at GripConfigStd.grip;
// in grip_bytes_past_payload the nested read runs off the payload instead, which gives buffer
// underflow with Grip.end_position at the top of the stack.
TEST(ProtoDecode, DelimitedLengthExceededByNestedField) {
  // The Grip body is announced as 3 bytes; its end_position runs 1 byte past
  // it but stays inside the payload.
  const Bytes grip_body = {0x22, 0x02, 7, 8};
  const Bytes grip = cat({key(2, 2), varint(3), grip_body});
  const Bytes payload = ld(4, cat({key(3, 2), varint(grip.size()), grip}));
  const DecodeError e = decode_err<UAppToMainStd>(payload);
  EXPECT_EQ(e.description, "delimited length exceeded");
  EXPECT_EQ(e.stack, (Stack{{"GripConfigStd", "grip"}, {"TrainingParamStd", "grip_config"}, {"UAppToMainStd", "training_param_write"}}));
}

// Together with the recursion_limit cases, 100 nested groups decode while 101 fail; inside
// mode_config 99 pass and 100 fail, so the submessage uses up one level of the same budget.
TEST(ProtoDecode, NestingBudgetAllowsHundredGroups) {
  EXPECT_EQ(decode_ok<UAppToMainStd>(nested_groups(100)).ByteSizeLong(), 0u);
  EXPECT_EQ(decode_ok<UAppToMainStd>(ld(7, nested_groups(99))).has_mode_config(), true);
}

TEST(ProtoDecode, TrainingParamKeepsDefaults) {
  const float quarter = 0.25f;
  Bytes f(4);
  std::memcpy(f.data(), &quarter, 4);
  // key(9, 5) is a fixed32 key carrying the raw bits of 0.25 as class_3_coef_ch2; every other
  // float stays at 0, and sibling messages that were never sent stay absent.
  const auto m = decode_ok<UMainToAppStd>(ld(4, ld(6, cat({key(9, 5), f}))));
  const auto& tp = m.training_param_resp();
  EXPECT_EQ(tp.lr_param().class_3_coef_ch2(), 0.25f);
  EXPECT_EQ(tp.lr_param().class_3_coef_ch1(), 0.0f);
  EXPECT_FALSE(tp.has_classifier_param());
  EXPECT_FALSE(tp.has_grip_config());
}

TEST(ProtoDecode, ErrorText) {
  DecodeError e{"invalid varint", {{"A", "b"}, {"C", "d"}}};
  // text() prints the description quoted, followed by each stack pair as a quoted tuple in stack
  // order.
  EXPECT_EQ(e.text(), "DecodeError { description: \"invalid varint\", stack: [(\"A\", \"b\"), (\"C\", \"d\")] }");
  // type_path joins the package and any outer message names with "::" under the
  // ra_duvuvi_zaz::generated prefix.
  EXPECT_EQ(type_path(*UMtrToApp::descriptor()), "ra_duvuvi_zaz::generated::orvex_proto::UMtrToApp");
  EXPECT_EQ(type_path(*DeprecatedDevInfoFeedback::BuildInfo::descriptor()),
            "ra_duvuvi_zaz::generated::orvex_proto::DeprecatedDevInfoFeedback::BuildInfo");
}

}  // namespace
