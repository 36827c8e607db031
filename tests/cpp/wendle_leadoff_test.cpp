// Lead-off buffering rules and the ring under the cap's buffers. Numbers of
// the impedance itself are checked in Python against scipy.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/callback_hook.hpp"
#include "base/error.hpp"
#include "log_capture.hpp"
#include "proto/wendle/wendle_msg_builder.hpp"
#include "transport_test_support.hpp"
#include "utils/tcp_client.hpp"
#include "wendle.pb.h"
#include "wendle/leadoff.hpp"
#include "wendle/leadoff_requests.hpp"
#include "wendle/requests.hpp"
#include "wendle/ring.hpp"

namespace {

using rdz::testing::LogCapture;
namespace wd = rdz::wendle;

struct Seen {
  std::mutex m;
  std::vector<std::pair<std::uint8_t, std::vector<float>>> results;
  std::vector<std::uint64_t> checks;  // of each result
  std::vector<std::array<std::uint8_t, 3>> requests;
  bool has = true;
};
Seen& seen() {
  static Seen* s = new Seen();
  return *s;
}

class LeadOff : public ::testing::Test {
 protected:
  void SetUp() override {
    rdz::base::imp_data_hook().install([] { return seen().has; },
                           [](std::uint64_t check, std::uint8_t chip, std::array<float, 32> v) {
                             std::lock_guard l(seen().m);
                             seen().results.emplace_back(chip, std::vector<float>(v.begin(), v.end()));
                             seen().checks.push_back(check);
                           });
    seen().results.clear();
    seen().checks.clear();
    seen().requests.clear();
    seen().has = true;
    start(true);
  }
  // A start whose request the cap has answered (`answered`), or not yet;
  // returns the id its reply carries.
  static std::uint32_t start(bool loop, bool answered = true) {
    static std::uint32_t reply_id = 1000;
    reply_id += 2;
    wd::start_leadoff(loop, 3, 1,
                      std::make_shared<const wd::LeadOffCallback>(
                          [](std::uint8_t c, std::uint8_t f, std::uint8_t i) {
                            seen().requests.push_back({c, f, i});
                          }),
                      wd::StartIds{reply_id - 1, reply_id}, nullptr);
    if (answered) wd::leadoff_reply(reply_id);
    return reply_id;
  }
  // A start (ids `first`, `first` + 1) whose request went out on `connection`.
  static std::uint64_t went_out(std::uint64_t connection, std::uint32_t first) {
    auto site = std::make_shared<wd::StartSite>();
    const std::uint64_t check = wd::start_leadoff(false, 3, 1, no_request(), wd::StartIds{first, first + 1}, site);
    site->went_out_on(connection);
    wd::leadoff_start_boundary(check, true);
    return check;
  }
  static wd::LeadOffCallbackHandle no_request() {
    return std::make_shared<const wd::LeadOffCallback>([](std::uint8_t, std::uint8_t, std::uint8_t) {});
  }
  // One message of `n` blocks of `chip` from sequence number `first`.
  static void send(std::uint32_t chip, std::uint32_t first, int n = 4, std::size_t len = 108) {
    wendle_proto::MainApp m;
    auto* d = m.mutable_eeg()->mutable_data();
    wendle_proto::EegSample* slots[] = {d->mutable_sample_1(), d->mutable_sample_2(),
                                        d->mutable_sample_3(), d->mutable_sample_4()};
    for (int k = 0; k < n; ++k) {
      slots[k]->set_timestamp(first + static_cast<std::uint32_t>(k));
      slots[k]->set_data(std::string(len, '\0'));
    }
    if (n < 4) {
      if (n < 4) d->clear_sample_4();
      if (n < 3) d->clear_sample_3();
      if (n < 2) d->clear_sample_2();
    }
    d->set_lead_off_chip(static_cast<wendle_proto::LeadChip>(chip));
    wd::process_leadoff_data(m);
  }
};

TEST_F(LeadOff, ResultAfter250PacketsFromTheNewest) {
  for (std::uint32_t i = 0; i < 62; ++i) send(1, 4 * i);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 248u);
  EXPECT_TRUE(seen().results.empty());
  send(1, 248);
  ASSERT_EQ(seen().results.size(), 1u);
  EXPECT_EQ(seen().results[0].first, 1);
  // All-zero blocks: rms 0, so every channel of the chip is -10 kOhm.
  for (int c = 0; c < 8; ++c) EXPECT_FLOAT_EQ(seen().results[0].second[c], -10.0f);
  for (int c = 8; c < 32; ++c) EXPECT_EQ(seen().results[0].second[c], 0.0f);
  const auto v = wd::leadoff_view();
  EXPECT_EQ(v.chip, 2);
  EXPECT_EQ(v.buffered[0], 0u);
  ASSERT_EQ(seen().requests.size(), 1u);
  EXPECT_EQ(seen().requests[0], (std::array<std::uint8_t, 3>{2, 3, 1}));
}

