// The cap's and the kit's request builders and their id counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_test_support.hpp"
#include "log_capture.hpp"
#include "pasko.pb.h"
#include "proto/pasko/pasko_msg_builder.hpp"
#include "proto/wendle/wendle_msg_builder.hpp"
#include "wendle.pb.h"

namespace {

using namespace rdz::testing;
namespace pasko = rdz::proto::pasko;
namespace wendle = rdz::proto::wendle;
using rdz::log::Level;

// Log targets that the kit and cap builders tag their Info lines with; info_lines matches them by
// exact string.
constexpr const char* kKitTarget = "ra_duvuvi_zaz::proto::pasko::msg_builder::pasko_msg_builder";
constexpr const char* kCapTarget = "ra_duvuvi_zaz::proto::wendle::msg_builder::wendle_msg_builder";

// Collects, in capture order, the messages of Info lines for one target; other levels and targets
// are dropped, so Debug or Warn lines from the builders never reach the expectations.
std::vector<std::string> info_lines(const char* target) {
  std::vector<std::string> out;
  for (const auto& l : LogCapture::instance().lines())
    if (l.level == Level::Info && l.target == target) out.push_back(l.message);
  return out;
}

// Restores the debug ceiling the capture runs with.
struct Ceiling {
  // Sets the global level ceiling for this scope; the destructor puts Debug back even when an
  // ASSERT returns early, so later tests log as before.
  explicit Ceiling(Level l) { rdz::log::set_max_level(l); }
  ~Ceiling() { rdz::log::set_max_level(Level::Debug); }
};

TEST(KitRequests, DongleFrameBytesAndLogLine) {
  LogCapture::instance().start();
  pasko_proto::AppDongle m;
  m.set_msg_id(1);
  const auto r = pasko::encode_app_to_dongle(m);
  EXPECT_EQ(r.msg_id, 1u);
  // Fifteen bytes: the thirteen of an empty frame (see the empty envelope test) plus vi(1, 1),
  // which is a one-byte key and a one-byte value.
  EXPECT_EQ(r.frame, (Bytes{0x56, 0x4C, 0x4D, 0x52, 0x02, 0x0C, 0x02, 0x00, 0x01, 0x02, 0x00, 0x08, 0x01, 0xD7, 0x39}));
  // Kit lines read "name, msg: " followed by the message as JSON with camelCase field names.
  EXPECT_EQ(info_lines(kKitTarget), std::vector<std::string>{R"(encode_app_to_dongle, msg: {"msgId":1})"});
}

TEST(KitRequests, SensorAndControlBoxShareModuleThree) {
  LogCapture::instance().start();
  pasko_proto::AppSensor s;
  s.set_msg_id(5);
  const auto sensor = pasko::encode_app_to_sensor(s);
  pasko_proto::AppToControlBox b;
  b.set_msg_id(6);
  const auto box = pasko::encode_app_to_mcu(b);
  EXPECT_EQ(sensor.msg_id, 5u);
  EXPECT_EQ(box.msg_id, 6u);
  // Both builders pass the same leading pair (1, 3) to the frame, so only the msg_id in the body
  // tells these two frames apart.
  EXPECT_EQ(sensor.frame, kit_frame(1, 3, vi(1, 5)));
  EXPECT_EQ(box.frame, kit_frame(1, 3, vi(1, 6)));
  // Unlike the dongle and control box lines, the sensor line has no "msg:" label, and the exact
  // text is pinned.
  EXPECT_EQ(info_lines(kKitTarget), (std::vector<std::string>{R"(encode_app_to_sensor, {"msgId":5})",
                                                             R"(encode_app_to_mcu, msg: {"msgId":6})"}));
}

TEST(KitRequests, EmptyEnvelopeAndUnnamedEnum) {
  LogCapture::instance().start();
  const auto empty = pasko::encode_app_to_dongle(pasko_proto::AppDongle{});
  EXPECT_EQ(empty.msg_id, 0u);
  // A default envelope encodes to no body bytes, which leaves only the frame's own thirteen bytes.
  EXPECT_EQ(empty.frame, kit_frame(1, 2, {}));
  EXPECT_EQ(empty.frame.size(), 13u);
  pasko_proto::AppToControlBox odd;
  odd.set_msg_cmd(static_cast<pasko_proto::MsgCmd>(77));  // no name: the line's text is empty
  const auto r = pasko::encode_app_to_mcu(odd);
  // The unnamed value is still sent, as field 2 holding the varint 77.
  EXPECT_EQ(r.frame, kit_frame(1, 3, vi(2, 77)));
  EXPECT_EQ(info_lines(kKitTarget), (std::vector<std::string>{"encode_app_to_dongle, msg: {}", "encode_app_to_mcu, msg: "}));
}

TEST(CapRequests, MainBoardAndBleFrames) {
  LogCapture::instance().start();
  wendle_proto::AppMain m;
  m.set_msg_id(7);
  const auto main = wendle::encode_app_to_mcu(m);
  EXPECT_EQ(main.msg_id, 7u);
  EXPECT_EQ(main.frame.size(), 15u);
  // Cap frames have the same thirteen-byte overhead, so 13 plus two body bytes gives 15. The main
  // board uses second argument 0 and BLE uses 1.
  EXPECT_EQ(main.frame, cap_frame(2, 0, {0x08, 0x07}));
  wendle_proto::AppBle b;
  b.set_msg_id(8);
  EXPECT_EQ(wendle::encode_app_to_ble(b).frame, cap_frame(2, 1, {0x08, 0x08}));
  // Cap lines use "name: json", with no "msg:" label.
  EXPECT_EQ(info_lines(kCapTarget),
            (std::vector<std::string>{R"(encode_app_to_mcu: {"msgId":7})", R"(encode_app_to_ble: {"msgId":8})"}));
}

TEST(CapRequests, LeadOffCheckFramesAndTheCounterAfterThem) {
  LogCapture::instance().start();
  // The counter is global and shared with other tests, so it is set first to make the ids
  // predictable.
  wendle::WENDLE_MSG_ID.store(1);
  const auto r = wendle::build_leadoff_check_frames(1, 3, 1);
  // Each of the two frames takes one id from the counter. The first frame gets 1 and the second
  // gets 2, the result reports the last one, and the counter is left at 3.
  EXPECT_EQ(r.msg_id, 2u);
  EXPECT_EQ(r.frame, (Bytes{0x56, 0x4C, 0x4D, 0x52, 0x02, 0x0B, 0x06, 0x00, 0x02, 0x00, 0x00, 0x08, 0x01,
                            0x1A, 0x02, 0x32, 0x00, 0x2F, 0xD3,
                            0x56, 0x4C, 0x4D, 0x52, 0x02, 0x0B, 0x14, 0x00, 0x02, 0x00, 0x00, 0x08, 0x02,
                            0x1A, 0x10, 0x1A, 0x08, 0x08, 0x01, 0x10, 0x03, 0x18, 0x01, 0x28, 0x01, 0x32,
                            0x02, 0x08, 0x01, 0x38, 0x02, 0xF2, 0x73}));
  EXPECT_EQ(wendle::WENDLE_MSG_ID.load(), 3u);
  EXPECT_EQ(info_lines(kCapTarget).size(), 2u);
  // Zero arguments (the enums' None) are left out of the encoding.
  const auto none = wendle::build_leadoff_check_frames(0, 0, 0);
  // The second call takes ids 3 and 4, so the reported id is 4.
  EXPECT_EQ(none.msg_id, 4u);
  // The first frame is 19 bytes long, so the second one starts at offset 19; 19 + 33 gives the 52
  // bytes checked under the Warn ceiling below.
  const Bytes second(none.frame.begin() + 19, none.frame.end());
  EXPECT_EQ(second, cap_frame(2, 0, join({vi(1, 4), ld(3, join({ld(3, vi(5, 1)), ld(6, vi(1, 1)), vi(7, 2)}))})));
}

// next_msg_id returns the current value and then adds one, wrapping from 0xFFFFFFFF to 0 in 32-bit
// arithmetic.
TEST(RequestIds, SharedCountersWrap) {
  pasko::PASKO_MSG_ID.store(0xFFFFFFFFu);
  EXPECT_EQ(pasko::next_msg_id(), 0xFFFFFFFFu);
  EXPECT_EQ(pasko::next_msg_id(), 0u);
  EXPECT_EQ(pasko::next_msg_id(), 1u);
  wendle::WENDLE_MSG_ID.store(0xFFFFFFFFu);
  EXPECT_EQ(wendle::next_msg_id(), 0xFFFFFFFFu);
  EXPECT_EQ(wendle::next_msg_id(), 0u);
  // The kit counter continues from the 1 it reached above and is untouched by the cap counter's
  // wrap.
  EXPECT_EQ(pasko::next_msg_id(), 2u) << "the kit's counter is its own";
}

TEST(RequestLogging, NoJsonWithoutInfo) {
  LogCapture::instance().start();
  // With the ceiling at Warn, Info lines are not recorded, yet the frames still come out at full
  // size (15 and 52 bytes).
  Ceiling warn_only(Level::Warn);
  pasko_proto::AppDongle m;
  m.set_msg_id(1);
  EXPECT_EQ(pasko::encode_app_to_dongle(m).frame.size(), 15u);
  wendle::WENDLE_MSG_ID.store(1);
  EXPECT_EQ(wendle::build_leadoff_check_frames(1, 3, 1).frame.size(), 52u);
  EXPECT_TRUE(LogCapture::instance().lines().empty());
}

}  // namespace
