// The frame parser: module classification, envelope selection and its
// refusals, splitting of streams at every byte, the log lines of every
// failure, and the buffer limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame_test_support.hpp"
#include "log_capture.hpp"
#include "orvex.pb.h"
#include "proto/message_parser.hpp"
#include "proto/module_id.hpp"

namespace {

using namespace rdz::proto;
using namespace rdz::testing;
using rdz::log::Level;

// Exercises MessageParser, which is bound to a device id and a MsgType and collects the chunks
// given to receive_data. It searches them for the family's prefix, waits until the header says the
// frame is complete, checks its CRC, picks an envelope from the source and destination bytes with
// select_envelope, and decodes the payload. Each message is then published with the device id to
// receivers from subscribe. A frame that fails any step is logged as an error and skipped while
// later bytes are still parsed. Streams fed whole, split at every byte or fed one byte at a time
// must publish the same list. Buffer tests probe the 81920-byte limit, and clones share the
// publishing channel but not buffered bytes.
LogCapture& capture() {
  auto& c = LogCapture::instance();
  // Starting again drops lines logged before the call, so even the parser's constructor line is
  // gone if it came first.
  c.start();
  return c;
}

std::vector<std::string> lines_at(const LogCapture& c, Level level, std::string_view target) {
  // Keeps only message texts for one level and target, in logged order, so tests can compare exact
  // line lists.
  std::vector<std::string> out;
  for (const auto& l : c.lines())
    if (l.level == level && l.target == target) out.push_back(l.message);
  return out;
}
// The parser's own log target; decode failures are logged under a separate target.
constexpr const char* kTarget = "ra_duvuvi_zaz::proto::msg_parser";

// Everything a receiver holds, as "<device id> <JSON or text>".
std::vector<std::string> drain(MessageReceiver& rx) {
  std::vector<std::string> out;
  // Stops at the first empty read, whether the channel is just empty or closed.
  for (;;) {
    auto r = rx.try_recv();
    if (!r.item) break;
    auto json = r.item->message.to_json();
    // A message with no JSON form is listed by its text(), so it still counts.
    out.push_back(r.item->device_id + " " + (json.error ? r.item->message.text() : json.json));
  }
  return out;
}

// Payloads (hand-written wire bytes) and the JSON the parser must publish.
const Bytes kDonglePayload = vi(1, 1);            // DongleApp { msg_id: 1 }
const Bytes kBlePayload = vi(1, 5);               // BleApp { msg_id: 5 }
const Bytes kOtaPayload = ld(1, vi(1, 1));        // UMtrToApp { ota_resp { cmd_code: 1 } }
// The family name wraps the variant name, which wraps the decoded fields.
const std::string kDongleJson = R"({"Pasko":{"Dongle2App":{"msgId":1}}})";
const std::string kBleJson = R"({"Wendle":{"Ble2App":{"msgId":5}}})";
const std::string kOtaJson = R"({"Orvex":{"Mtr2App":{"otaResp":{"cmdCode":"OTACMD_ENTER_OTA"}}}})";

// ---------------------------------------------------------------- selection

struct SelectCase {
  const char* name;
  MsgType family;
  int source, destination;
  const char* expected;  // a variant name or the error's text form
};

class ProtoEnvelopeSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(ProtoEnvelopeSelect, VariantOrRefusal) {
  const auto& c = GetParam();
  // select_envelope yields either the matching variant descriptor or a ParserError; the test
  // compares the name or the error's text form.
  auto r = select_envelope(c.family, static_cast<std::uint8_t>(c.source), static_cast<std::uint8_t>(c.destination));
  if (auto* v = std::get_if<const FamilyVariant*>(&r))
    EXPECT_EQ((*v)->name, c.expected);
  else
    EXPECT_EQ(std::get<ParserError>(r).text(), c.expected);
}

// Orvex accepts 1, 2, 3 and slaves 10 to 253. A slave may only send to main (1) or app (3),
// nothing may be sent to a slave, and each Orvex refusal here is InvalidModule. Wendle and Pasko
// check the source first, then the destination, then the pair, so 3 to 9 reports the source. Pasko
// app to app fails at the destination step. Quendar and Ombrel have no decoder and give
// UnknownProtoType.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtoEnvelopeSelect,
    ::testing::Values(
        SelectCase{"hand_app_to_motor", MsgType::Orvex, 3, 2, "App2Mtr"},
        SelectCase{"hand_app_to_main", MsgType::Orvex, 3, 1, "App2McuStd"},
        SelectCase{"hand_motor_to_app", MsgType::Orvex, 2, 3, "Mtr2App"},
        SelectCase{"hand_slave_to_app", MsgType::Orvex, 12, 3, "Mtr2App"},
        SelectCase{"hand_last_slave_to_app", MsgType::Orvex, 253, 3, "Mtr2App"},
        SelectCase{"hand_main_to_app", MsgType::Orvex, 1, 3, "Mcu2AppStd"},
        SelectCase{"hand_main_to_motor", MsgType::Orvex, 1, 2, "Mcu2Mtr"},
        SelectCase{"hand_slave_to_main", MsgType::Orvex, 10, 1, "Mtr2Mcu"},
        SelectCase{"hand_slave_to_motor", MsgType::Orvex, 12, 2, "InvalidModule(Orvex, 12, 2)"},
        SelectCase{"hand_app_to_slave", MsgType::Orvex, 3, 12, "InvalidModule(Orvex, 3, 12)"},
        SelectCase{"hand_main_to_slave", MsgType::Orvex, 1, 12, "InvalidModule(Orvex, 1, 12)"},
        SelectCase{"hand_to_itself", MsgType::Orvex, 3, 3, "InvalidModule(Orvex, 3, 3)"},
        SelectCase{"hand_invalid_source", MsgType::Orvex, 0, 3, "InvalidModule(Orvex, 0, 3)"},
        SelectCase{"hand_invalid_numbers", MsgType::Orvex, 254, 9, "InvalidModule(Orvex, 254, 9)"},
        SelectCase{"cap_app_to_ble", MsgType::Wendle, 2, 1, "App2Ble"},
        SelectCase{"cap_ble_to_app", MsgType::Wendle, 1, 2, "Ble2App"},
        SelectCase{"cap_app_to_main", MsgType::Wendle, 2, 0, "App2Mcu"},
        SelectCase{"cap_main_to_app", MsgType::Wendle, 0, 2, "Mcu2App"},
        SelectCase{"cap_app_to_app", MsgType::Wendle, 2, 2, "InvalidModule(Wendle, 2, 2)"},
        SelectCase{"cap_ble_to_main", MsgType::Wendle, 1, 0, "InvalidModule(Wendle, 1, 0)"},
        SelectCase{"cap_bad_source", MsgType::Wendle, 5, 2, "InvalidSourceModule(Wendle, 5)"},
        SelectCase{"cap_bad_source_first", MsgType::Wendle, 3, 9, "InvalidSourceModule(Wendle, 3)"},
        SelectCase{"cap_bad_destination", MsgType::Wendle, 2, 9, "InvalidDestinationModule(Wendle, 9)"},
        SelectCase{"kit_app_to_dongle", MsgType::Pasko, 1, 2, "App2Dongle"},
        SelectCase{"kit_dongle_to_app", MsgType::Pasko, 2, 1, "Dongle2App"},
        SelectCase{"kit_app_to_sensor", MsgType::Pasko, 1, 3, "App2Sensor"},
        SelectCase{"kit_sensor_to_app", MsgType::Pasko, 3, 1, "Sensor2App"},
        SelectCase{"kit_app_to_app", MsgType::Pasko, 1, 1, "InvalidDestinationModule(Pasko, 1)"},
        SelectCase{"kit_bad_source", MsgType::Pasko, 0, 1, "InvalidSourceModule(Pasko, 0)"},
        SelectCase{"kit_bad_source_first", MsgType::Pasko, 4, 0, "InvalidSourceModule(Pasko, 4)"},
        SelectCase{"kit_bad_destination", MsgType::Pasko, 1, 0, "InvalidDestinationModule(Pasko, 0)"},
        SelectCase{"kit_dongle_to_sensor", MsgType::Pasko, 2, 3, "InvalidModule(Pasko, 2, 3)"},
        SelectCase{"kit_sensor_to_sensor", MsgType::Pasko, 3, 3, "InvalidModule(Pasko, 3, 3)"},
        SelectCase{"no_decoder", MsgType::Quendar, 1, 2, "UnknownProtoType(Quendar)"},
        SelectCase{"no_decoder_v2", MsgType::Ombrel, 1, 2, "UnknownProtoType(Ombrel)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProtoModuleId, Classification) {
  // Every one of the 256 byte values is classified: Orvex accepts 1 to 3 and 10 to 253, Wendle 0
  // to 2 and Pasko 1 to 3.
  for (int n = 0; n < 256; ++n) {
    const auto u = static_cast<std::uint8_t>(n);
    const auto o = orvex_module_id(u);
    EXPECT_EQ(o.has_value(), (n >= 1 && n <= 3) || (n >= 10 && n <= 253)) << n;
    if (n >= 10 && n <= 253) {
      EXPECT_EQ(*o, OrvexModuleId::MtrSlave);
    }
    EXPECT_EQ(wendle_module_id(u).has_value(), n <= 2) << n;
    EXPECT_EQ(pasko_module_id(u).has_value(), n >= 1 && n <= 3) << n;
  }
  EXPECT_FALSE(PASKO_IS_CTRL_BOX);
}

TEST(ProtoParserError, TextForms) {
  // Each error prints as its kind, followed by the family and the offending numbers in
  // parentheses.
  EXPECT_EQ(ParserError::unsupported_header_version(MsgType::Orvex, 3).text(), "UnsupportedHeaderVersion(Orvex, 3)");
  EXPECT_EQ(ParserError::make(ParserError::Kind::UnsupportedPayloadVersion, MsgType::KIV, 4).text(),
            "UnsupportedPayloadVersion(KIV, 4)");
  EXPECT_EQ(ParserError::json_failure(JsonError{"Invalid variant 9"}).text(),
            R"(JsonError(Error("Invalid variant 9", line: 0, column: 0)))");
  DecodeError d{"invalid wire type", {{"UMtrToApp", "ota_resp"}}};
  // A decoding error wraps the DecodeError's own text unchanged.
  EXPECT_EQ(ParserError::decoding(d).text(), "DecodingError(" + d.text() + ")");
}

// ---------------------------------------------------------------- splitting

struct StreamCase {
  const char* name;
  MsgType family;
  Bytes stream;
  std::vector<std::string> published;
};

std::vector<StreamCase> stream_cases() {
  // Garbage holding starts of prefixes, never a whole one.
  const Bytes junk1 = join({{0x00, 'V', 'L', 0xFF}, text_bytes("VLMR"), {0x02}});
  // junk1 ends in VLMR 02, and the frame after it starts with V where the project id belongs, so
  // those bytes can only be dropped once later bytes arrive. junk2 opens with three bytes of the
  // Orvex prefix followed by 0x13.
  const Bytes junk2 = join({text_bytes("VlM"), {0x13, 'V'}, text_bytes("VLMR"), {0x01}});
  const Bytes kit = kit_frame(2, 1, kDonglePayload);
  const Bytes cap = cap_frame(1, 2, kBlePayload);
  const Bytes hand = hand_frame(3, 2, kOtaPayload);
  const Bytes kit_empty = kit_frame(2, 1, {});
  // The kit case also holds an empty-payload frame, which publishes as {}.
  return {
      {"kit", MsgType::Pasko, join({junk1, kit, junk2, kit_empty, kit}),
       {"dev " + kDongleJson, R"(dev {"Pasko":{"Dongle2App":{}}})", "dev " + kDongleJson}},
      {"cap", MsgType::Wendle, join({junk1, cap, junk2, cap, cap}),
       {"dev " + kBleJson, "dev " + kBleJson, "dev " + kBleJson}},
      {"hand", MsgType::Orvex, join({junk2, hand, junk1, hand, hand}),
       {"dev " + kOtaJson, "dev " + kOtaJson, "dev " + kOtaJson}},
  };
}

class ProtoParserSplit : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ProtoParserSplit, EverySplitPointPublishesEachFrameOnceInOrder) {
  const auto& c = GetParam();
  // A fresh parser for each split pattern, so no state carries over between runs.
  auto run = [&](const std::vector<std::pair<std::size_t, std::size_t>>& chunks) {
    MessageParser p("dev", c.family);
    auto rx = p.subscribe();
    for (auto [at, n] : chunks) {
      p.receive_data(std::span(c.stream).subspan(at, n));
      // The buffer may never exceed kBufferMaxSize after any chunk, however the stream is cut.
      EXPECT_LE(p.buffered(), kBufferMaxSize);
    }
    return drain(rx);
  };
  EXPECT_EQ(run({{0, c.stream.size()}}), c.published) << "whole";
  // Every two-way cut, whether inside a prefix, header, payload or CRC, must publish the same
  // frames in the same order.
  for (std::size_t i = 1; i < c.stream.size(); ++i)
    EXPECT_EQ(run({{0, i}, {i, c.stream.size() - i}}), c.published) << "split at " << i;
  std::vector<std::pair<std::size_t, std::size_t>> bytes;
  for (std::size_t i = 0; i < c.stream.size(); ++i) bytes.push_back({i, 1});
  EXPECT_EQ(run(bytes), c.published) << "one byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Families, ProtoParserSplit, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- log lines

TEST(ProtoParser, SettingsLineAndDeviceId) {
  // The capture starts before the parser is built, so its Debug settings line, the same text
  // parser_settings_text gives, is recorded.
  auto& log = capture();
  MessageParser p("cap-7", MsgType::Pasko);
  EXPECT_EQ(lines_at(log, Level::Debug, kTarget),
            std::vector<std::string>{"ParserType: Pasko, Project ID: 0xc, Header version: 2, header_prefix: [56, 4c, 4d, 52, 2, c]"});
  auto rx = p.subscribe();
  p.receive_data(kit_frame(2, 1, kDonglePayload));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.item);
  // Each published item carries the id the parser was built with.
  EXPECT_EQ(got.item->device_id, "cap-7");
}

TEST(ProtoParser, EmptyChunkIsLoggedAndChangesNothing) {
  MessageParser p("d", MsgType::Pasko);
  const Bytes frame = kit_frame(2, 1, kDonglePayload);
  // Five bytes are held, short of a whole frame.
  p.receive_data(std::span(frame).first(5));
  auto& log = capture();
  // An empty chunk only logs an error; the five held bytes stay, and the frame still completes
  // when its rest arrives.
  p.receive_data({});
  EXPECT_EQ(lines_at(log, Level::Error, kTarget), std::vector<std::string>{"Data should not be empty"});
  EXPECT_EQ(p.buffered(), 5u);
  auto rx = p.subscribe();
  p.receive_data(std::span(frame).subspan(5));
  EXPECT_EQ(drain(rx).size(), 1u);
}

TEST(ProtoParser, GarbageBeforeAFrame) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  auto& log = capture();
  // Three garbage bytes come before a frame. The warning gives the index where the prefix was
  // found and the dropped bytes in decimal.
  p.receive_data(join({{1, 2, 3}, kit_frame(2, 1, kDonglePayload)}));
  EXPECT_EQ(lines_at(log, Level::Warn, kTarget),
            std::vector<std::string>{"Found header at index: 3, unexpected_data: [1, 2, 3]"});
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kDongleJson});
}