TEST_F(LeadOff, OtherChipsAndChipsAbove4AreIgnored) {
  for (std::uint32_t chip : {2u, 3u, 4u, 7u, 255u, 256u})
    for (std::uint32_t i = 0; i < 70; ++i) send(chip, 4 * i);
  const auto v = wd::leadoff_view();
  EXPECT_EQ(v.buffered[0] + v.buffered[1] + v.buffered[2] + v.buffered[3], 0u);
  EXPECT_TRUE(seen().results.empty());
  // 257 has the low byte 1: Chip1's data.
  send(257, 0);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 4u);
}

TEST_F(LeadOff, ShortBlocksAreRefusedWithAWarnLine) {
  LogCapture::instance().start();
  send(1, 0, 4, 107);
  send(1, 4, 2, 0);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 0u);
  const auto warns = LogCapture::instance().messages(rdz::log::Level::Warn);
  ASSERT_EQ(warns.size(), 6u);
  EXPECT_EQ(warns[0], "Lead-off block dropped: 107 bytes, expected 108 (seqNum 0)");
  for (std::uint32_t i = 0; i < 63; ++i) send(1, 8 + 4 * i);
  EXPECT_EQ(seen().results.size(), 1u);
}

TEST_F(LeadOff, RestartRuleDropsTwoStalePacketsOncePerCheck) {
  send(1, 500, 2);
  send(1, 3, 1);  // older than the oldest of exactly two: they go
  EXPECT_EQ(wd::leadoff_view().buffered[0], 1u);
  EXPECT_EQ(wd::leadoff_view().restart_discards, 0u);
  send(1, 600, 1);
  send(1, 2, 1);  // two buffered again, but no discard left
  EXPECT_EQ(wd::leadoff_view().buffered[0], 3u);
  start(true);
  send(1, 500, 3);
  send(1, 3, 1);  // three buffered: the rule does not apply
  EXPECT_EQ(wd::leadoff_view().buffered[0], 4u);
  EXPECT_EQ(wd::leadoff_view().restart_discards, 1u);
}

TEST_F(LeadOff, LoopWalksTheChipsAndWithoutCallbackOnlyAdvances) {
  for (std::uint32_t chip = 1; chip <= 4; ++chip)
    for (std::uint32_t i = 0; i < 63; ++i) send(chip, 4 * i);
  ASSERT_EQ(seen().results.size(), 4u);
  std::vector<std::uint8_t> next;
  for (const auto& r : seen().requests) next.push_back(r[0]);
  EXPECT_EQ(next, (std::vector<std::uint8_t>{2, 3, 4, 1}));
  // The Chip2 result carries Chip1's values and zeros beyond Chip2.
  EXPECT_FLOAT_EQ(seen().results[1].second[0], -10.0f);
  EXPECT_EQ(seen().results[1].second[16], 0.0f);
  seen().has = false;
  for (std::uint32_t i = 0; i < 63; ++i) send(1, 4 * i);
  EXPECT_EQ(wd::leadoff_view().chip, 2);
  EXPECT_EQ(seen().requests.size(), 4u);
  EXPECT_EQ(seen().results.size(), 4u);
}

