// The hand's serial upgrade frames: builders, the reply parser and the reply
// buffer that cuts replies out of split, merged and corrupt reads.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "orvex/dfu/image.hpp"
#include "proto/orvex/dfu_cmd_builder.hpp"

namespace {

using namespace rdz::proto::orvex;
using Bytes = std::vector<std::uint8_t>;

// Every frame is A5, the device id, a length byte counting the command byte plus payload, the
// command, the payload, then a checksum that is the low byte of the sum of all bytes before it:
// for the first frame A5+01+01+F0 = 0x197, giving 0x97.
TEST(DfuFrames, BuildersGiveTheProtocolBytes) {
  EXPECT_EQ(build_device_info(1), (Bytes{0xA5, 0x01, 0x01, 0xF0, 0x97}));
  EXPECT_EQ(build_exit_upgrade(1, 4), (Bytes{0xA5, 0x01, 0x02, 0xF4, 0x04, 0xA0}));
  EXPECT_EQ(build_exit_upgrade(1, 3), (Bytes{0xA5, 0x01, 0x02, 0xF4, 0x03, 0x9F}));
  EXPECT_EQ(build_transfer_done(2, 0x12345678), (Bytes{0xA5, 0x02, 0x05, 0xF3, 0x12, 0x34, 0x56, 0x78, 0xB3}));

  // The size 2^24 + 16 goes out as three big-endian bytes 00 00 10, so its top byte is dropped,
  // and the password follows high byte first; eleven bytes in all means a length byte of 7.
  const Bytes start = build_start_upgrade(1, (1ull << 24) + 16);
  ASSERT_EQ(start.size(), 11u);
  EXPECT_EQ(Bytes(start.begin() + 3, start.begin() + 7), (Bytes{0xF1, 0x00, 0x00, 0x10}));
  EXPECT_EQ(start[7], kDfuUpgradePassword >> 8);
  EXPECT_EQ(start[8], kDfuUpgradePassword & 0xFF);
  // The byte after the password is 60, the same as the chunk length used for the data frame below.
  EXPECT_EQ(start[9], 60);

  // Length byte 0x40 = 64 counts the command, the three-byte big-endian offset 00 01 2C and the 60
  // data bytes; header, id, length and checksum bring the frame to 68.
  const Bytes chunk(60, 0x11);
  const Bytes data = build_transfer_data(1, 0x012C, chunk);
  ASSERT_EQ(data.size(), 68u);
  EXPECT_EQ(data[2], 0x40);
  EXPECT_EQ(Bytes(data.begin() + 4, data.begin() + 7), (Bytes{0x00, 0x01, 0x2C}));
}

// A 64-byte payload is refused by throwing rdz::Panic rather than rdz::Error, so building one
// counts as a broken invariant, not a recoverable failure.
TEST(DfuFrames, OverlongRequestIsABrokenInvariant) {
  try {
    build_dfu_frame({DfuCommand::TransferData, Bytes(64, 0)}, 1);
    FAIL() << "no panic";
  } catch (const rdz::Panic& p) {
    EXPECT_EQ(p.message(), "DATA length exceeds 64 bytes");
  }
}

// Device info turns six payload bytes into two dotted versions, firmware first, with the id taken
// from byte 1; the data reply's three bytes are a big-endian next offset, 00 00 3C = 60.
TEST(DfuFrames, ParsesEachReply) {
  using namespace dfu_response;
  auto info = parse_dfu_response(Bytes{0xA5, 0x01, 0x07, 0xF0, 1, 2, 3, 4, 5, 6, 0xB2});
  ASSERT_TRUE(info.response);
  const auto& di = std::get<DeviceInfo>(*info.response);
  EXPECT_EQ(di.device_id, 1);
  EXPECT_EQ(di.firmware_version, "1.2.3");
  EXPECT_EQ(di.hardware_version, "4.5.6");

  auto start = parse_dfu_response(Bytes{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99});
  ASSERT_TRUE(start.response);
  EXPECT_EQ(std::get<StartUpgrade>(*start.response).status, 0);

  auto data = parse_dfu_response(Bytes{0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8});
  ASSERT_TRUE(data.response);
  EXPECT_EQ(std::get<TransferData>(*data.response).next_offset, 60u);
}

class DfuRefusals : public ::testing::TestWithParam<std::tuple<Bytes, std::string>> {};

TEST_P(DfuRefusals, GiveTheFixedText) {
  const auto& [bytes, text] = GetParam();
  const auto parsed = parse_dfu_response(bytes);
  EXPECT_FALSE(parsed.response);
  ASSERT_NE(parsed.error, nullptr);
  EXPECT_EQ(std::string(parsed.error), text);
}

// Each input fails one check, which shows their order: size, header, length, checksum, empty body,
// command, then per-command payload size. The two F5 rows differ only in checksum: with 00 the
// checksum check fires first, with the right 9D the unknown command is reached. A5 01 00 A6 passes
// the size check, so four bytes get past it.
INSTANTIATE_TEST_SUITE_P(
    Texts, DfuRefusals,
    ::testing::Values(
        std::tuple{Bytes{0xA5, 0x01, 0x01}, "Response too short"},
        std::tuple{Bytes{0xA4, 0x01, 0x01, 0xF0, 0x96}, "Invalid frame header"},
        std::tuple{Bytes{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99, 0x00}, "Length mismatch"},
        std::tuple{Bytes{0xA5, 0x01, 0x02, 0xF5, 0x00, 0x00}, "Checksum mismatch"},
        std::tuple{Bytes{0xA5, 0x01, 0x00, 0xA6}, "No data in response"},
        std::tuple{Bytes{0xA5, 0x01, 0x02, 0xF5, 0x00, 0x9D}, "Unknown command type"},
        std::tuple{Bytes{0xA5, 0x01, 0x06, 0xF0, 1, 2, 3, 4, 5, 0xAB}, "Invalid device info response"},
        std::tuple{Bytes{0xA5, 0x01, 0x01, 0xF1, 0x98}, "Invalid start upgrade response"},
        std::tuple{Bytes{0xA5, 0x01, 0x03, 0xF2, 0x00, 0x01, 0x9C}, "Invalid transfer data response"},
        std::tuple{Bytes{0xA5, 0x01, 0x01, 0xF3, 0x9A}, "Invalid transfer done response"},
        std::tuple{Bytes{0xA5, 0x01, 0x01, 0xF4, 0x9B}, "Invalid exit upgrade response"}));

// Feeds `chunks` one at a time and collects every frame the buffer gives.
std::vector<Bytes> cut(const std::vector<Bytes>& chunks) {
  DfuReplyBuffer buffer;
  std::vector<Bytes> out;
  // The buffer is drained after every append because one read can complete several replies.
  for (const auto& c : chunks) {
    buffer.append(c);
    while (auto f = buffer.next()) out.push_back(*f);
  }
  return out;
}

// Both are valid replies: 165+1+2+241+0 = 409 = 0x199 and 165+1+4+242+60 = 472 = 0x1D8.
const Bytes kStartOk{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99};
const Bytes kData60{0xA5, 0x01, 0x04, 0xF2, 0x00, 0x00, 0x3C, 0xD8};

TEST(DfuReplyBuffer, JoinsSplitRepliesAtEverySplitPoint) {
  // The split point runs from 0 to the full size, so at either end one read is empty; the reply
  // must come out once, and only after its last byte arrives.
  for (std::size_t at = 0; at <= kData60.size(); ++at) {
    const Bytes a(kData60.begin(), kData60.begin() + static_cast<long>(at));
    const Bytes b(kData60.begin() + static_cast<long>(at), kData60.end());
    EXPECT_EQ(cut({a, b}), std::vector<Bytes>{kData60}) << "split at " << at;
  }
  std::vector<Bytes> bytewise;
  for (auto b : kData60) bytewise.push_back(Bytes{b});
  EXPECT_EQ(cut(bytewise), std::vector<Bytes>{kData60});
}

// Bytes other than A5 before and between replies are dropped without producing frames.
TEST(DfuReplyBuffer, SeparatesMergedRepliesInOrderAndSkipsGarbage) {
  Bytes merged{0x00, 0x13};
  merged.insert(merged.end(), kStartOk.begin(), kStartOk.end());
  merged.push_back(0x77);
  merged.insert(merged.end(), kData60.begin(), kData60.end());
  EXPECT_EQ(cut({merged}), (std::vector<Bytes>{kStartOk, kData60}));
}

// Flipping bit 6 of the checksum turns D8 into 98; the buffer still hands that frame out whole and
// leaves the refusal to parse_dfu_response.
TEST(DfuReplyBuffer, CorruptCopyIsHandedOutForRefusalAndTheGoodReplyFollows) {
  Bytes corrupt = kData60;
  corrupt.back() ^= 0x40;
  Bytes stream = corrupt;
  stream.insert(stream.end(), kData60.begin(), kData60.end());
  EXPECT_EQ(cut({stream}), (std::vector<Bytes>{corrupt, kData60}));
  EXPECT_STREQ(parse_dfu_response(corrupt).error, "Checksum mismatch");
  // Only the corrupt frame's A5 goes: a good reply that starts inside it is still found.
  const Bytes inner{0xA5, 0x01, 0x02, 0xF1, 0x00, 0x99};
  // Length 05 makes the first frame nine bytes, A5 01 05 F2 A5 01 02 F1 00, whose checksum 00
  // doesn't match its sum 0x336; after handing it out the buffer restarts one byte on and finds
  // inner at offset 4, so the two frames share bytes.
  Bytes overlapping{0xA5, 0x01, 0x05, 0xF2};
  overlapping.insert(overlapping.end(), inner.begin(), inner.end());
  const auto out = cut({overlapping});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_STREQ(parse_dfu_response(out[0]).error, "Checksum mismatch");
  EXPECT_EQ(out[1], inner);
}

TEST(DfuReplyBuffer, CorruptLengthByteCannotHoldAGoodReplyBack) {
  // The length claims 0x30 bytes; the good reply right after it must not wait for them.
  Bytes stream{0xA5, 0x01, 0x30, 0xF2};
  stream.insert(stream.end(), kData60.begin(), kData60.end());
  // Unlike the checksum case, the header with the bad length never comes out as a frame; 0x30
  // would need 52 bytes and only 12 are buffered.
  EXPECT_EQ(cut({stream}), std::vector<Bytes>{kData60});
  // Also when the good reply arrives in a later read.
  EXPECT_EQ(cut({Bytes{0xA5, 0x01, 0x30, 0xF2}, kData60}), std::vector<Bytes>{kData60});
}

// The trailer fields are big-endian: bytes 0-3 give 0x201 = 513, bytes 10-11 give 5 and bytes
// 16-19 give 0x102 = 258, and the 0xEE filler elsewhere doesn't reach them.
TEST(DfuImage, TrailerFields) {
  Bytes trailer(20, 0xEE);
  trailer[0] = 0x00; trailer[1] = 0x00; trailer[2] = 0x02; trailer[3] = 0x01;
  trailer[10] = 0x00; trailer[11] = 0x05;
  trailer[16] = 0x00; trailer[17] = 0x00; trailer[18] = 0x01; trailer[19] = 0x02;
  const auto info = rdz::orvex::dfu::decode_trailer(trailer.data());
  EXPECT_EQ(info.image_size, 513u);
  EXPECT_EQ(info.ota_version, 5u);
  EXPECT_EQ(info.crc32, 258u);
}

}  // namespace