TEST(ProtoParser, GarbageWithoutPrefixIsDroppedButAPrefixStartIsKept) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  const Bytes frame = kit_frame(2, 1, kDonglePayload);
  auto& log = capture();
  // 20 bytes of garbage whose last 4 bytes begin the next frame's prefix.
  p.receive_data(join({Bytes(16, 0x41), std::vector(frame.begin(), frame.begin() + 4)}));
  // The first warning dumps the whole buffer in hex; the second prints the Pasko prefix in
  // decimal.
  EXPECT_EQ(lines_at(log, Level::Warn, kTarget),
            (std::vector<std::string>{"Proto header is mismatch, drop the message, buffer: [41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 41, 56, 4c, 4d, 52]",
                                      "header_prefix: [86, 76, 77, 82, 2, 12]"}));
  // The 16 garbage bytes are dropped, but the last 4 could start a frame and are held.
  EXPECT_EQ(p.buffered(), 4u);
  p.receive_data(std::span(frame).subspan(4));
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kDongleJson});
  // Once the rest of the frame arrives it publishes with no error.
  EXPECT_TRUE(lines_at(log, Level::Error, kTarget).empty());
}

TEST(ProtoParser, HeaderCutRightAfterGarbageWaitsForTheRest) {
  MessageParser p("d", MsgType::Wendle);
  auto rx = p.subscribe();
  const Bytes frame = cap_frame(1, 2, kBlePayload);
  auto& log = capture();
  // The prefix arrives after 10 zero bytes, but the header is cut at 8 of its 11 bytes. The
  // garbage is dropped with one warning and the parser waits.
  p.receive_data(join({Bytes(10, 0x00), std::vector(frame.begin(), frame.begin() + 8)}));
  p.receive_data(std::span(frame).subspan(8));
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kBleJson});
  EXPECT_EQ(lines_at(log, Level::Warn, kTarget).size(), 1u);
  EXPECT_TRUE(lines_at(log, Level::Error, kTarget).empty());
}

