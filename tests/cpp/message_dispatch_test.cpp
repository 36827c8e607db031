// The message dispatch: routing by family into the default handlers, the
// message-response hook, lag reports, several dispatches, the one dispatch
// that a parser's starts share, and its end with its channel, with its
// transports' sinks or with its owner.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/callback_hook.hpp"
#include "frame_test_support.hpp"
#include "log_capture.hpp"
#include "proto/message_parser.hpp"
#include "runtime/runtime.hpp"
#include "utils/message_dispatch.hpp"
#include "pasko/message_handler.hpp"
#include "wendle/message_handler.hpp"

namespace {

constexpr rdz::utils::FamilyHandlers kDeviceHandlers{&rdz::wendle::handle_wendle_message,
                                                     &rdz::pasko::handle_pasko_message};

using namespace rdz::proto;
using namespace rdz::testing;
using rdz::log::Level;
using rdz::utils::ParserDispatch;
using namespace std::chrono_literals;

// A stand-in for the Python slot: records what would reach the callback.
struct Delivered {
  std::mutex m;
  bool set = true;
  std::vector<std::pair<std::string, std::string>> calls;
};
Delivered& delivered() {
  static Delivered d;
  return d;
}
bool fake_has() {
  std::lock_guard lk(delivered().m);
  return delivered().set;
}
void fake_deliver(std::string id, std::string json) {
  std::lock_guard lk(delivered().m);
  delivered().calls.emplace_back(std::move(id), std::move(json));
}

class MessageDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    rdz::base::msg_resp_hook().install(&fake_has, &fake_deliver);
    std::lock_guard lk(delivered().m);
    delivered().calls.clear();
    delivered().set = true;
    LogCapture::instance().start();
  }
  static std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lk(delivered().m);
    return delivered().calls;
  }
  static std::vector<std::string> lines(Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& l : LogCapture::instance().lines())
      if (l.level == level && l.target == target) out.push_back(l.message);
    return out;
  }
  // Ends the parser's channel and waits for the dispatches to finish.
  static void finish(std::unique_ptr<MessageParser>& p, std::vector<std::shared_future<void>> tasks) {
    p.reset();
    for (auto& t : tasks) ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
  }
};

TEST_F(MessageDispatch, KitAndCapMessagesReachTheCallbackAsJson) {
  auto kit = std::make_unique<MessageParser>("kit-1", MsgType::Pasko);
  auto kit_task = rdz::utils::spawn_message_dispatch(kit->subscribe(), kDeviceHandlers);
  kit->receive_data(kit_frame(2, 1, vi(1, 4)));             // Dongle2App
  kit->receive_data(kit_frame(3, 1, vi(1, 5)));             // Sensor2App without samples: no line
  kit->receive_data(kit_frame(3, 1, ld(20, ld(1, {1}))));   // Sensor2App with AFE data: held back
  finish(kit, {kit_task});
  auto cap = std::make_unique<MessageParser>("cap-1", MsgType::Wendle);
  auto cap_task = rdz::utils::spawn_message_dispatch(cap->subscribe(), kDeviceHandlers);
  cap->receive_data(cap_frame(1, 2, vi(1, 6)));             // Ble2App
  finish(cap, {cap_task});
  EXPECT_EQ(calls(), (std::vector<std::pair<std::string, std::string>>{
                         {"kit-1", R"({"Dongle2App":{"msgId":4}})"},
                         {"kit-1", R"({"Sensor2App":{"msgId":5}})"},
                         {"cap-1", R"({"Ble2App":{"msgId":6}})"}}));
  const auto kit_lines = lines(Level::Info, "ra_duvuvi_zaz::pasko::data");
  ASSERT_EQ(kit_lines.size(), 1u);
  EXPECT_EQ(kit_lines[0].rfind("Received message: Dongle2App(DongleApp {", 0), 0u) << kit_lines[0];
  const auto cap_lines = lines(Level::Info, "ra_duvuvi_zaz::wendle::data");
  ASSERT_EQ(cap_lines.size(), 1u);
  EXPECT_EQ(cap_lines[0].rfind("Received message: Ble2App(BleApp {", 0), 0u) << cap_lines[0];
}

