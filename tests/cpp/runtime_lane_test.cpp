#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "runtime/lane.hpp"

using namespace std::chrono_literals;
using rdz::runtime::Delivery;
using rdz::runtime::Lane;

namespace {

std::shared_ptr<Delivery> post_tracked(Lane& lane, std::function<void()> fn) {
  auto d = std::make_shared<Delivery>();
  lane.post([mark = Delivery::mark(d), fn = std::move(fn)] { fn(); });
  return d;
}

bool wait_for(const std::shared_ptr<Delivery>& d, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!d->done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(RuntimeLane, RunsJobsInPostOrderFromManyThreads) {
  Lane& lane = Lane::create("lane-order");
  std::mutex m;
  std::vector<std::pair<int, int>> seen;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        lane.post([&, t, i] {
          std::lock_guard lk(m);
          seen.emplace_back(t, i);
        });
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(wait_for(post_tracked(lane, [] {}), 10s));
  ASSERT_EQ(seen.size(), 2000u);
  std::vector<int> next(4, 0);
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);  // each poster's order kept
  lane.stop();
}

TEST(RuntimeLane, StopLeavesABusyJobAndDropsTheQueuedOnes) {
  Lane& lane = Lane::create("lane-stop");
  std::promise<void> entered, release;
  auto blocked = post_tracked(lane, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  std::atomic<bool> ran{false};
  auto queued = post_tracked(lane, [&] { ran = true; });
  entered.get_future().wait();
  const auto t0 = std::chrono::steady_clock::now();
  lane.stop();  // must not wait for the blocked job
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(queued->done());
  EXPECT_FALSE(blocked->done());
  auto late = post_tracked(lane, [&] { ran = true; });
  EXPECT_TRUE(late->done());  // dropped at once
  release.set_value();
  EXPECT_TRUE(wait_for(blocked, 10s));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran.load());
}

TEST(RuntimeLane, WaitDoneResumesAfterTheJobAndIsCancellable) {
  Lane& lane = Lane::create("lane-wait");
  asio::io_context io;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = post_tracked(lane, [released] { released.wait(); });
  std::atomic<bool> resumed{false};
  asio::co_spawn(io, rdz::runtime::wait_done(slow), [&](std::exception_ptr e) { resumed = e == nullptr; });

  asio::cancellation_signal cancel;
  auto behind = post_tracked(lane, [] {});
  bool aborted = false;
  asio::co_spawn(io, rdz::runtime::wait_done(behind),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  io.run_for(50ms);
  EXPECT_FALSE(resumed.load());
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(50ms);
  EXPECT_TRUE(aborted);
  release.set_value();
  io.restart();
  for (int i = 0; i < 200 && !resumed; ++i) io.run_for(10ms);
  EXPECT_TRUE(resumed.load());
  lane.stop();
}

// A job that never ends while posts pour in: the lane keeps the newest
// kMaxQueuedPerKey, frees the others at once, reports them in one error record
// when it moves again, then runs what it kept in post order and says it caught up.
TEST(RuntimeLane, FullLaneDropsTheOldestAndReportsThemOnce) {
  auto& capture = rdz::testing::LogCapture::instance();
  ASSERT_TRUE(capture.installed());
  capture.start();
  Lane& lane = Lane::create("lane-bound");
  std::promise<void> entered, release;
  auto blocked = post_tracked(lane, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  constexpr int kPosts = 100'000;
  std::vector<int> ran;  // lane thread only until `last` is done
  std::vector<std::shared_ptr<Delivery>> posted;
  posted.reserve(kPosts);
  for (int i = 0; i < kPosts; ++i) posted.push_back(post_tracked(lane, [&ran, i] { ran.push_back(i); }));
  const int dropped = kPosts - static_cast<int>(Lane::kMaxQueuedPerKey);
  ASSERT_GT(dropped, 0);
  EXPECT_TRUE(posted[dropped - 1]->done());  // freed when dropped, not kept until the lane moves
  EXPECT_FALSE(posted[dropped]->done());
  EXPECT_TRUE(capture.messages(rdz::log::Level::Error).empty());

  release.set_value();
  ASSERT_TRUE(wait_for(posted.back(), 10s));
  ASSERT_EQ(ran.size(), Lane::kMaxQueuedPerKey);
  for (std::size_t k = 0; k < ran.size(); ++k) EXPECT_EQ(ran[k], dropped + static_cast<int>(k));
  EXPECT_EQ(capture.messages(rdz::log::Level::Error),
            std::vector<std::string>{"Delivery lane lane-bound lagged behind, dropped " +
                                     std::to_string(dropped) + " deliveries"});
  for (int i = 0; i < 1000 && capture.messages(rdz::log::Level::Info).empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(capture.messages(rdz::log::Level::Info),
            std::vector<std::string>{"Delivery lane lane-bound caught up, dropped 0 deliveries since its last record"});

  // A later burst that fits is delivered whole and reported by nobody.
  ran.clear();
  std::shared_ptr<Delivery> last;
  for (int i = 0; i < 100; ++i) last = post_tracked(lane, [&ran, i] { ran.push_back(i); });
  ASSERT_TRUE(wait_for(last, 10s));
  EXPECT_EQ(ran.size(), 100u);
  EXPECT_EQ(capture.messages(rdz::log::Level::Error).size(), 1u);
  EXPECT_TRUE(blocked->done());
  lane.stop();
}

// One key floods a lane held up by a slow job while another posts now and
// then: once it moves, keys take turns, one job each; the quiet key loses
// nothing, and the flood's drops are all its own and all reported.
TEST(RuntimeLane, AFloodingKeyDropsOnlyItsOwnJobsAndKeysTakeTurns) {
  auto& capture = rdz::testing::LogCapture::instance();
  capture.start();
  Lane& lane = Lane::create("lane-turns");
  std::promise<void> entered, release;
  lane.post("gate", [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  std::vector<std::pair<char, int>> ran;  // lane thread only until the end
  constexpr int kFlood = 10'000, kQuiet = 10;
  auto last = std::make_shared<Delivery>();  // the flood's last job: it runs last
  for (int i = 0; i < kFlood; ++i) {
    if (i + 1 == kFlood) lane.post("flood", [&ran, i, mark = Delivery::mark(last)] { ran.emplace_back('f', i); });
    else lane.post("flood", [&ran, i] { ran.emplace_back('f', i); });
    if (i % 1000 == 999) lane.post("quiet", [&ran, i] { ran.emplace_back('q', i / 1000); });
  }
  release.set_value();
  ASSERT_TRUE(wait_for(last, 20s));

  const int dropped = kFlood - static_cast<int>(Lane::kMaxQueuedPerKey);
  ASSERT_EQ(ran.size(), Lane::kMaxQueuedPerKey + kQuiet);
  for (int k = 0; k < 2 * kQuiet; ++k)  // turns: flood, quiet, flood, quiet...
    EXPECT_EQ(ran[k].first, k % 2 == 0 ? 'f' : 'q') << k;
  std::vector<int> quiet, flood;
  for (auto [key, i] : ran) (key == 'q' ? quiet : flood).push_back(i);
  for (int i = 0; i < kQuiet; ++i) EXPECT_EQ(quiet[i], i);
  for (std::size_t k = 0; k < flood.size(); ++k) EXPECT_EQ(flood[k], dropped + static_cast<int>(k));

  std::vector<std::string> records;
  for (int i = 0; i < 2000; ++i) {
    records = capture.messages(rdz::log::Level::Error);
    if (!capture.messages(rdz::log::Level::Info).empty()) break;  // caught up
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(records, std::vector<std::string>{"Delivery lane lane-turns lagged behind, dropped " +
                                              std::to_string(dropped) + " deliveries (" + std::to_string(dropped) +
                                              " of flood)"});
  lane.stop();
}

// Under steady overload a lane writes about one record a second, each with
// the drops since the last, and one when it has caught up: their counts add
// up to what it dropped.
TEST(RuntimeLane, SteadyOverloadWritesAboutOneRecordASecond) {
  auto& capture = rdz::testing::LogCapture::instance();
  capture.start();
  Lane& lane = Lane::create("lane-steady");
  std::atomic<std::uint64_t> ran{0}, posted{0};
  const auto until = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 500; ++i) {
      lane.post("dev-a", [&] {
        std::this_thread::sleep_for(20us);
        ++ran;
      });
      ++posted;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_for(post_tracked(lane, [] {}), 20s));
  std::vector<std::string> records;
  for (int i = 0; i < 10'000; ++i) {
    records.clear();
    for (const auto& line : capture.lines())
      if (line.message.rfind("Delivery lane lane-steady", 0) == 0) records.push_back(line.message);
    if (!records.empty() && records.back().find("caught up") != std::string::npos) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(records.size(), 3u);
  EXPECT_LE(records.size(), 6u);  // 3.5 s of drops, then the one that says it caught up
  EXPECT_NE(records.back().find("caught up"), std::string::npos);
  std::uint64_t reported = 0;
  for (const auto& r : records) {
    const auto at = r.find("dropped ");
    reported += std::stoull(r.substr(at + 8));
    if (r.find("dropped 0 ") == std::string::npos) {
      EXPECT_NE(r.find(" of dev-a)"), std::string::npos) << r;
    }
  }
  EXPECT_GT(reported, 0u);
  EXPECT_EQ(ran.load() + reported, posted.load());
  lane.stop();
}

// A leased lane serves one user: a job of one lease that blocks holds up no
// other lease's; a lane given back is leased again rather than a new one built.
TEST(RuntimeLane, LeasedLanesBlockOnlyTheirOwnUser) {
  Lane& a = Lane::lease("lane-lease");
  Lane& b = Lane::lease("lane-lease");
  ASSERT_NE(&a, &b);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto blocked = post_tracked(a, [released] { released.wait(); });
  auto other = post_tracked(b, [] {});
  EXPECT_TRUE(wait_for(other, 10s));
  EXPECT_FALSE(blocked->done());
  b.give_back();
  ASSERT_TRUE(wait_for(post_tracked(b, [] {}), 10s));  // the give-back ran before this
  EXPECT_EQ(&Lane::lease("lane-lease"), &b);
  release.set_value();
  EXPECT_TRUE(wait_for(blocked, 10s));
  a.give_back();
  b.give_back();
}