TEST(ProtoParser, CapHeaderAloneWaits) {
  MessageParser p("d", MsgType::Wendle);
  auto rx = p.subscribe();
  const Bytes frame = cap_frame(1, 2, {});
  auto& log = capture();
  // An empty-payload Wendle frame is 13 bytes; its 11-byte header alone is held with no warning or
  // error.
  p.receive_data(std::span(frame).first(11));
  EXPECT_EQ(p.buffered(), 11u);
  EXPECT_EQ(p.expected_length(), 0u) << "nothing is looked at before a 12th byte";
  p.receive_data(std::span(frame).subspan(11));
  EXPECT_EQ(drain(rx), std::vector<std::string>{R"(d {"Wendle":{"Ble2App":{}}})"});
  EXPECT_TRUE(lines_at(log, Level::Warn, kTarget).empty());
  EXPECT_TRUE(lines_at(log, Level::Error, kTarget).empty());
}

TEST(ProtoParser, Crc16FailureSkipsTheFrameOnly) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  Bytes bad = kit_frame(2, 1, {});
  // Corrupting the last byte spoils only the carried CRC.
  bad.back() ^= 0xFF;
  auto& log = capture();
  p.receive_data(join({bad, kit_frame(2, 1, kDonglePayload)}));
  // The reference CRC covers every byte except the 2 CRC bytes; the carried value is read
  // little-endian from bytes 11 and 12.
  const std::uint16_t good = ref_crc16(Bytes(bad.begin(), bad.end() - 2));
  const unsigned carried = bad[11] | bad[12] << 8;
  // There are two error lines: a detailed one with uppercase hex values and a buffer dump in
  // two-digit lowercase hex, then a generic one. The good frame that follows is still published.
  EXPECT_EQ(lines_at(log, Level::Error, kTarget),
            (std::vector<std::string>{
                fmt::format("CRC16 verification failed, expected: {:04X}, calculated: {:04X}, expected_length: 13, "
                            "buffer: [56, 4c, 4d, 52, 02, 0c, 00, 00, 02, 01, 00, {:02x}, {:02x}]",
                            carried, good, bad[11], bad[12]),
                "CRC verification failed"}));
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kDongleJson});
}

