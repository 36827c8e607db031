// Frame layout, checksums, frame builders and the hand's request framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "base/crc.hpp"
#include "proto/frame.hpp"
#include "proto/message_builder.hpp"
#include "orvex/enums.hpp"
#include "proto/orvex/orvex_message.hpp"
#include "proto/orvex/orvex_msg_builder.hpp"
#include "base/error.hpp"

namespace {

using namespace rdz::proto;
using Bytes = std::vector<std::uint8_t>;

// Checks the framing layer end to end: the two CRC helpers, the settings table of every message
// family, how a frame's total length is worked out from its header, payload and module extraction,
// and the builders that write frames. Frames made by a builder or by hand are read back through
// expected_frame_length, frame_crc_ok and frame_payload, so writer and reader must agree on one
// layout. The hand (Orvex) encoders and decoder are checked byte for byte. Log lines are read from
// the process-wide LogCapture, which each such test starts before the calls it watches.
Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

using rdz::testing::LogCapture;

// Records every line of the test from here on.
LogCapture& capture() {
  auto& c = LogCapture::instance();
  // Started again on every call, so a test sees only lines logged after it asks for the capture,
  // not those left by earlier tests.
  c.start();
  return c;
}

TEST(ProtoCrc, CheckValues) {
  EXPECT_EQ(rdz::base::crc16_modbus(ascii("123456789")), 0x4B37);
  // Empty input returns the starting register 0xFFFF untouched, so no final inversion is applied.
  EXPECT_EQ(rdz::base::crc16_modbus({}), 0xFFFF);
  // This CRC takes its input as 4-byte words: "1234" is exactly one word, while the next two
  // inputs end in a partial word that gets padded out.
  EXPECT_EQ(rdz::base::stm32_crc32(ascii("1234")), 0xC2091428u);
  EXPECT_EQ(rdz::base::stm32_crc32(ascii("123456789")), 0xAFF19057u);  // last word 0x00000039
  EXPECT_EQ(rdz::base::stm32_crc32(Bytes{0x01}), 0xC3C5C0CCu);
  // As with the 16-bit CRC, empty input yields the starting value 0xFFFFFFFF.
  EXPECT_EQ(rdz::base::stm32_crc32({}), 0xFFFFFFFFu);
}

// One expected row of the settings table: the family, the bytes its frames must start with, its
// header version and its header length in bytes.
struct SettingsCase {
  MsgType type;
  Bytes prefix;
  int version, header_length;
};

TEST(ProtoFrameSettings, AllSixteenFamilies) {
  // Builds the shared "VLMR" marker followed by the given bytes; in every row the first tail byte
  // equals the header version and the second the project id.
  const auto V = [](std::initializer_list<std::uint8_t> tail) {
    Bytes p = {'V', 'L', 'M', 'R'};
    for (std::uint8_t b : tail) p.push_back(b);
    return p;
  };
  // Three layouts appear. Version 1 has a 6-byte prefix and an 8-byte header. Version 2 with a
  // trailing 1 has a 7-byte prefix and a 12-byte header. Wendle and Pasko are version 2 with a
  // 6-byte prefix and an 11-byte header. Orvex alone uses the 4-byte "VlMp" prefix with version 0,
  // and Talvenn has header length 0.
  const std::vector<SettingsCase> cases = {
      {MsgType::Talvenn, V({0, 0}), 0, 0},        {MsgType::Pirelo, V({1, 1}), 1, 8},
      {MsgType::Ulmeth, V({2, 2, 1}), 2, 12},     {MsgType::Quendar, V({1, 3}), 1, 8},
      {MsgType::QuendarV1_5, V({1, 4}), 1, 8},    {MsgType::Sorvik, V({1, 5}), 1, 8},
      {MsgType::SorvikV2, V({1, 6}), 1, 8},       {MsgType::Yessa, V({2, 7, 1}), 2, 12},
      {MsgType::KIV, V({2, 8, 1}), 2, 12},        {MsgType::Naltor, V({2, 9, 1}), 2, 12},
      {MsgType::Orvex, ascii("VlMp"), 0, 8},      {MsgType::Wendle, V({2, 0x0B}), 2, 11},
      {MsgType::Pasko, V({2, 0x0C}), 2, 11},      {MsgType::Drimmel, V({2, 0x0D, 1}), 2, 12},
      {MsgType::Fenwyth, V({2, 0x0F, 1}), 2, 12}, {MsgType::Ombrel, V({2, 0x10, 1}), 2, 12},
  };
  ASSERT_EQ(cases.size(), 16u);
  for (const auto& c : cases) {
    const FrameSettings& s = frame_settings(c.type);
    EXPECT_EQ(s.header_prefix, c.prefix) << msg_type_text(c.type);
    EXPECT_EQ(s.header_version, c.version) << msg_type_text(c.type);
    EXPECT_EQ(s.header_length, c.header_length) << msg_type_text(c.type);
    // The project id is the enum's integer value, so Pasko is 0x0C and Ombrel 0x10, matching the
    // second tail byte of their prefixes.
    EXPECT_EQ(s.project_id, static_cast<int>(c.type));
  }
  EXPECT_EQ(msg_type_text(MsgType::QuendarV1_5), "QuendarV1_5");
  EXPECT_EQ(msg_type_text(MsgType::KIV), "KIV");
  // Because ids equal enum values, 14 falls in the gap between Drimmel (0x0D) and Fenwyth (0x0F)
  // and maps to no family.
  EXPECT_FALSE(msg_type_from_value(14).has_value());
  EXPECT_EQ(msg_type_from_value(16), MsgType::Ombrel);
}

TEST(ProtoFrameSettings, SettingsText) {
  // The project id and prefix bytes print in lowercase hex with no zero padding, so 0x02 shows as
  // "2" and 0x0C as "c".
  EXPECT_EQ(parser_settings_text(frame_settings(MsgType::Pasko)),
            "ParserType: Pasko, Project ID: 0xc, Header version: 2, header_prefix: [56, 4c, 4d, 52, 2, c]");
  EXPECT_EQ(parser_settings_text(frame_settings(MsgType::Orvex)),
            "ParserType: Orvex, Project ID: 0xa, Header version: 0, header_prefix: [56, 6c, 4d, 70]");
  EXPECT_EQ(parser_settings_text(frame_settings(MsgType::Ombrel)),
            "ParserType: Ombrel, Project ID: 0x10, Header version: 2, header_prefix: [56, 4c, 4d, 52, 2, 10, 1]");
}

// An Orvex header: the 4-byte prefix, the bytes 2 and 3, then the payload length n big-endian,
// high byte first.
Bytes hand_frame_header(std::uint16_t n) { return {'V', 'l', 'M', 'p', 2, 3, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

TEST(ProtoFrameLayout, ExpectedLengthsAndEndianness) {
  const auto& hand = frame_settings(MsgType::Orvex);
  // An Orvex frame is 8 header bytes, plus the payload rounded up to a multiple of 4, plus a
  // 4-byte CRC. So 5 gives 8 + 8 + 4 = 20, 4 gives 16 and 0 gives 12.
  EXPECT_EQ(expected_frame_length(hand, hand_frame_header(5)), 20u);  // 3 padding bytes
  EXPECT_EQ(expected_frame_length(hand, hand_frame_header(4)), 16u);
  EXPECT_EQ(expected_frame_length(hand, hand_frame_header(0)), 12u);
  // 0x0102 read big-endian is 258, which pads to 260, so the frame is 8 + 260 + 4 = 272.
  EXPECT_EQ(expected_frame_length(hand, Bytes{'V', 'l', 'M', 'p', 2, 3, 0x01, 0x02}), 8u + 258 + 2 + 4);
  // Seven bytes stop short of the second length byte, so no length can be given yet.
  EXPECT_FALSE(expected_frame_length(hand, Bytes{'V', 'l', 'M', 'p', 2, 3, 0}).has_value());

  const auto& cap = frame_settings(MsgType::Wendle);
  // Wendle reads its length little-endian: 0x01, 0x02 give 0x0201 = 513. That is added to the
  // 11-byte header and a 2-byte CRC, with no padding.
  EXPECT_EQ(expected_frame_length(cap, Bytes{'V', 'L', 'M', 'R', 2, 0x0B, 0x01, 0x02}), 11u + 513 + 2);
  EXPECT_EQ(expected_frame_length(cap, Bytes{'V', 'L', 'M', 'R', 2, 0x0B, 0, 0}), 13u);
  const auto& ulmeth = frame_settings(MsgType::Ulmeth);  // 12-byte header: length at bytes 7-8
  // Eight bytes end before byte 8, the high length byte, so the result is empty. With a ninth byte
  // of 0 the length is 5 and the frame is 12 + 5 + 2 = 19.
  EXPECT_FALSE(expected_frame_length(ulmeth, Bytes{'V', 'L', 'M', 'R', 2, 2, 1, 5}).has_value());
  EXPECT_EQ(expected_frame_length(ulmeth, Bytes{'V', 'L', 'M', 'R', 2, 2, 1, 5, 0}), 12u + 5 + 2);
}

TEST(ProtoFrameLayout, VersionOneHasNoModuleBytes) {
  const auto& s = frame_settings(MsgType::Quendar);
  // Prefix VLMR 1 3, then length 2 little-endian, then two payload bytes. The CRC16 of all ten
  // bytes is appended low byte first, making 12.
  Bytes frame = {'V', 'L', 'M', 'R', 1, 3, 2, 0, 0xAA, 0xBB};
  const auto crc = rdz::base::crc16_modbus(frame);
  frame.push_back(crc & 0xFF);
  frame.push_back(crc >> 8);
  ASSERT_EQ(expected_frame_length(s, frame), frame.size());
  EXPECT_TRUE(frame_crc_ok(s, frame));
  EXPECT_EQ(Bytes(frame_payload(s, frame).begin(), frame_payload(s, frame).end()), (Bytes{0xAA, 0xBB}));
  // Version-1 headers carry no source or destination bytes, so no module pair can be read.
  EXPECT_FALSE(frame_modules(s, frame).has_value());
  // Flipping one payload bit must break the check, which shows the CRC covers the payload and not
  // only the header.
  frame[8] ^= 1;
  EXPECT_FALSE(frame_crc_ok(s, frame));
}

TEST(ProtoMessageBuilder, FramesOfTheCapAndTheKit) {
  // A Pasko frame is the 6-byte prefix, the payload length little-endian, the source, the
  // destination and a zero third module byte (11 header bytes in all). The payload and the CRC16,
  // low byte first, follow.
  EXPECT_EQ(pasko_msg_builder().build_frame(Bytes{0x08, 0x01}, 1, 2),
            (Bytes{0x56, 0x4C, 0x4D, 0x52, 0x02, 0x0C, 0x02, 0x00, 0x01, 0x02, 0x00, 0x08, 0x01, 0xD7, 0x39}));
  // An empty payload still makes a full 13-byte frame: 11 header bytes and the CRC.
  EXPECT_EQ(wendle_msg_builder().build_frame({}, 2, 0),
            (Bytes{0x56, 0x4C, 0x4D, 0x52, 0x02, 0x0B, 0x00, 0x00, 0x02, 0x00, 0x00, 0xB5, 0x4B}));

  const Bytes big(300, 0x55);
  const Bytes frame = pasko_msg_builder().build_frame(big, 1, 3);
  // 300 is 0x012C, written low byte first as 0x2C then 0x01, and the frame is 11 + 300 + 2 bytes.
  EXPECT_EQ(frame[6], 0x2C);
  EXPECT_EQ(frame[7], 0x01);
  EXPECT_EQ(frame.size(), 13u + 300);
  EXPECT_EQ(frame[10], 0);  // third module byte
  const auto& s = frame_settings(MsgType::Pasko);
  // Reading the built frame back must give the same length, a valid CRC and the module pair that
  // was passed in.
  EXPECT_EQ(expected_frame_length(s, frame), frame.size());
  EXPECT_TRUE(frame_crc_ok(s, frame));
  EXPECT_EQ(frame_modules(s, frame)->source, 1);
  EXPECT_EQ(frame_modules(s, frame)->destination, 3);
}

TEST(ProtoMessageBuilder, OtherFamiliesGetTheHandPrefixAndNoModuleBytes) {
  // A family with no builder of its own takes the Orvex prefix, version and project id, yet still
  // reports itself as Quendar.
  const MessageBuilder quendar(MsgType::Quendar);
  EXPECT_EQ(quendar.header_prefix(), ascii("VlMp"));
  EXPECT_EQ(quendar.header_version(), 0);
  EXPECT_EQ(quendar.builder_type(), MsgType::Quendar);
  EXPECT_EQ(quendar.settings_text(),
            "BuilderType: Quendar, Project ID: 0xa, Header version: 0, header_prefix: [56, 6c, 4d, 70]");
  // This frame has no module bytes: prefix, 2-byte little-endian length, payload and 2-byte CRC.
  // So source 7 and destination 8 take no room and the size is 9.
  const Bytes frame = quendar.build_frame(Bytes{0x01}, 7, 8);
  ASSERT_EQ(frame.size(), 4u + 2 + 1 + 2);
  EXPECT_EQ(frame[4], 1);
  EXPECT_EQ(frame[5], 0);
  EXPECT_EQ(frame[6], 0x01);
}

TEST(ProtoMessageBuilder, RefusesPayloadsTheLengthFieldCannotHold) {
  // 65535 is the largest value a 16-bit length field holds; one byte more must throw rdz::Error.
  EXPECT_NO_THROW(wendle_msg_builder().build_frame(Bytes(65535, 0), 2, 0));
  EXPECT_THROW(wendle_msg_builder().build_frame(Bytes(65536, 0), 2, 0), rdz::Error);
}

TEST(ProtoMessageBuilder, SettingsLoggedOncePerSharedBuilder) {
  // The capture starts before any builder is touched, so each settings line logged when a builder
  // is made is recorded.
  auto& sink = capture();
  // A local builder is a fresh object and logs its Debug settings line exactly once here, with the
  // Orvex settings under the Quendar name.
  const MessageBuilder q(MsgType::Quendar);
  (void)pasko_msg_builder();
  (void)pasko_msg_builder();
  (void)wendle_msg_builder();
  (void)orvex_msg_builder();
  const auto lines = sink.take();
  int quendar = 0, pasko = 0;
  for (const auto& l : lines) {
    // Only lines from the builder's target are counted; anything else logged meanwhile is ignored.
    if (l.target != "ra_duvuvi_zaz::proto::msg_builder") continue;
    EXPECT_EQ(l.level, rdz::log::Level::Debug);
    quendar += l.message == "BuilderType: Quendar, Project ID: 0xa, Header version: 0, header_prefix: [56, 6c, 4d, 70]";
    // rfind from position 0 can only match at the start, so this is a prefix test.
    pasko += l.message.rfind("BuilderType: Pasko", 0) == 0;
  }
  EXPECT_EQ(quendar, 1);
  EXPECT_LE(pasko, 1);  // zero when an earlier test used it first
  // The shared builders return the same settings text however often they are fetched.
  EXPECT_EQ(pasko_msg_builder().settings_text(),
            "BuilderType: Pasko, Project ID: 0xc, Header version: 2, header_prefix: [56, 4c, 4d, 52, 2, c]");
  EXPECT_EQ(wendle_msg_builder().settings_text(),
            "BuilderType: Wendle, Project ID: 0xb, Header version: 2, header_prefix: [56, 4c, 4d, 52, 2, b]");
  EXPECT_EQ(orvex_msg_builder().settings_text(),
            "BuilderType: Orvex, Project ID: 0xa, Header version: 0, header_prefix: [56, 6c, 4d, 70]");
}

TEST(ProtoHandRequest, EnterOtaFrame) {
  // An Orvex header with length 4 big-endian, then four payload bytes that need no padding, then
  // the 4-byte CRC: 16 bytes in all.
  EXPECT_EQ(orvex::encode_enter_ota_req(),
            (Bytes{0x56, 0x6C, 0x4D, 0x70, 0x02, 0x03, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01, 0x19, 0xDF, 0x3A, 0x38}));
}

TEST(ProtoHandRequest, DestinationFromSlaveId) {
  // Slave ids below 10 all go to destination 2, while ids of 10 and above are written unchanged
  // into byte 4.
  for (auto [slave, dest] : std::vector<std::pair<int, int>>{{0, 2}, {1, 2}, {9, 2}, {10, 10}, {200, 200}, {255, 255}}) {
    const Bytes f = orvex::encode_app_to_mtr({}, static_cast<std::uint8_t>(slave));
    // An empty message gives 8 header bytes and a 4-byte CRC, so 12 bytes whatever the slave id.
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[4], dest) << slave;
    // Byte 5 stays 3 for every slave id.
    EXPECT_EQ(f[5], 3);
  }
  EXPECT_EQ(orvex::encode_app_to_mtr({}, 3), (Bytes{0x56, 0x6C, 0x4D, 0x70, 2, 3, 0, 0, 0xF5, 0x8E, 0x5C, 0x21}));
}

TEST(ProtoHandRequest, PaddingFollowsPayloadLength) {
  using orvex_proto::UAppToMtr;
  UAppToMtr five;  // 22 03 F0 07 01
  five.mutable_factory_req()->set_get_build_info(true);
  UAppToMtr six;  // 0A 04 1A 02 08 01
  six.mutable_ota_operation_request()->mutable_firmware_info()->set_ota_version(1);
  UAppToMtr seven;  // 0A 05 12 03 12 01 xx
  seven.mutable_ota_operation_request()->mutable_firmware_data()->set_data(std::string(1, '\x7f'));
  UAppToMtr eight;
  eight.mutable_ota_operation_request()->mutable_firmware_data()->set_data(std::string(2, '\x7f'));
  // Payload sizes 5 to 8 need 3, 2, 1 and 0 zero bytes to reach a multiple of 4.
  const std::vector<std::tuple<UAppToMtr, std::size_t, std::size_t>> cases = {
      {five, 5, 3}, {six, 6, 2}, {seven, 7, 1}, {eight, 8, 0}};
  for (const auto& [msg, n, pad] : cases) {
    const Bytes f = orvex::encode_app_to_mtr(msg, 12);
    ASSERT_EQ(f.size(), 12 + n + pad) << n;
    EXPECT_EQ(f[6], 0);
    // The length field counts only the real payload, not the padding, and frame_payload must
    // likewise return exactly n bytes.
    EXPECT_EQ(f[7], n);
    for (std::size_t i = 0; i < pad; ++i) EXPECT_EQ(f[8 + n + i], 0);
    const auto& s = frame_settings(MsgType::Orvex);
    EXPECT_EQ(expected_frame_length(s, f), f.size());
    EXPECT_TRUE(frame_crc_ok(s, f));
    EXPECT_EQ(frame_payload(s, f).size(), n);
  }
  // The expected CRC is computed over the header, payload and padding, and is appended most
  // significant byte first.
  EXPECT_EQ(orvex::encode_app_to_mtr(five, 1),
            (Bytes{0x56, 0x6C, 0x4D, 0x70, 2, 3, 0, 5, 0x22, 0x03, 0xF0, 0x07, 0x01, 0, 0, 0,
                   static_cast<std::uint8_t>(rdz::base::stm32_crc32(Bytes{0x56, 0x6C, 0x4D, 0x70, 2, 3, 0, 5, 0x22, 0x03, 0xF0, 0x07, 0x01, 0, 0, 0}) >> 24),
                   static_cast<std::uint8_t>(rdz::base::stm32_crc32(Bytes{0x56, 0x6C, 0x4D, 0x70, 2, 3, 0, 5, 0x22, 0x03, 0xF0, 0x07, 0x01, 0, 0, 0}) >> 16),
                   static_cast<std::uint8_t>(rdz::base::stm32_crc32(Bytes{0x56, 0x6C, 0x4D, 0x70, 2, 3, 0, 5, 0x22, 0x03, 0xF0, 0x07, 0x01, 0, 0, 0}) >> 8),
                   static_cast<std::uint8_t>(rdz::base::stm32_crc32(Bytes{0x56, 0x6C, 0x4D, 0x70, 2, 3, 0, 5, 0x22, 0x03, 0xF0, 0x07, 0x01, 0, 0, 0}))}));
}

TEST(ProtoHandRequest, OversizedPayloadIsRefused) {
  // 70000 bytes cannot fit the 16-bit length field, so encoding throws instead of returning a
  // frame.
  orvex_proto::UAppToMtr m;
  m.mutable_ota_operation_request()->mutable_firmware_data()->set_data(std::string(70000, 'x'));
  EXPECT_THROW(orvex::encode_app_to_mtr(m, 3), rdz::Error);
}

TEST(ProtoHandRequest, DebugLineCarriesTheJson) {
  auto& sink = capture();
  // Its JSON becomes the first expected line; the returned frame is not needed.
  orvex::encode_enter_ota_req();
  // An unnamed enum value only empties the logged JSON; the frame is still built.
  orvex_proto::UAppToMtr odd;
  odd.mutable_ota_operation_request()->set_cmd_code(static_cast<orvex_proto::OtaCmd>(5));
  // 16 bytes: an 8-byte header, 4 bytes of payload and padding, and a 4-byte CRC.
  EXPECT_EQ(orvex::encode_app_to_mtr(odd, 3).size(), 16u);
  const auto lines = sink.take();
  std::vector<std::string> msgs;
  for (const auto& l : lines)
    if (l.target == "ra_duvuvi_zaz::proto::orvex::msg_builder::orvex_msg_builder") {
      EXPECT_EQ(l.level, rdz::log::Level::Debug);
      msgs.push_back(l.message);
    }
  // The second line keeps its "encode_app_to_mtr: " prefix with nothing after it.
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "encode_app_to_mtr: {\"otaOperationRequest\":{\"cmdCode\":\"OTACMD_ENTER_OTA\"}}",
                      "encode_app_to_mtr: "}));
}