TEST_F(LeadOff, WithoutLoopTheCheckStaysOnChip1) {
  start(false);
  for (std::uint32_t i = 0; i < 126; ++i) send(1, 4 * i);
  EXPECT_EQ(seen().results.size(), 2u);
  EXPECT_TRUE(seen().requests.empty());
  EXPECT_EQ(wd::leadoff_view().chip, 1);
  EXPECT_TRUE(wd::leadoff_view().has_callback);
}

TEST_F(LeadOff, StartResetsValuesAndClearKeepsThem) {
  for (std::uint32_t i = 0; i < 63; ++i) send(1, 4 * i);
  send(2, 0);
  wd::clear_imp_eeg_buffers();
  auto v = wd::leadoff_view();
  EXPECT_EQ(v.buffered[1], 0u);
  EXPECT_FLOAT_EQ(v.impedances[0], -10.0f);
  start(true);
  v = wd::leadoff_view();
  EXPECT_EQ(v.impedances[0], 0.0f);
  EXPECT_EQ(v.chip, 1);
}

// A check takes blocks from the reply to its start to its stop, and its
// results stay deliverable only while it runs.
TEST_F(LeadOff, ACheckTakesBlocksFromItsStartsReplyToItsStop) {
  for (std::uint32_t i = 0; i < 62; ++i) send(1, 4 * i);
  const std::uint32_t reply = start(false, false);
  // Blocks before the reply are the check before's: none is buffered.
  for (std::uint32_t i = 62; i < 130; ++i) send(1, 4 * i);
  wd::leadoff_reply(reply - 2);  // another request's reply
  for (std::uint32_t i = 130; i < 200; ++i) send(1, 4 * i);
  EXPECT_TRUE(seen().results.empty());
  EXPECT_FALSE(wd::leadoff_view().running);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 0u);

  wd::leadoff_reply(reply);
  EXPECT_TRUE(wd::leadoff_view().running);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 0u);
  for (std::uint32_t i = 0; i < 63; ++i) send(1, 4 * i);
  ASSERT_EQ(seen().results.size(), 1u);
  const std::uint64_t check = seen().checks[0];
  EXPECT_TRUE(wd::leadoff_check_live(check));
  wd::leadoff_reply(reply);  // a repeated reply changes nothing
  for (std::uint32_t i = 0; i < 62; ++i) send(1, 4 * i);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 248u);

  int placed = 0;
  wd::stop_leadoff([&] { ++placed; });
  EXPECT_EQ(placed, 1);
  EXPECT_FALSE(wd::leadoff_check_live(check));
  for (std::uint32_t i = 62; i < 200; ++i) send(1, 4 * i);
  wd::leadoff_reply(reply);  // a late reply does not start a stopped check again
  for (std::uint32_t i = 200; i < 300; ++i) send(1, 4 * i);
  EXPECT_EQ(seen().results.size(), 1u);
  EXPECT_FALSE(wd::leadoff_view().running);
}

// A check begins where its request went out; on a connection whose cap has
// replied to a start, the blocks after that are held for its reply: dropped
// when it comes, measured when it has not come in time.
TEST_F(LeadOff, ACapThatRepliedIsGivenItsReplyWithABoundedWait) {
  constexpr std::uint64_t kConnection = 7;
  auto site = std::make_shared<wd::StartSite>();
  std::uint64_t check = wd::start_leadoff(false, 3, 1, no_request(), wd::StartIds{11, 12}, site);
  for (std::uint32_t i = 0; i < 30; ++i) send(1, 4 * i);  // before the request went out
  EXPECT_EQ(wd::leadoff_view().buffered[0], 0u);
  site->went_out_on(kConnection);
  wd::leadoff_start_boundary(check, true);
  send(1, 0);  // no reply known of yet: measured at once
  EXPECT_TRUE(wd::leadoff_view().running);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 4u);
  wd::leadoff_reply(11);  // either id of the pair; blocks before it go
  EXPECT_EQ(wd::leadoff_view().buffered[0], 0u);

  // The next start on that connection: its reply draws the boundary.
  went_out(kConnection, 13);
  for (std::uint32_t i = 0; i < 30; ++i) send(1, 4 * i);
  EXPECT_TRUE(wd::leadoff_view().held);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 120u);
  wd::leadoff_reply(14);
  EXPECT_TRUE(wd::leadoff_view().running);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 0u);

  // And when it never comes, what was held is measured once the wait is
  // over, with no block after it.
  check = went_out(kConnection, 15);
  for (std::uint32_t i = 0; i < 70; ++i) send(1, 4 * i);
  EXPECT_TRUE(wd::leadoff_view().held);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 250u);
  wd::leadoff_reply_overdue(check - 1);  // an earlier check's wait
  EXPECT_TRUE(wd::leadoff_view().held);
  EXPECT_TRUE(seen().results.empty());
  wd::leadoff_reply_overdue(check);
  EXPECT_TRUE(rdz::testing::wait_until([] {
    std::lock_guard l(seen().m);
    return !seen().results.empty();
  }));
  std::lock_guard l(seen().m);
  ASSERT_EQ(seen().results.size(), 1u);
  EXPECT_EQ(seen().checks[0], check);
  EXPECT_TRUE(wd::leadoff_view().running);
}

