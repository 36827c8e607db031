/*
 * Checks the AFE parsers and get_bytes. An EEG block is 108 bytes, that is 36 big-endian 24-bit
 * words. Every ninth word (0, 9, 18, 27) is a status word and is skipped, which leaves 32
 * channels. Each channel is read as two's complement, scaled by (9 / gain) * 2^-24, then
 * multiplied by 1e6. Blocks of the wrong length, and XYZ payloads that fail the length check, log
 * an error and return empty. Capture turns log records into "target|level|message" strings for
 * exact comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "data_handler/afe_handler.hpp"
#include "log_capture.hpp"

namespace dh = rdz::data_handler;

namespace {

// The test's records from here on, as "target|level|message".
class Capture {
 public:
  Capture() { rdz::testing::LogCapture::instance().start(); }
  // take() returns the captured records, and the level appears as its integer value.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& l : rdz::testing::LogCapture::instance().take())
      out.push_back(l.target + "|" + std::to_string(static_cast<int>(l.level)) + "|" + l.message);
    return out;
  }
};

// Bytes 3 to 5 form word 1, the first channel after status word 0, with b0 as the most significant
// byte.
std::vector<std::uint8_t> block_with_first_channel(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  std::vector<std::uint8_t> block(108, 0);
  block[3] = b0, block[4] = b1, block[5] = b2;
  return block;
}

const std::string kError = std::to_string(static_cast<int>(rdz::log::Level::Error));

TEST(SignalAfe, ZeroBlockGivesZeros) {
  const auto v = dh::parse_afe_eeg_data(std::vector<std::uint8_t>(108, 0), 1);
  ASSERT_EQ(v.size(), 32u);
  for (double x : v) EXPECT_EQ(x, 0.0);
}

TEST(SignalAfe, TwentyFourBitConversion) {
  EXPECT_EQ(dh::parse_afe_eeg_data(block_with_first_channel(0x7F, 0xFF, 0xFF), 1)[0],
            (8388607.0 * 9.0 * 0x1p-24) * 1e6);
  EXPECT_EQ(dh::parse_afe_eeg_data(block_with_first_channel(0x80, 0x00, 0x00), 1)[0], -4500000.0);
  EXPECT_EQ(dh::parse_afe_eeg_data(block_with_first_channel(0xFF, 0xFF, 0xFF), 1)[0],
            -0.536441802978515625);
  EXPECT_EQ(dh::parse_afe_eeg_data(block_with_first_channel(0x00, 0x00, 0x01), 1)[0],
            0.536441802978515625);
}

TEST(SignalAfe, GainCodes) {
  const auto block = block_with_first_channel(0x12, 0x34, 0x56);
  const double raw = 0x123456;
  // Codes 0, 8, 9 and any code above 9 are expected to use gain 6, the same as code 4; code
  // 0xFFFFFFFF is checked the same way.
  const double gains[] = {6, 1, 2, 4, 6, 8, 12, 24, 6, 6};  // codes 0..9
  for (std::uint32_t code = 0; code < 10; ++code) {
    // The expected value is built in the order 9 / gain, then times 2^-24, then times 1e6, because
    // the comparison is exact to the bit.
    const double scale = (9.0 / gains[code]) * 0x1p-24;
    EXPECT_EQ(dh::parse_afe_eeg_data(block, code)[0], (raw * scale) * 1e6) << code;
  }
  EXPECT_EQ(dh::parse_afe_eeg_data(block, 0), dh::parse_afe_eeg_data(block, 4));
  EXPECT_EQ(dh::parse_afe_eeg_data(block, 0xFFFFFFFFu), dh::parse_afe_eeg_data(block, 4));
}

TEST(SignalAfe, ChannelOrderSkipsStatusWords) {
  std::vector<std::uint8_t> block(108);
  // Word i holds the value i (status words included).
  for (int w = 0; w < 36; ++w) block[3 * w + 2] = static_cast<std::uint8_t>(w);
  const auto v = dh::parse_afe_eeg_data(block, 1);
  ASSERT_EQ(v.size(), 32u);
  const double lsb = (9.0 * 0x1p-24);
  std::size_t i = 0;
  for (int w = 0; w < 36; ++w) {
    // Words 0, 9, 18 and 27 are status words, so channel i takes the i-th of the other 32.
    if (w % 9 == 0) continue;
    EXPECT_EQ(v[i++], (w * lsb) * 1e6) << w;
  }
  // A changed status word changes nothing.
  block[27] = 0xAB, block[28] = 0xCD, block[29] = 0xEF;
  EXPECT_EQ(dh::parse_afe_eeg_data(block, 1), v);
}

TEST(SignalAfe, WrongLengthLogsAndGivesNothing) {
  Capture sink;
  EXPECT_TRUE(dh::parse_afe_eeg_data(std::vector<std::uint8_t>(107, 0), 1).empty());
  EXPECT_TRUE(dh::parse_afe_eeg_data(std::vector<std::uint8_t>(109, 0), 1).empty());
  // The 5-byte XYZ payload is rejected with a log, but the empty one yields no record, since only
  // three messages are expected.
  EXPECT_TRUE(dh::parse_i16_xyz_data(std::vector<std::uint8_t>(5, 0)).empty());
  EXPECT_TRUE(dh::parse_i16_xyz_data({}).empty());
  const std::string t = "ra_duvuvi_zaz::data_handler::afe_handler|" + kError + "|";
  EXPECT_EQ(sink.take(), (std::vector<std::string>{t + "Invalid data length: 107",
                                                    t + "Invalid data length: 109",
                                                    t + "Invalid data length: 5"}));
}

TEST(SignalAfe, XyzLittleEndian) {
  // Pairs are little-endian: 01 00 is 1, FF FF is -1, 00 80 is -32768 and FF 7F is 32767.
  const std::vector<std::uint8_t> payload = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80,
                                             0xFF, 0x7F, 0x34, 0x12, 0x00, 0x00};
  EXPECT_EQ(dh::parse_i16_xyz_data(payload),
            (std::vector<std::int16_t>{1, -1, -32768, 32767, 0x1234, 0}));
}

TEST(SignalAfe, GetBytes) {
  Capture sink;
  // Besides returning the string, get_bytes logs a single Info record, "data len: 108", under the
  // py_mod target.
  EXPECT_EQ(dh::get_bytes(), "hello_python");
  EXPECT_EQ(sink.take(), (std::vector<std::string>{"ra_duvuvi_zaz::python::py_mod|" +
                                                    std::to_string(static_cast<int>(rdz::log::Level::Info)) +
                                                    "|data len: 108"}));
}

}  // namespace
