// The kit's routing: sample reports into the buffers, everything else to the
// message-response hook, with a log line for what is not a sensor report.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/callback_hook.hpp"
#include "log_capture.hpp"
#include "pasko/data/sample_buffers.hpp"
#include "pasko/message_handler.hpp"

namespace {

namespace pk = rdz::pasko;
using rdz::proto::pasko::PaskoVariant;
using Calls = std::vector<std::pair<std::string, std::string>>;

// deliver appends each hook call here under g_mutex; the test compares the whole list only after
// all five messages have been handled.
std::mutex g_mutex;
Calls g_calls;
// Always reporting true makes the installed hook count as present, so every notification reaches
// deliver.
bool has() { return true; }
void deliver(std::string id, std::string json) {
  std::lock_guard lock(g_mutex);
  g_calls.emplace_back(std::move(id), std::move(json));
}

// Wraps a copy of the envelope in a heap-owned message of the given variant and hands it over
// under the device id "kit", which every expected hook call carries.
template <class M>
void handle(PaskoVariant v, const M& envelope) {
  pk::handle_pasko_message("kit", rdz::proto::pasko::make_pasko_message(v, std::make_unique<M>(envelope)));
}

TEST(PaskoRouting, SamplesAreBufferedEverythingElseNotified) {
  // The hook is installed and the three buffers are emptied before anything is sent, so the final
  // counts reflect only this test's messages; capture starts before the messages so their log
  // lines are kept.
  rdz::base::msg_resp_hook().install(&has, &deliver);
  pk::afe_buffer().clear();
  pk::imu_buffer().clear();
  pk::mag_buffer().clear();
  auto& capture = rdz::testing::LogCapture::instance();
  capture.start();

  // One report carries both an afe sample (seq 1) and an imu sample (seq 2).
  pasko_proto::SensorApp both;
  both.mutable_afe_data()->set_seq_num(1);
  both.mutable_imu_data()->set_seq_num(2);
  handle(PaskoVariant::Sensor2App, both);
  pasko_proto::SensorApp mag;
  mag.mutable_mag_data()->set_seq_num(3);
  handle(PaskoVariant::Sensor2App, mag);
  // A report with a message id and an empty imu_data2 is not a sample; it reaches the hook as JSON
  // with msgId 4 and an empty imuData2 object.
  pasko_proto::SensorApp info;
  info.set_msg_id(4);
  info.mutable_imu_data2();
  handle(PaskoVariant::Sensor2App, info);
  pasko_proto::DongleApp refused;
  refused.set_pairing_status(pasko_proto::PAIRING_STATUS_PAIR_REFUSED);
  handle(PaskoVariant::Dongle2App, refused);
  pasko_proto::DongleApp nameless;
  // 9 is not a named PairingStatus value: the hook receives an empty string for it, while the log
  // line still shows the raw number.
  nameless.set_pairing_status(static_cast<pasko_proto::PairingStatus>(9));
  handle(PaskoVariant::Dongle2App, nameless);

  const auto lines = capture.take();
  capture.stop();
  // Calls appear in handling order; the first two reports produce none.
  EXPECT_EQ(g_calls, (Calls{{"kit", R"({"Sensor2App":{"msgId":4,"imuData2":{}}})"},
                            {"kit", R"({"Dongle2App":{"pairingStatus":"PAIR_REFUSED"}})"},
                            {"kit", ""}}));
  std::vector<std::string> received;
  for (const auto& l : lines)
    if (l.target == pk::kDataLogTarget) received.push_back(l.message);
  // Only the two DongleApp messages log to the data target; the three SensorApp messages add no
  // line there.
  ASSERT_EQ(received.size(), 2u);
  // rfind with position 0 matches only at the start, so this checks the prefix.
  EXPECT_EQ(received[0].rfind("Received message: Dongle2App(DongleApp { ", 0), 0u) << received[0];
  EXPECT_NE(received[0].find("pairing_status: PairRefused"), std::string::npos) << received[0];
  EXPECT_NE(received[1].find("pairing_status: 9"), std::string::npos) << received[1];
  // Afterwards the afe buffer holds the sample from the first report, the imu buffer holds
  // nothing, and the mag buffer holds the seq 3 sample.
  EXPECT_EQ(pk::afe_buffer().take(9, true).size(), 1u);
  EXPECT_EQ(pk::imu_buffer().take(9, true).size(), 0u);
  const auto mags = pk::mag_buffer().take(9, true);
  ASSERT_EQ(mags.size(), 1u);
  EXPECT_EQ(mags[0].seq_num, 3u);
}

}  // namespace
