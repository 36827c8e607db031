#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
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
// kMaxQueued, frees the others at once, reports them in one error record when
// it moves again, then runs what it kept in post order.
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
  const int dropped = kPosts - static_cast<int>(Lane::kMaxQueued);
  ASSERT_GT(dropped, 0);
  EXPECT_TRUE(posted[dropped - 1]->done());  // freed when dropped, not kept until the lane moves
  EXPECT_FALSE(posted[dropped]->done());
  EXPECT_TRUE(capture.messages(rdz::log::Level::Error).empty());

  release.set_value();
  ASSERT_TRUE(wait_for(posted.back(), 10s));
  ASSERT_EQ(ran.size(), Lane::kMaxQueued);
  for (std::size_t k = 0; k < ran.size(); ++k) EXPECT_EQ(ran[k], dropped + static_cast<int>(k));
  EXPECT_EQ(capture.messages(rdz::log::Level::Error),
            std::vector<std::string>{"Delivery lane lane-bound lagged behind, dropped " +
                                     std::to_string(dropped) + " deliveries"});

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