TEST(ProtoParser, Crc32FailureSkipsTheFrameOnly) {
  MessageParser p("d", MsgType::Orvex);
  auto rx = p.subscribe();
  Bytes bad = hand_frame(3, 2, kOtaPayload);
  bad[9] ^= 0x01;  // payload byte: the carried CRC no longer matches
  auto& log = capture();
  p.receive_data(join({bad, hand_frame(3, 2, kOtaPayload)}));
  // The carried CRC32 is read big-endian from bytes 12 to 15; the reference CRC covers the 12
  // bytes before it.
  const std::uint32_t carried = std::uint32_t{bad[12]} << 24 | bad[13] << 16 | bad[14] << 8 | bad[15];
  EXPECT_EQ(lines_at(log, Level::Error, kTarget),
            (std::vector<std::string>{fmt::format("CRC32 verification failed, expected: {:08X}, calculated: {:08X}",
                                                  carried, ref_crc32(Bytes(bad.begin(), bad.begin() + 12))),
                                      "CRC verification failed"}));
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kOtaJson});
}

TEST(ProtoParser, ResyncTriesAPrefixInsideAFailedFrame) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  // A frame with a bad CRC whose payload holds a whole good frame.
  Bytes outer = kit_frame(2, 1, kit_frame(2, 1, kDonglePayload));
  outer.back() ^= 0xFF;
  // Only the embedded frame is published; the outer frame whose CRC failed yields nothing.
  p.receive_data(outer);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kDongleJson});
}