TEST_F(MessageDispatch, NoCallbackNoJson) {
  {
    std::lock_guard lk(delivered().m);
    delivered().set = false;
  }
  auto kit = std::make_unique<MessageParser>("kit-1", MsgType::Pasko);
  auto task = rdz::utils::spawn_message_dispatch(kit->subscribe(), kDeviceHandlers);
  kit->receive_data(kit_frame(2, 1, vi(1, 4)));
  finish(kit, {task});
  EXPECT_TRUE(calls().empty());
}

TEST_F(MessageDispatch, UnnamedEnumGivesAnEmptyText) {
  auto kit = std::make_unique<MessageParser>("k", MsgType::Pasko);
  auto task = rdz::utils::spawn_message_dispatch(kit->subscribe(), kDeviceHandlers);
  kit->receive_data(kit_frame(2, 1, vi(2, 9)));  // DongleApp.error 9 has no name
  finish(kit, {task});
  EXPECT_EQ(calls(), (std::vector<std::pair<std::string, std::string>>{{"k", ""}}));
}

TEST_F(MessageDispatch, HandMessageIsOnlyLogged) {
  auto hand = std::make_unique<MessageParser>("hand \"1\"", MsgType::Orvex);
  auto task = rdz::utils::spawn_message_dispatch(hand->subscribe(), kDeviceHandlers);
  hand->receive_data(hand_frame(3, 2, ld(1, vi(1, 1))));
  finish(hand, {task});
  const auto got = lines(Level::Info, "ra_duvuvi_zaz::proto::enums");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind(R"(Received message, device_id: "hand \"1\"", message: Orvex(Mtr2App(UMtrToApp {)", 0), 0u)
      << got[0];
  EXPECT_TRUE(calls().empty());
}

// Slower than the parser: a dispatch fed without pause always finds a message.
void slow_kit_handler(std::string, const rdz::proto::FamilyMessage&) {
  const auto until = std::chrono::steady_clock::now() + 20us;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// On the one worker of its runtime, the call that spawns a dispatch goes on
// while a thread keeps its channel full.
TEST_F(MessageDispatch, SpawnReturnsWhileItsChannelIsNeverEmpty) {
  rdz::runtime::Runtime rt(1, "dispatch");
  auto kit = std::make_unique<MessageParser>("k", MsgType::Pasko);
  auto rx = kit->subscribe();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    const Bytes frame = kit_frame(2, 1, vi(1, 4));
    while (feeding.load()) kit->receive_data(frame);
  });
  std::this_thread::sleep_for(10ms);  // the channel holds messages by now
  std::promise<std::shared_future<void>> spawned;
  asio::post(rt.executor(), [&] {
    spawned.set_value(rdz::utils::spawn_message_dispatch(std::move(rx), {nullptr, &slow_kit_handler}));
  });
  auto task = spawned.get_future();
  const bool returned = task.wait_for(20s) == std::future_status::ready;
  feeding.store(false);
  feeder.join();
  ASSERT_TRUE(returned) << "the spawning call never got its frame back";
  finish(kit, {task.get()});
}

TEST_F(MessageDispatch, TwoDispatchesHandleEachMessageTwice) {
  auto kit = std::make_unique<MessageParser>("k", MsgType::Pasko);
  auto a = rdz::utils::spawn_message_dispatch(kit->subscribe(), kDeviceHandlers);
  auto b = rdz::utils::spawn_message_dispatch(kit->subscribe(), kDeviceHandlers);
  kit->receive_data(kit_frame(2, 1, vi(1, 4)));
  finish(kit, {a, b});
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(MessageDispatch, LagIsLoggedAndTheDispatchGoesOn) {
  auto kit = std::make_unique<MessageParser>("k", MsgType::Pasko);
  auto rx = kit->subscribe();
  const Bytes frame = kit_frame(2, 1, {});
  Bytes many;
  for (std::size_t i = 0; i < kChannelCapacity + 5; ++i) many.insert(many.end(), frame.begin(), frame.end());
  for (std::size_t at = 0; at < many.size(); at += 65000)
    kit->receive_data(std::span(many).subspan(at, std::min<std::size_t>(65000, many.size() - at)));
  // The dispatch starts 5 messages behind the ring.
  auto task = rdz::utils::spawn_message_dispatch(std::move(rx), kDeviceHandlers);
  finish(kit, {task});
  EXPECT_EQ(lines(Level::Error, "ra_duvuvi_zaz::utils::message_dispatch"),
            std::vector<std::string>{"Message dispatch lagged behind, missed 5 messages"});
  EXPECT_EQ(calls().size(), kChannelCapacity);
}


}  // namespace

namespace {

TEST_F(MessageDispatch, SinkDispatchEndsWithTheSink) {
  MessageParser owner("k", MsgType::Pasko);
  const ParserDispatch dispatch(kDeviceHandlers);
  auto fed = rdz::utils::feed_with_dispatch(dispatch, owner);
  const Bytes frame = kit_frame(2, 1, vi(1, 3));
  fed.sink(std::span(frame).first(4));
  fed.sink(std::span(frame).subspan(4));
  fed.sink = nullptr;
  ASSERT_EQ(fed.finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls(), (std::vector<std::pair<std::string, std::string>>{{"k", R"({"Dongle2App":{"msgId":3}})"}}));
}

// How many times each message id reached the callback.
std::map<int, int> handled_ids() {
  std::vector<std::pair<std::string, std::string>> calls;
  {
    std::lock_guard lk(delivered().m);
    calls = delivered().calls;
  }
  std::map<int, int> handled;
  for (const auto& [id, json] : calls) {
    const auto at = json.find("\"msgId\":");
    EXPECT_NE(at, std::string::npos) << json;
    if (at != std::string::npos) ++handled[std::stoi(json.substr(at + 8))];
  }
  return handled;
}

// Sinks of one parser share its one dispatch, which reads the channel every
// copy shares: what each sink feeds and what the owner decodes by hand are
// handled once each, until the last sink is gone.
TEST_F(MessageDispatch, SinksShareOneDispatchUntilTheLastEnds) {
  MessageParser owner("k", MsgType::Pasko);
  const ParserDispatch dispatch(kDeviceHandlers);
  auto first = rdz::utils::feed_with_dispatch(dispatch, owner);
  first.sink(kit_frame(2, 1, vi(1, 1)));
  owner.receive_data(kit_frame(2, 1, vi(1, 2)));
  auto second = rdz::utils::feed_with_dispatch(dispatch, owner);
  owner.receive_data(kit_frame(2, 1, vi(1, 3)));
  second.sink(kit_frame(2, 1, vi(1, 4)));
  first.sink = nullptr;  // the first connection ends; the second goes on
  owner.receive_data(kit_frame(2, 1, vi(1, 5)));
  second.sink(kit_frame(2, 1, vi(1, 6)));
  second.sink = nullptr;
  ASSERT_EQ(second.finished.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(first.finished.wait_for(10s), std::future_status::ready);
  owner.receive_data(kit_frame(2, 1, vi(1, 7)));  // no dispatch left
  EXPECT_EQ(handled_ids(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));
}

// The parser's own start keeps its share while the parser lives: kept twice,
// joined and left by a sink, it is still the one dispatch, and it ends with
// its owner, after what was published by then.
TEST_F(MessageDispatch, KeptShareHoldsTheOneDispatchUntilItsOwnerGoes) {
  MessageParser owner("k", MsgType::Pasko);
  auto dispatch = std::make_unique<ParserDispatch>(kDeviceHandlers);
  auto own = dispatch->share(owner);
  auto finished = own.finished();
  std::move(own).keep();
  dispatch->share(owner).keep();
  owner.receive_data(kit_frame(2, 1, vi(1, 1)));
  auto fed = rdz::utils::feed_with_dispatch(*dispatch, owner);
  fed.sink(kit_frame(2, 1, vi(1, 2)));
  fed.sink = nullptr;
  owner.receive_data(kit_frame(2, 1, vi(1, 3)));
  dispatch.reset();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  owner.receive_data(kit_frame(2, 1, vi(1, 4)));
  EXPECT_EQ(handled_ids(), (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
}

// Records, when reached, how many messages had reached the callback.
struct CountingMark final : rdz::StreamMark {
  mutable std::atomic<int> seen{-1};
  void reached() const noexcept override {
    int expected = -1;
    seen.compare_exchange_strong(expected, static_cast<int>(delivered_count()));
  }
  static std::size_t delivered_count() {
    std::lock_guard lk(delivered().m);
    return delivered().calls.size();
  }
};

// A mark fed between chunks is reached once the dispatch has handled every
// message decoded before it, and before any decoded after it; at once when
// the dispatch is idle.
TEST_F(MessageDispatch, SinkMarksFollowTheMessagesFedBeforeThem) {
  MessageParser owner("k", MsgType::Pasko);
  const ParserDispatch dispatch(kDeviceHandlers);
  auto fed = rdz::utils::feed_with_dispatch(dispatch, owner);
  for (int id = 1; id <= 300; ++id) fed.sink(kit_frame(2, 1, vi(1, id)));
  auto behind = std::make_shared<CountingMark>();
  fed.sink.mark(behind);
  for (int id = 301; id <= 310; ++id) fed.sink(kit_frame(2, 1, vi(1, id)));
  fed.sink = nullptr;
  ASSERT_EQ(fed.finished.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(calls().size(), 310u);
  EXPECT_EQ(behind->seen.load(), 300);

  auto again = rdz::utils::feed_with_dispatch(dispatch, owner);
  auto idle = std::make_shared<CountingMark>();
  again.sink.mark(idle);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (idle->seen.load() < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(idle->seen.load(), 310);
}

// Counted by bytes: a message whose first bytes came before the mark is
// handled before it, whole, wherever its frame was cut; bytes that never
// make a message hold the mark back only until they are dropped.
TEST_F(MessageDispatch, SinkMarksFollowAMessageBegunBeforeThem) {
  const Bytes cut = kit_frame(2, 1, vi(1, 301));
  const Bytes noise{0x00, 0x01, 0x02};
  struct Case {
    Bytes before;  // fed ahead of the mark, after messages 1 to 3
    std::size_t handled_before;
  };
  const std::vector<Case> cases{
      {{}, 3},
      {Bytes(cut.begin(), cut.begin() + 1), 4},
      {Bytes(cut.begin(), cut.begin() + 5), 4},
      {Bytes(cut.begin(), cut.end() - 1), 4},
      {noise, 3},
  };
  MessageParser owner("k", MsgType::Pasko);
  const ParserDispatch dispatch(kDeviceHandlers);
  for (const auto& c : cases) {
    const std::size_t base = CountingMark::delivered_count();
    auto fed = rdz::utils::feed_with_dispatch(dispatch, owner);
    for (int id = 1; id <= 3; ++id) fed.sink(kit_frame(2, 1, vi(1, id)));
    if (!c.before.empty()) fed.sink(c.before);
    auto mark = std::make_shared<CountingMark>();
    fed.sink.mark(mark);
    Bytes after(cut.begin() + static_cast<std::ptrdiff_t>(c.before == noise ? 0 : c.before.size()), cut.end());
    const Bytes next = kit_frame(2, 1, vi(1, 302));
    after.insert(after.end(), next.begin(), next.end());
    fed.sink(after);
    fed.sink = nullptr;
    ASSERT_EQ(fed.finished.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(CountingMark::delivered_count(), base + 5) << c.before.size();
    EXPECT_EQ(mark->seen.load(), static_cast<int>(base + c.handled_before)) << c.before.size();
  }
}

TEST_F(MessageDispatch, UnusedSinkLeavesNoDispatch) {
  MessageParser owner("k", MsgType::Pasko);
  const ParserDispatch dispatch(kDeviceHandlers);
  auto fed = rdz::utils::feed_with_dispatch(dispatch, owner);
  fed.sink = nullptr;  // a start that failed to connect
  ASSERT_EQ(fed.finished.wait_for(10s), std::future_status::ready);
  owner.receive_data(kit_frame(2, 1, vi(1, 3)));
  EXPECT_TRUE(calls().empty());
}

}  // namespace
