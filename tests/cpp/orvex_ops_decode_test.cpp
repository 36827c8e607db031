// Decoding of the hand's multi-register replies: action-sequence rows and the
// touch blocks, including replies shorter than their layout.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvex/ops/ops.hpp"
#include "base/error.hpp"

using namespace rdz::orvex;
using rdz::orvex::ops::Words;

namespace {

// Returns the whole error chain, or "no error" so a decoder that doesn't throw fails the
// comparison.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const rdz::Error& e) {
    return e.chain();
  }
  return "no error";
}

// A row is 20 words: index, duration, then six positions, six speeds and six strengths. Only the
// low byte of the first word is the index (0x0105 gives 5), and speeds and strengths are signed,
// so 0xFFFF is -1 and 0x8000 is -32768.
TEST(ActionRow, DecodesSignedSpeedsAndStrengthsAndTheIndexLowByte) {
  Words row{0x0105, 250, 1, 2, 3, 4, 5, 65535, 0xFFFF, 2, 3, 4, 5, 6,
            0x8000, 0x7FFF, 0, 1, 2, 3, 99, 98};  // two words past the row: ignored
  const ActionSequenceItem item = ops::decode_action_row(row);
  EXPECT_EQ(item.index, 5);
  EXPECT_EQ(item.duration, 250);
  EXPECT_EQ(item.positions, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 65535}));
  EXPECT_EQ(item.speeds, (std::vector<std::int16_t>{-1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(item.strengths, (std::vector<std::int16_t>{-32768, 32767, 0, 1, 2, 3}));
}

TEST(ActionRow, ShortRowIsAnErrorNamingItsLength) {
  // Any row under 20 words fails, 19 included, and the message carries the actual count.
  for (std::size_t n : {0u, 1u, 19u}) {
    Words row(n, 7);
    EXPECT_EQ(error_text([&] { ops::decode_action_row(row); }),
              "get_action_sequence: invalid values length, " + std::to_string(n));
  }
}

TEST(TouchStatus, OffsetsPerFingerAndShortReplies) {
  Words v(70);
  // Each word holds its offset plus one, so a decoded value names the offset it came from.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::uint16_t>(k + 1);
  // Thumb takes offsets 0-8, index starts at 9 and ring at 41, and pinky's fields sit from offset
  // 57.
  const auto s = ops::decode_touch_status(v);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].self_proximity1, (7u << 16) | 8u);  // offsets 6-7, high word first
  EXPECT_EQ(s[0].status, 9);
  EXPECT_EQ(s[0].normal_force3, 0);
  EXPECT_EQ(s[1].normal_force3, 16);                 // index: b+6 with b = 9
  EXPECT_EQ(s[1].mutual_proximity, (23u << 16) | 24u);
  EXPECT_EQ(s[3].status, 57);                        // ring: b+15 with b = 41
  EXPECT_EQ(s[4].self_proximity1, (64u << 16) | 65u);
  EXPECT_EQ(s[4].mutual_proximity, 0u);              // 65, 66 are read, not used
  EXPECT_EQ(s[4].status, 68);
  // 68 words are refused even though pinky's status sits at offset 67.
  v.resize(68);
  EXPECT_EQ(error_text([&] { ops::decode_touch_status(v); }),
            "get_touch_sensor_status: invalid values length");
}

TEST(TouchRaw, TwentyFourBitValuesSplitSevenElevenElevenElevenSeven) {
  // 94 words hold 47 pairs, one per 24-bit value: 7 + 11 + 11 + 11 + 7. A value is the first word
  // plus the low byte of the second shifted up 16, so 7 and 258 (0x0102) give 2 * 65536 + 7.
  Words v(94);
  for (std::size_t k = 0; k < 47; ++k) {
    v[2 * k] = static_cast<std::uint16_t>(k);
    v[2 * k + 1] = 0xFF00 | 1;  // the high byte of the second word is dropped
  }
  v[0] = 7;
  v[1] = 258;
  const TouchRawData raw = ops::decode_touch_raw(v);
  EXPECT_EQ(raw.thumb.size(), 7u);
  EXPECT_EQ(raw.index.size(), 11u);
  EXPECT_EQ(raw.middle.size(), 11u);
  EXPECT_EQ(raw.ring.size(), 11u);
  EXPECT_EQ(raw.pinky.size(), 7u);
  EXPECT_EQ(raw.thumb[0], 2u * 65536 + 7);
  EXPECT_EQ(raw.index[0], 65536u + 7);
  EXPECT_EQ(raw.pinky[6], 65536u + 46);
  // One word short of 94 is refused.
  v.resize(93);
  EXPECT_EQ(error_text([&] { ops::decode_touch_raw(v); }), "invalid values length");
}

TEST(TouchFwTexts, TenRegistersATextAndAShortLastOne) {
  // 45 words split into texts of ten registers, the last getting only five; trailing NULs are
  // dropped, so all-zero registers give an empty text, while the NULs between AB and CD stay.
  Words v(45, 0);
  v[0] = 0x5431;  // "T1"
  v[40] = 0x4142;
  v[44] = 0x4344;
  const auto texts = ops::split_touch_fw_texts(v);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0], "T1");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[4], std::string("AB\0\0\0\0\0\0CD", 10));
  EXPECT_TRUE(ops::split_touch_fw_texts({}).empty());
}

}  // namespace