// A start whose request never goes out begins at once; one on another
// connection than the one that replied is not held.
TEST_F(LeadOff, AStartThatNeverWentOutOrWentElsewhereIsNotHeld) {
  went_out(8, 21);
  wd::leadoff_reply(22);
  const std::uint64_t check = wd::start_leadoff(false, 3, 1, no_request(), wd::StartIds{23, 24}, nullptr);
  wd::leadoff_start_boundary(check, false);
  send(1, 0);
  EXPECT_TRUE(wd::leadoff_view().running);
  went_out(9, 25);
  send(1, 0);
  EXPECT_TRUE(wd::leadoff_view().running);
  EXPECT_EQ(wd::leadoff_view().buffered[0], 4u);
}

// A start is tied to the connection its request was written on, known only
// once it is written: a reply to a start that went out nowhere trusts no
// connection, one to a start written on a connection trusts that one.
TEST_F(LeadOff, AStartIsTiedToTheConnectionItsRequestWasWrittenOn) {
  const std::uint64_t unsent = wd::start_leadoff(false, 3, 1, no_request(), wd::StartIds{31, 32}, nullptr);
  wd::leadoff_start_boundary(unsent, false);
  wd::leadoff_reply(32);
  went_out(5, 33);
  send(1, 0);
  EXPECT_TRUE(wd::leadoff_view().running);

  auto site = std::make_shared<wd::StartSite>();
  const std::uint64_t check = wd::start_leadoff(false, 3, 1, no_request(), wd::StartIds{35, 36}, site);
  site->went_out_on(5);  // where its request was written, after the call
  wd::leadoff_start_boundary(check, true);
  wd::leadoff_reply(36);
  went_out(5, 37);
  send(1, 0);
  EXPECT_TRUE(wd::leadoff_view().held);
}

