// The kit's sample buffers: append and trim, taking records out, decoding rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "pasko/data/sample_buffers.hpp"
#include "pasko/data/sample_reports.hpp"

namespace pk = rdz::pasko;

namespace {

pk::AfeRecord afe(std::uint32_t seq, std::vector<std::string> chunks = {}, std::uint32_t lead_off = 0) {
  return pk::AfeRecord{seq, lead_off, std::move(chunks)};
}

std::vector<std::uint32_t> seqs(const std::vector<pk::AfeRecord>& records) {
  std::vector<std::uint32_t> out;
  for (const auto& r : records) out.push_back(r.seq_num);
  return out;
}

// A buffer of its own per test: the process-wide ones are shared.
void fill_five(pk::SampleBuffer<pk::AfeRecord>& b) {
  for (std::uint32_t i = 1; i <= 5; ++i) b.append(afe(i));
}

using Seqs = std::vector<std::uint32_t>;

// take(n, clean) removes and returns the newest n records, oldest first; clean also drops
// everything older. From 1-5, n = 2 gives 4,5 then 2,3, leaving 1. n = 0 returns nothing yet still
// empties with clean, and an n past the size returns all.
TEST(PaskoBuffers, TakeNewestOldestFirst) {
  struct Case {
    std::uint64_t take;
    bool clean;
    Seqs first, second, left;
  };
  const Case cases[] = {
      {2, false, {4, 5}, {2, 3}, {1}},
      {2, true, {4, 5}, {}, {}},
      {0, false, {}, {}, {1, 2, 3, 4, 5}},
      {0, true, {}, {}, {}},
      {99, false, {1, 2, 3, 4, 5}, {}, {}},
  };
  for (const auto& c : cases) {
    pk::SampleBuffer<pk::AfeRecord> b;
    fill_five(b);
    EXPECT_EQ(seqs(b.take(c.take, c.clean)), c.first) << c.take << c.clean;
    EXPECT_EQ(seqs(b.take(c.take, c.clean)), c.second) << c.take << c.clean;
    EXPECT_EQ(seqs(b.take(100, false)), c.left) << c.take << c.clean;
  }
}

TEST(PaskoBuffers, LengthAppliesAtTheNextAppend) {
  pk::SampleBuffer<pk::AfeRecord> b;
  // The default length is 1000; set_length trims nothing at once, and the next append cuts to the
  // newest records, so 501 records at length 10 leave 491-500.
  EXPECT_EQ(b.length(), 1000u);
  for (std::uint32_t i = 0; i < 500; ++i) b.append(afe(i));
  b.set_length(10);
  EXPECT_EQ(b.size(), 500u);
  b.append(afe(500));
  EXPECT_EQ(seqs(b.take(100, false)), (Seqs{491, 492, 493, 494, 495, 496, 497, 498, 499, 500}));

  b.set_length(3);
  // The earlier records were all taken above, so only these five count and length 3 keeps 3, 4, 5.
  for (std::uint32_t i = 1; i <= 5; ++i) b.append(afe(i));
  EXPECT_EQ(seqs(b.take(100, false)), (Seqs{3, 4, 5}));

  // Length 0 leaves the buffer empty even right after an append.
  b.set_length(0);
  b.append(afe(1));
  EXPECT_EQ(b.size(), 0u);
}

TEST(PaskoBuffers, SensorReportGoesToTheFirstPresentBuffer) {
  // The process-wide buffers are cleared so records from other tests don't appear.
  pk::afe_buffer().clear();
  pk::imu_buffer().clear();
  pk::mag_buffer().clear();
  // A report is stored once, in the first present of AFE, IMU and mag, so this one reaches AFE
  // only; a report with none of them returns false and stores nothing, as the single record per
  // buffer below confirms.
  pasko_proto::SensorApp both;
  both.mutable_afe_data()->set_seq_num(7);
  both.mutable_imu_data()->set_seq_num(8);
  both.mutable_mag_data()->set_seq_num(9);
  EXPECT_TRUE(pk::buffer_sample_report(both));
  pasko_proto::SensorApp imu_mag;
  imu_mag.mutable_imu_data()->set_seq_num(8);
  imu_mag.mutable_mag_data()->set_seq_num(9);
  EXPECT_TRUE(pk::buffer_sample_report(imu_mag));
  pasko_proto::SensorApp mag;
  mag.mutable_mag_data()->set_seq_num(9);
  EXPECT_TRUE(pk::buffer_sample_report(mag));
  pasko_proto::SensorApp other;
  other.mutable_imu_data2()->set_seq_num(1);
  other.mutable_device_info()->set_model("x");
  EXPECT_FALSE(pk::buffer_sample_report(other));

  EXPECT_EQ(seqs(pk::afe_buffer().take(10, true)), (Seqs{7}));
  const auto imu = pk::imu_buffer().take(10, true);
  ASSERT_EQ(imu.size(), 1u);
  EXPECT_EQ(imu[0].seq_num, 8u);
  const auto mags = pk::mag_buffer().take(10, true);
  ASSERT_EQ(mags.size(), 1u);
  EXPECT_EQ(mags[0].seq_num, 9u);
}

TEST(PaskoBuffers, AfeRows) {
  // Each three-byte big-endian signed sample is scaled by k and by 1e6, 7F FF FF being the largest
  // and 80 00 00 the smallest; samples from all chunks follow the seq and lead-off values in
  // order.
  constexpr double k = 2.42 / 6 / 8388607;
  const std::string max("\x7f\xff\xff", 3), min("\x80\x00\x00", 3), one("\x00\x00\x01", 3);
  EXPECT_EQ(pk::afe_row(afe(3, {max + min, one}, 0xF0)),
            (std::vector<double>{3.0, 240.0, (8388607 * k) * 1e6, (-8388608 * k) * 1e6, k * 1e6}));
  EXPECT_DOUBLE_EQ(pk::afe_row(afe(0, {max}))[2], 2.42 / 6 * 1e6);
  EXPECT_EQ(pk::afe_row(afe(4294967295u, {}, 4294967295u)), (std::vector<double>{4294967295.0, 4294967295.0}));

  auto& capture = rdz::testing::LogCapture::instance();
  capture.start();
  // Chunks of 4 and 3 bytes, 7 in total, give no samples at all, only seq and lead-off, plus one
  // error line naming the total.
  EXPECT_EQ(pk::afe_row(afe(1, {std::string(4, '\1'), std::string(3, '\1')}, 2)), (std::vector<double>{1.0, 2.0}));
  const auto lines = capture.take();
  capture.stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Invalid data length: 7");
  EXPECT_EQ(lines[0].target, "ra_duvuvi_zaz::data_handler::afe_handler");
  EXPECT_EQ(lines[0].level, rdz::log::Level::Error);
}

TEST(PaskoBuffers, ImuAndMagRows) {
  // IMU fields are little-endian signed 16-bit values: the 12-byte field gives six (01 00 = 1, 00
  // 80 = -32768) and the six-byte field three (FF 7F = 32767).
  pk::ImuRecord imu{40000, std::string("\x01\x00\xff\xff\x00\x80\x02\x00\x03\x00\x04\x00", 12),
                    std::string("\xff\x7f\x05\x00\x06\x00", 6)};
  EXPECT_EQ(pk::imu_row(imu), (std::vector<std::int64_t>{40000, 1, -1, -32768, 2, 3, 4, 32767, 5, 6}));

  auto& capture = rdz::testing::LogCapture::instance();
  capture.start();
  imu.seq_num = 70000;
  // A five-byte acc field is dropped with one logged line while the other field still decodes.
  imu.acc_raw_data = std::string(5, '\0');
  EXPECT_EQ(pk::imu_row(imu), (std::vector<std::int64_t>{70000, 32767, 5, 6}));
  EXPECT_EQ(capture.take().size(), 1u);
  capture.stop();

  // The sequence number comes out unchanged even at the uint32 maximum.
  const pk::MagRecord mag{4294967295u, std::string("\x01\x00\x02\x00\x03\x00", 6)};
  EXPECT_EQ(pk::mag_row(mag), (std::vector<std::int64_t>{4294967295, 1, 2, 3}));
}

// Appends from one thread while another takes: every record comes out once,
// whole, and each batch oldest first.
TEST(PaskoBuffers, ConcurrentAppendAndTake) {
  pk::SampleBuffer<pk::AfeRecord> b;
  // Length 2^20 holds all 20000 records, so none is trimmed before the reader takes it.
  b.set_length(1u << 20);
  constexpr std::uint32_t kCount = 20000;
  std::thread writer([&] {
    // A chunk of 3 * (seq % 5) bytes lets the reader check that each record arrived whole.
    for (std::uint32_t i = 0; i < kCount; ++i) b.append(afe(i, {std::string(3 * (i % 5), 'x')}));
  });
  std::vector<std::uint32_t> seen;
  bool whole = true, ordered = true;
  // The round cap ends the loop if records go missing instead of hanging the test.
  for (int round = 0; seen.size() < kCount && round < 10000000; ++round) {
    const auto batch = b.take(7, false);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      whole = whole && batch[i].channel_adc_value.at(0).size() == 3 * (batch[i].seq_num % 5);
      ordered = ordered && (i == 0 || batch[i].seq_num > batch[i - 1].seq_num);
      seen.push_back(batch[i].seq_num);
    }
  }
  writer.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(ordered);
  // Sorted, the seen numbers must be exactly 0 to 19999: none lost and none taken twice.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