struct FailureCase {
  const char* name;
  MsgType family;
  Bytes frame;
  std::string error;  // after "Failed to parse message, error: "
};

std::vector<FailureCase> failure_cases() {
  const Bytes wrong_wire_type = join({key(1, 5), {1, 0, 0, 0}});  // ota_resp sent as fixed32
  // The expected text comes from the same decoder on the same bytes, so it follows whatever
  // DecodeError that decoder reports.
  DecodeError d;
  {
    orvex_proto::UMtrToApp m;
    d = *decode_message(wrong_wire_type, m);
  }
  // Every frame here has a valid CRC, so each failure comes from envelope selection, decoding or
  // JSON conversion. An Orvex message with an unnamed enum is refused unless accept_without_json
  // was called.
  return {
      {"no_decoder_v1", MsgType::Quendar, v1_frame(0x03, {8, 1}), "UnknownProtoType(Quendar)"},
      {"no_decoder_v2", MsgType::Ombrel, v2_frame(0x10, 1, 2, {8, 1}, true), "UnknownProtoType(Ombrel)"},
      {"cap_bad_source", MsgType::Wendle, cap_frame(7, 2, kBlePayload), "InvalidSourceModule(Wendle, 7)"},
      {"cap_bad_pair", MsgType::Wendle, cap_frame(2, 2, kBlePayload), "InvalidModule(Wendle, 2, 2)"},
      {"kit_app_to_app", MsgType::Pasko, kit_frame(1, 1, kDonglePayload), "InvalidDestinationModule(Pasko, 1)"},
      {"kit_bad_pair", MsgType::Pasko, kit_frame(2, 3, kDonglePayload), "InvalidModule(Pasko, 2, 3)"},
      {"hand_to_itself", MsgType::Orvex, hand_frame(3, 3, kOtaPayload), "InvalidModule(Orvex, 3, 3)"},
      {"hand_decode", MsgType::Orvex, hand_frame(3, 2, wrong_wire_type), "DecodingError(" + d.text() + ")"},
      {"hand_unnamed_enum", MsgType::Orvex, hand_frame(3, 2, ld(1, vi(1, 99))),
       R"(JsonError(Error("Invalid variant 99", line: 0, column: 0)))"},
  };
}

class ProtoParserFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProtoParserFailure, LoggedNotPublishedAndParsingGoesOn) {
  const auto& c = GetParam();
  MessageParser p("d", c.family);
  auto rx = p.subscribe();
  auto& log = capture();
  p.receive_data(c.frame);
  EXPECT_EQ(lines_at(log, Level::Error, kTarget),
            std::vector<std::string>{"Failed to parse message, error: " + c.error});
  // A failed frame is consumed whole: nothing is published and nothing stays buffered.
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(p.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ProtoParserFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProtoParser, DecodeErrorLineNamesTheEnvelope) {
  MessageParser p("d", MsgType::Wendle);
  auto rx = p.subscribe();
  auto& log = capture();
  const Bytes payload = join({key(1, 2), {1, 7}});  // msg_id as a length-delimited field
  p.receive_data(join({cap_frame(1, 2, payload), cap_frame(1, 2, kBlePayload)}));
  // Decode failures are logged under the enums target with the envelope type name and the payload
  // in decimal.
  EXPECT_EQ(lines_at(log, Level::Error, "ra_duvuvi_zaz::proto::enums"),
            std::vector<std::string>{"Decoding error for type ra_duvuvi_zaz::generated::wendle_proto::BleApp: [10, 1, 7]"});
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kBleJson}) << "the next frame is still published";
}

TEST(ProtoParser, HandMessageWithoutJsonFormIsPublishedWhenTheCallerReadsFields) {
  MessageParser p("d", MsgType::Orvex);
  // Orvex messages whose JSON fails are now published instead of refused.
  p.accept_without_json();
  auto copy = p.clone();  // keeps the choice
  auto rx = p.subscribe();
  auto& log = capture();
  const Bytes unnamed = hand_frame(3, 2, ld(1, vi(1, 99)));
  p.receive_data(unnamed);
  // The clone publishes into the same channel, so two items arrive on rx.
  copy.receive_data(unnamed);
  for (int i = 0; i < 2; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.item);
    const auto* envelope = got.item->message.message().as<orvex_proto::UMtrToApp>();
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(envelope->ota_resp().cmd_code(), 99);
  }
  EXPECT_TRUE(lines_at(log, Level::Error, kTarget).empty());
  // No Debug line is written for a message without a JSON form.
  EXPECT_TRUE(lines_at(log, Level::Debug, kTarget).empty());
}

TEST(ProtoParser, KitMessageWithoutJsonFormIsPublishedWithoutTheDebugLine) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  auto& log = capture();
  // Unlike Orvex, a Pasko message whose JSON fails is published without accept_without_json; only
  // the message with JSON gets the Debug line.
  p.receive_data(join({kit_frame(2, 1, vi(2, 9)), kit_frame(2, 1, kDonglePayload)}));
  auto first = rx.try_recv();
  ASSERT_TRUE(first.item);
  EXPECT_EQ(first.item->message.message().variant_name(), "Dongle2App");
  EXPECT_TRUE(first.item->message.to_json().error);
  EXPECT_EQ(drain(rx), std::vector<std::string>{"d " + kDongleJson});
  EXPECT_EQ(lines_at(log, Level::Debug, kTarget), std::vector<std::string>{"Decoded message: " + kDongleJson});
  EXPECT_TRUE(lines_at(log, Level::Error, kTarget).empty());
}