// A looping check's step finds the check running, then asks the cap for the
// next chip. A stop that comes in between (a pause in the impedance-data
// test, made after its answer, holds the window open) must still be the last
// request the cap gets: the cap's real client, a loopback peer reading it.
TEST_F(LeadOff, AStopInTheLoopStepIsTheLastRequestWritten) {
  using namespace rdz::testing;
  using rdz::utils::TcpClient;
  rdz::runtime::Runtime rt{2, "leadoff-test"};
  LoopbackListener listener{false};
  auto client = TcpClient::create(listener.address(), listener.port());
  SinkProbe probe;
  auto sub = client->subscribe(probe.sink());
  probe.release();
  auto started = std::async(std::launch::async, [&] {
    run_sync(rt, TcpClient::start_data_stream(client, std::move(sub), {}));
  });
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  started.get();

  struct Window {
    std::mutex m;
    std::condition_variable cv;
    bool placed = false;
    std::atomic<bool> has{true};
    std::thread stopper;
    std::function<void()> stop;
  };
  static Window* window = nullptr;
  Window w;
  window = &w;
  struct Done {
    Window& w;
    ~Done() {
      if (w.stopper.joinable()) w.stopper.join();
      window = nullptr;
    }
  } done{w};
  std::uint32_t stop_id = 0;
  w.stop = [&] {
    auto request = rdz::proto::wendle::encode_app_to_mcu(wd::requests::stop_eeg_stream(
        rdz::proto::wendle::next_msg_id()));
    stop_id = request.msg_id;
    auto place = wd::stop_leadoff_on(*client);
    w.has = false;  // the emptied slot
    {
      std::lock_guard lk(w.m);
      w.placed = true;
    }
    w.cv.notify_all();
    run_sync(rt, TcpClient::send_command(client, std::move(place), request.msg_id, std::move(request.frame)));
  };
  rdz::base::imp_data_hook().install(
      [] {
        if (window == nullptr) return false;
        const bool answer = window->has.load();
        if (answer && !window->stopper.joinable()) {
          window->stopper = std::thread(window->stop);
          std::unique_lock lk(window->m);
          window->cv.wait_for(lk, 300ms, [] { return window->placed; });
        }
        return answer;
      },
      [](std::uint64_t, std::uint8_t, std::array<float, 32>) {});

  const auto first = rdz::proto::wendle::build_leadoff_check_frames(1, 3, 1);
  wd::start_leadoff(true, 3, 1, wd::leadoff_request_callback(client), wd::StartIds{first.first_msg_id, first.msg_id},
                    nullptr);
  wd::leadoff_reply(first.msg_id);
  // The processing runs on a worker, as the dispatch does.
  std::promise<void> fed;
  asio::post(rt.executor(), [&] {
    for (std::uint32_t i = 0; i < 63; ++i) send(1, 4 * i);
    fed.set_value();
  });
  ASSERT_EQ(fed.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(w.stopper.joinable());
  w.stopper.join();

  // Frames: "VLMR" 02 0B, payload length (LE), source, destination, 0, payload, CRC.
  std::vector<std::uint8_t> bytes = read_available(peer, 300ms);
  std::vector<wendle_proto::AppMain> frames;
  for (std::size_t at = 0; at + 11 <= bytes.size();) {
    const std::size_t len = bytes[at + 6] | (bytes[at + 7] << 8);
    ASSERT_LE(at + 13 + len, bytes.size());
    frames.emplace_back().ParseFromArray(bytes.data() + at + 11, static_cast<int>(len));
    at += 13 + len;
  }
  std::vector<std::string> order;
  for (const auto& f : frames) {
    if (f.msg_id() == stop_id) order.push_back("stop");
    else if (f.eeg().mode() == wendle_proto::EEG_MODE_LEAD_OFF)
      order.push_back("chip " + std::to_string(f.eeg().lead_off().chip()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chip 2", "stop"}));

  ::close(peer);
  start(true);  // lets go of the client before its runtime goes
}

// A result covers one second of blocks at the rate the filters are designed
// for, and no more than one at the cap's highest rate: the measured chip, and
// a check held for a reply, gather at most that many (and a message's worth).
struct RateCase {
  double fs;
  std::size_t blocks;
};
class LeadOffRate : public LeadOff, public ::testing::WithParamInterface<RateCase> {
 protected:
  void TearDown() override { wd::set_env_noise_filter_cfg(rdz::data_handler::NoiseTypes::FiftyAndSixty, 250.0); }
};

TEST_P(LeadOffRate, AResultCoversOneSecondAtTheFiltersRate) {
  const auto [fs, blocks] = GetParam();
  wd::set_env_noise_filter_cfg(rdz::data_handler::NoiseTypes::FiftyAndSixty, fs);
  EXPECT_EQ(wd::leadoff_view().result_blocks, blocks);
  // A refused rate changes neither the filters nor the result's length.
  EXPECT_THROW(wd::set_env_noise_filter_cfg(rdz::data_handler::NoiseTypes::FiftyAndSixty, 100.0),
               rdz::InvalidValue);
  EXPECT_EQ(wd::leadoff_view().result_blocks, blocks);

  start(false);
  std::uint32_t sent = 0;
  std::size_t most = 0;
  while (seen().results.empty() && sent < 4 * blocks) {
    send(1, sent);
    sent += 4;
    most = std::max(most, wd::leadoff_view().buffered[0]);
  }
  ASSERT_EQ(seen().results.size(), 1u);
  EXPECT_EQ(sent, (blocks + 3) / 4 * 4);  // the message that completed it
  EXPECT_LT(most, blocks);

  went_out(40, 41);
  wd::leadoff_reply(42);  // a cap that replies on connection 40
  went_out(40, 43);
  for (std::uint32_t i = 0; i < blocks / 4 + 10; ++i) send(1, 4 * i);
  EXPECT_TRUE(wd::leadoff_view().held);
  EXPECT_EQ(wd::leadoff_view().buffered[0], blocks);
}

INSTANTIATE_TEST_SUITE_P(Rates, LeadOffRate,
                         ::testing::Values(RateCase{250.0, 250}, RateCase{333.3, 333}, RateCase{500.0, 500},
                                           RateCase{1000.0, 1000}, RateCase{2000.0, 2000},
                                           RateCase{4000.0, 2000}, RateCase{16000.0, 2000}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.fs)) + "Hz";
                         });

TEST(ImpedanceFormula, CurrentsInMicroamperes) {
  EXPECT_NEAR(wd::impedance_kohm(1000.0, 3), 1000 * 1.4142135623730951 / 6.0 / 1000 - 10, 1e-12);
  EXPECT_NEAR(wd::impedance_kohm(1000.0, 1), 225.70226, 1e-4);
  EXPECT_EQ(wd::impedance_kohm(1000.0, 0), wd::impedance_kohm(1000.0, 1));
  EXPECT_NEAR(wd::impedance_kohm(1000.0, 4), 1000 * 1.4142135623730951 / 24.0 / 1000 - 10, 1e-12);
  EXPECT_EQ(wd::impedance_kohm(0.0, 2), -10.0);
}

TEST(Ring, KeepsOrderAcrossGrowthTrimAndBothEnds) {
  wd::Ring<int> r;
  for (int i = 0; i < 40; ++i) {
    r.push_slot() = i;
    if (i % 3 == 0) r.drop_front(1);
  }
  std::vector<int> got;
  for (std::size_t i = 0; i < r.size(); ++i) got.push_back(r[i]);
  ASSERT_EQ(got.size(), 26u);
  EXPECT_EQ(got.front(), 14);
  EXPECT_EQ(r.back(), 39);
  r.trim(5);
  EXPECT_EQ(r.front(), 35);
  r.drop_back(2);
  EXPECT_EQ(r.back(), 37);
  r.trim(0);
  EXPECT_TRUE(r.empty());
  r.push_slot() = 7;
  EXPECT_EQ(r.front(), 7);
}

TEST(Ring, FitKeepsASteadyStreamsSlotsAndGivesBackTheRest) {
  wd::Ring<int> r;
  // Four entries at a time, trimmed to 1021: at most 1025 held, 2048 slots.
  for (int i = 0; i < 4000; ++i) {
    r.push_slot() = i;
    if (i % 4 != 3) continue;
    r.trim(1021);
    EXPECT_TRUE(r.fit(1025).empty());
    if (i > 1100) {
      EXPECT_EQ(r.capacity(), 2048u);
    }
  }
  // Shrinking moves the entries (the ring has wrapped) in order.
  r.trim(10);
  EXPECT_EQ(r.fit(14).size(), 2048u);
  EXPECT_EQ(r.capacity(), 16u);
  ASSERT_EQ(r.size(), 10u);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], 3990 + static_cast<int>(i));
  // More entries than the need: slots for the entries.
  for (int i = 0; i < 100; ++i) r.push_slot() = i;
  EXPECT_EQ(r.capacity(), 128u);
  EXPECT_TRUE(r.fit(20).empty());
  // Empty: the first size stays, a larger ring keeps nothing.
  r.trim(0);
  EXPECT_EQ(r.fit(20).size(), 128u);
  EXPECT_EQ(r.capacity(), 0u);
  r.push_slot() = 1;
  r.clear();
  EXPECT_TRUE(r.fit(0).empty());
  EXPECT_EQ(r.capacity(), 16u);
}

}  // namespace