TEST(ProtoHandDecode, FailureLogsTypePathAndPayload) {
  auto& sink = capture();
  // The bytes end before the field they start is complete, so decoding fails with an underflow and
  // reports the path of the field where it stopped.
  const Bytes payload = {10, 2, 8};
  auto decoded = orvex::decode_mtr_to_main(payload);
  ASSERT_TRUE(decoded.error.has_value());
  EXPECT_FALSE(decoded.message.has_value());
  EXPECT_EQ(decoded.error->text(),
            "DecodeError { description: \"buffer underflow\", stack: [(\"UMtrToMain\", \"imu_data\")] }");
  const auto lines = sink.take();
  // Exactly one Error line, giving the generated type name and the payload in decimal.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, rdz::log::Level::Error);
  EXPECT_EQ(lines[0].target, "ra_duvuvi_zaz::proto::enums");
  EXPECT_EQ(lines[0].message, "Decoding error for type ra_duvuvi_zaz::generated::orvex_proto::UMtrToMain: [10, 2, 8]");

  // A well-formed payload yields a message and no error; its fields are reached through
  // as<UMtrToMain>().
  auto ok = orvex::decode_mtr_to_main(Bytes{0x2A, 0x02, 0x08, 0x01});
  ASSERT_TRUE(ok.message.has_value());
  EXPECT_EQ(ok.message->variant_name(), "Mtr2Mcu");
  EXPECT_EQ(ok.message->as<orvex_proto::UMtrToMain>()->hand_type_resp().hand_type(), orvex_proto::HANDTYPE_REGULAR_RIGHT);
}

TEST(ProtoDfuState, TextNames) {
  using rdz::orvex::DfuState;
  // name_of gives the bare enumerator name.
  EXPECT_EQ(rdz::orvex::name_of(DfuState::Idle), "Idle");
  EXPECT_EQ(rdz::orvex::name_of(DfuState::Transfer), "Transfer");
  EXPECT_EQ(rdz::orvex::name_of(DfuState::Aborted), "Aborted");
}

}  // namespace