TEST(ProtoParser, HandMessageDebugLine) {
  MessageParser p("d", MsgType::Orvex);
  auto& log = capture();
  p.receive_data(hand_frame(3, 2, kOtaPayload));
  EXPECT_EQ(lines_at(log, Level::Debug, kTarget), std::vector<std::string>{"Decoded message: " + kOtaJson});
}

TEST(ProtoParser, TalvennWaitsForItsLengthThenRefuses) {
  MessageParser p("d", MsgType::Talvenn);
  auto& log = capture();
  const Bytes prefix = {'V', 'L', 'M', 'R', 0, 0};
  // The prefix alone logs nothing, because the length field has not arrived yet.
  p.receive_data(prefix);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(p.buffered(), 6u);
  // The length field (bytes 6-7) counts from the frame's first byte: 8 bytes, no padding.
  Bytes rest = {0x00, 0x08};
  Bytes whole = join({prefix, rest});
  // put_crc32 completes the frame, and only the bytes after the held prefix are fed next.
  put_crc32(whole);
  p.receive_data(std::span(whole).subspan(6));
  // The frame is complete, but Talvenn has no decoder, so it is refused.
  EXPECT_EQ(lines_at(log, Level::Error, kTarget),
            std::vector<std::string>{"Failed to parse message, error: UnknownProtoType(Talvenn)"});
}

// ---------------------------------------------------------------- buffer limits

TEST(ProtoParserBuffer, StaleBytesAreDroppedOnOverflowAndTheChunkIsParsed) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  const Bytes frame = kit_frame(2, 1, kDonglePayload);
  // A frame followed by 81000 bytes that hold no prefix: kept for the next chunk.
  p.receive_data(join({frame, Bytes(81000 - frame.size(), 0x00)}));
  // The frame is published and removed, while the trailing zeros stay held.
  ASSERT_EQ(p.buffered(), 81000u - frame.size());
  auto& log = capture();
  // Held plus incoming bytes exceed 81920. The held bytes are dropped, one error gives both sizes,
  // and the new chunk is still parsed and publishes its frame.
  const Bytes chunk = join({frame, Bytes(1000 - frame.size(), 0x00)});
  p.receive_data(chunk);
  EXPECT_EQ(lines_at(log, Level::Error, kTarget),
            std::vector<std::string>{fmt::format(
                "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: {}, data len: 1000", 81000 - frame.size())});
  // One frame comes from each chunk.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"d " + kDongleJson, "d " + kDongleJson}));
}

// Stale bytes that end in a frame start keep it when a chunk overflows them:
// the chunk that completes the frame publishes it.
TEST(ProtoParserBuffer, OverflowKeepsAFrameStart) {
  const Bytes frame = kit_frame(2, 1, kDonglePayload);
  const auto from = [&](std::size_t at) { return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.end()); };
  const auto head = [&](std::size_t n) { return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n)); };
  struct Case {
    const char* name;
    Bytes stale, chunk;
    std::vector<std::string> published;
  };
  // In both cases held plus chunk exceeds 81920. The held bytes that start a frame survive the
  // drop and join the new chunk.
  const std::vector<Case> cases = {
      // A frame, then 50,000 bytes that end in the first 3 prefix bytes.
      {"prefix cut after stale bytes", join({frame, Bytes(50000 - 3, 0x00), head(3)}),
       join({from(3), Bytes(40000, 0x00)}), {"d " + kDongleJson, "d " + kDongleJson}},
      // Garbage and a header cut after its prefix, then an 81,915-byte chunk.
      {"header cut after garbage", join({text_bytes("xy"), head(9)}),
       join({from(9), Bytes(81915 - (frame.size() - 9), 0x00)}), {"d " + kDongleJson}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageParser p("d", MsgType::Pasko);
    auto rx = p.subscribe();
    p.receive_data(c.stale);
    const std::size_t held = p.buffered();
    auto& log = capture();
    p.receive_data(c.chunk);
    // The error reports the byte count held before the chunk and the chunk's length.
    EXPECT_EQ(lines_at(log, Level::Error, kTarget),
              std::vector<std::string>{fmt::format(
                  "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: {}, data len: {}", held,
                  c.chunk.size())});
    EXPECT_EQ(drain(rx), c.published);
  }
}

