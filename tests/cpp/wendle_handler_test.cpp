// The cap's data handler on decoded messages: which path each takes, and the
// EEG buffer's sequence lines. The whole path from the socket is covered in
// Python against the simulated cap.
#include <gtest/gtest.h>

#include <memory>

#include "log_capture.hpp"
#include "wendle.pb.h"
#include "wendle/buffers.hpp"
#include "wendle/message_handler.hpp"

namespace {

using rdz::testing::LogCapture;
namespace wd = rdz::wendle;
using rdz::proto::wendle::WendleVariant;

void handle(const wendle_proto::MainApp& m) {
  wd::handle_wendle_message("cap", rdz::proto::wendle::make_wendle_message(
                                       WendleVariant::Mcu2App, std::make_unique<wendle_proto::MainApp>(m)));
}

wendle_proto::MainApp blocks(std::initializer_list<std::uint32_t> stamps) {
  wendle_proto::MainApp m;
  auto* d = m.mutable_eeg()->mutable_data();
  wendle_proto::EegSample* slots[] = {d->mutable_sample_1(), d->mutable_sample_2(), d->mutable_sample_3(),
                                      d->mutable_sample_4()};
  std::size_t k = 0;
  for (auto ts : stamps) {
    slots[k]->set_timestamp(ts);
    slots[k++]->set_data(std::string(108, '\x01'));
  }
  for (; k < 4; ++k) slots[k]->Clear();
  if (stamps.size() < 4) d->clear_sample_4();
  if (stamps.size() < 3) d->clear_sample_3();
  if (stamps.size() < 2) d->clear_sample_2();
  return m;
}

std::vector<std::uint32_t> drain() { return wd::take_eeg(UINT64_MAX, true).timestamps; }

TEST(WendleHandler, SequenceLinesAtGapsOnly) {
  wd::clear_eeg_buffer();
  LogCapture::instance().start();
  handle(blocks({999}));
  handle(blocks({1000}));
  handle(blocks({2000}));
  handle(blocks({4294967295u}));
  handle(blocks({0, 1, 2, 3}));
  handle(blocks({5, 6, 7, 8}));
  const auto lines = LogCapture::instance().take();
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back((l.level == rdz::log::Level::Warn ? "W " : "") + l.message);
  EXPECT_EQ(got, (std::vector<std::string>{"EEG SeqNum: 1000", "W EEG SeqNum not continuous: 1000 -> 2000",
                                           "W EEG SeqNum not continuous: 2000 -> 4294967295",
                                           "EEG SeqNum: 0", "W EEG SeqNum not continuous: 3 -> 5"}));
  EXPECT_EQ(drain().size(), 12u);
}

TEST(WendleHandler, ConfigurationClearsOnChangeOnly) {
  wd::clear_eeg_buffer();
  handle(blocks({1, 2}));
  wendle_proto::MainApp c;
  c.mutable_eeg()->mutable_config()->set_gain(wendle_proto::EEG_GAIN_8);
  handle(c);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(wd::eeg_config().gain, 5u);
  handle(blocks({3}));
  handle(c);
  EXPECT_EQ(drain(), (std::vector<std::uint32_t>{3}));
}

TEST(WendleHandler, ImuBesideEegIsDroppedAndImuAloneBuffered) {
  wd::clear_eeg_buffer();
  wd::clear_imu_buffer();
  auto m = blocks({40});
  m.mutable_imu()->mutable_data()->set_timestamp(9);
  handle(m);
  wendle_proto::MainApp imu;
  imu.mutable_imu()->mutable_data()->set_timestamp(10);
  imu.mutable_imu()->mutable_data()->mutable_gyro()->set_cord_y(2.5f);
  handle(imu);
  EXPECT_EQ(drain(), (std::vector<std::uint32_t>{40}));
  const auto rows = wd::take_imu(10, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].timestamp, 10u);
  EXPECT_EQ(rows[0].count, 3);
  EXPECT_EQ(rows[0].values[1], 2.5f);
}

}  // namespace
