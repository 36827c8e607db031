// The cap's data handler on decoded messages: which path each takes, the
// EEG buffer's sequence lines, and when the buffers give storage back. The
// whole path from the socket is covered in Python against the simulated cap.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "log_capture.hpp"
#include "wendle.pb.h"
#include "wendle/buffers.hpp"
#include "wendle/buffers_state.hpp"
#include "wendle/message_handler.hpp"

namespace {

using rdz::testing::LogCapture;
namespace wd = rdz::wendle;
using rdz::proto::wendle::WendleVariant;

// Wraps a copy of `m` as an Mcu2App message and hands it to the handler under the name "cap"; each
// call is one decoded message.
void handle(const wendle_proto::MainApp& m) {
  wd::handle_wendle_message("cap", rdz::proto::wendle::make_wendle_message(
                                       WendleVariant::Mcu2App, std::make_unique<wendle_proto::MainApp>(m)));
}

// Fills sample_1 onward with one block per stamp, each 108 bytes of 0x01; unused slots are emptied
// and the trailing sample fields then removed, so the message carries exactly `stamps.size()`
// samples.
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

// Takes every buffered EEG entry (count UINT64_MAX) and keeps only the timestamps.
std::vector<std::uint32_t> drain() { return wd::take_eeg(UINT64_MAX, true).timestamps; }

// 999 logs nothing, and 1000 and 0 get plain lines; the jump from 4294967295 to 0 counts as
// continuous, and only real jumps warn. All 12 blocks are still buffered, the ones after a gap
// included.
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
  // "W " marks warn-level lines, so the expected list also checks each line's level.
  for (const auto& l : lines) got.push_back((l.level == rdz::log::Level::Warn ? "W " : "") + l.message);
  EXPECT_EQ(got, (std::vector<std::string>{"EEG SeqNum: 1000", "W EEG SeqNum not continuous: 1000 -> 2000",
                                           "W EEG SeqNum not continuous: 2000 -> 4294967295",
                                           "EEG SeqNum: 0", "W EEG SeqNum not continuous: 3 -> 5"}));
  EXPECT_EQ(drain().size(), 12u);
}

// The first gain message clears the buffered 1 and 2 and sets the gain to 5; sending the same
// config again keeps block 3.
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

// In a message that has both, only the EEG block (40) is kept and the IMU stamped 9 is lost; an
// IMU-only message gives one row whose values[1] is the gyro's y.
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

// Buffers filled to 5000 entries under a length of 5000 (rings of 8192
// slots), then the length set to `lowered`, then `act`.
struct StorageCase {
  // Also used as the instantiated test's name suffix.
  const char* name;
  std::uint64_t lowered;
  std::function<void()> act;
  std::size_t slots;  // the ring's capacity after
  std::size_t left;   // entries after
};

// The buffers are process-wide, so each case restores the default lengths and empties both buffers
// before and after.
class BufferStorage : public ::testing::TestWithParam<StorageCase> {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    wd::set_eeg_buffer_len(wd::kDefaultBufferLen);
    wd::set_imu_buffer_len(wd::kDefaultBufferLen);
    wd::clear_eeg_buffer();
    wd::clear_imu_buffer();
  }
};

// The EEG loop sends 1250 messages of four blocks, giving timestamps 0 to 4999; the IMU loop adds
// 5000 single rows.
TEST_P(BufferStorage, GivenBackOnlyFarAboveTheLength) {
  const StorageCase& c = GetParam();
  wd::set_eeg_buffer_len(5000);
  wd::set_imu_buffer_len(5000);
  for (std::uint32_t ts = 0; ts < 5000; ts += 4) handle(blocks({ts, ts + 1, ts + 2, ts + 3}));
  wendle_proto::MainApp imu;
  for (std::uint32_t ts = 0; ts < 5000; ++ts) {
    imu.mutable_imu()->mutable_data()->set_timestamp(ts);
    handle(imu);
  }
  wd::set_eeg_buffer_len(c.lowered);
  wd::set_imu_buffer_len(c.lowered);
  c.act();
  EXPECT_EQ(wd::detail::eeg().buffer.capacity(), c.slots);
  EXPECT_EQ(wd::detail::imu().buffer.capacity(), c.slots);
  // The entries left are the newest ones, in order.
  const auto eeg = drain();
  const auto imu_rows = wd::take_imu(UINT64_MAX, true);
  ASSERT_EQ(eeg.size(), c.left);
  ASSERT_EQ(imu_rows.size(), c.left);
  for (std::size_t i = 0; i < c.left; ++i) {
    // The left entries must be one ascending run ending at the newest; for example, with a length
    // of 1000 after append_both, EEG runs from 4001 to 5000.
    EXPECT_EQ(eeg[i], eeg.back() - (c.left - 1 - i));
    EXPECT_EQ(imu_rows[i].timestamp, imu_rows.back().timestamp - (c.left - 1 - i));
  }
}

void clear_both() {
  wd::clear_eeg_buffer();
  wd::clear_imu_buffer();
}
// Takes with the flag false and discards what is returned; only the effect on storage is checked.
void take_both(std::uint64_t n) {
  (void)wd::take_eeg(n, false);
  (void)wd::take_imu(n, false);
}
// Stamps 5000 follow the filled range 0 to 4999, so the newest-run check still holds after the
// trim.
void append_both() {
  handle(blocks({5000}));
  wendle_proto::MainApp imu;
  imu.mutable_imu()->mutable_data()->set_timestamp(5000);
  handle(imu);
}

// Lowering the length alone neither trims nor shrinks; the next append trims to 1000 and shrinks
// to 1024 slots. Clearing or emptying by take frees the slots only when the length was lowered,
// and a partial take keeps them.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferStorage,
    ::testing::Values(StorageCase{"ClearWithinTheLength", 5000, clear_both, 8192, 0},
                      StorageCase{"ClearAfterALoweredLength", 1000, clear_both, 0, 0},
                      StorageCase{"LoweredLengthBeforeAnAppend", 1000, [] {}, 8192, 5000},
                      StorageCase{"LoweredLengthTakesEffect", 1000, append_both, 1024, 1000},
                      StorageCase{"TakeThatEmpties", 1000, [] { take_both(UINT64_MAX); }, 0, 0},
                      StorageCase{"TakeThatLeavesEntries", 1000, [] { take_both(10); }, 8192, 4990},
                      StorageCase{"LengthZero", 0, append_both, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