TEST(ProtoParserBuffer, ExactlyFullFits) {
  MessageParser p("d", MsgType::Pasko);
  const Bytes frame = kit_frame(2, 1, kDonglePayload);
  // 80920 minus the frame length is held, then 1000 plus the frame length arrives, which totals
  // exactly 81920.
  p.receive_data(join({frame, Bytes(80920 - frame.size(), 0x00)}));
  ASSERT_EQ(p.buffered(), 80920u - frame.size());
  auto& log = capture();
  p.receive_data(Bytes(1000 + frame.size(), 0x00));
  // No overflow line is logged, so a total equal to the limit still fits.
  EXPECT_TRUE(lines_at(log, Level::Error, kTarget).empty());
}

TEST(ProtoParserBuffer, LongFrameCompletesAcrossAChunkThatWouldOverflow) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  // 60000 bytes of an unknown field, then msg_id 7.
  const Bytes big = kit_frame(2, 1, join({ld(100, Bytes(60000, 0xAB)), vi(1, 7)}));
  const Bytes small = kit_frame(2, 1, kDonglePayload);
  // The first 30000 bytes of a frame longer than 60000 bytes are held.
  p.receive_data(std::span(big).first(30000));
  auto& log = capture();
  // The rest of the big frame, 30000 zeros and a small frame push held plus chunk above 81920. Yet
  // no overflow is logged and both frames come out.
  p.receive_data(join({std::vector(big.begin() + 30000, big.end()), Bytes(30000, 0x00), small}));
  EXPECT_TRUE(lines_at(log, Level::Error, kTarget).empty());
  // Field 100 has no place in the JSON; only msgId 7 appears.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{R"(d {"Pasko":{"Dongle2App":{"msgId":7}}})", "d " + kDongleJson}));
  EXPECT_LE(p.buffered(), kBufferMaxSize);
}

TEST(ProtoParserBuffer, ChunkAboveTheLimitIsParsedInSlices) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  const Bytes frame = kit_frame(2, 1, kDonglePayload);
  // A single 200000-byte chunk, far above the limit, with frames at five offsets; the one at 81915
  // runs across the 81920 mark.
  Bytes chunk(200000, 0x00);
  for (std::size_t at : {0u, 50000u, 81915u, 120000u, 199985u})
    std::copy(frame.begin(), frame.end(), chunk.begin() + static_cast<std::ptrdiff_t>(at));
  auto& log = capture();
  p.receive_data(chunk);
  // Every frame is published, including the one across that mark.
  EXPECT_EQ(drain(rx).size(), 5u);
  // Any error line fails the test, trimmed to 300 characters.
  for (auto& l : lines_at(log, Level::Error, kTarget)) ADD_FAILURE() << l.substr(0, 300);
  EXPECT_LE(p.buffered(), kBufferMaxSize);
}

// ---------------------------------------------------------------- copies

TEST(ProtoParserCopies, CloneSharesTheChannelNotTheBuffer) {
  MessageParser p("d", MsgType::Pasko);
  auto rx = p.subscribe();
  const Bytes frame = kit_frame(2, 1, kDonglePayload);
  p.receive_data(std::span(frame).first(7));
  // The clone starts with a copy of the 7 held bytes.
  MessageParser copy = p.clone();
  EXPECT_EQ(copy.buffered(), 7u);
  copy.receive_data(std::span(frame).subspan(7));
  EXPECT_EQ(p.buffered(), 7u) << "bytes fed to the copy never reach the original";
  p.receive_data(std::span(frame).subspan(7));
  // Both parsers publish into the same channel, so rx sees two items.
  EXPECT_EQ(drain(rx).size(), 2u);
}

TEST(ProtoParserCopies, ChannelClosesWithTheLastCopy) {
  auto p = std::make_unique<MessageParser>("d", MsgType::Pasko);
  auto rx = p->subscribe();
  auto copy = std::make_unique<MessageParser>(p->clone());
  p->receive_data(kit_frame(2, 1, kDonglePayload));
  // The clone still holds the channel open after the original is destroyed.
  p.reset();
  EXPECT_FALSE(rx.try_recv().closed);  // the item
  EXPECT_FALSE(rx.try_recv().closed) << "a copy still sends";
  copy.reset();
  // With the last copy gone, the channel reports closed.
  EXPECT_TRUE(rx.try_recv().closed);
}

}  // namespace
