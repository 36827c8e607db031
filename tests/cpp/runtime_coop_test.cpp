// Loops that always find their next item ready share their runtime: on a
// runtime of one worker, a reader whose channel is never empty still lets a
// handler posted beside it run, and takes every item, in order, all the same.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "runtime/broadcast.hpp"
#include "runtime/coop_budget.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

using namespace std::chrono_literals;
using rdz::runtime::Runtime;

namespace {

struct Reading {
  std::uint64_t taken = 0;
  bool in_order = true;
};

// Sends itself its next item before each receive, so the item is always ready.
asio::awaitable<Reading> read_while(std::shared_ptr<std::atomic<bool>> go) {
  auto [tx, rx] = rdz::broadcast<std::uint64_t>(8);
  Reading out;
  for (std::uint64_t n = 0; go->load(); ++n) {
    tx.send(n);
    auto r = co_await rx.recv();
    out.in_order = out.in_order && r.item && *r.item == n;
    ++out.taken;
  }
  co_return out;
}

TEST(RuntimeCoop, ReaderThatNeverWaitsLetsAPostedHandlerRunOnItsOneWorker) {
  Runtime rt(1, "coop");
  auto go = std::make_shared<std::atomic<bool>>(true);
  std::promise<Reading> read;
  auto reading = read.get_future();
  rdz::runtime::spawn_task(rt.executor(), read_while(go), [&read](std::exception_ptr e, Reading r) {
    if (e) ADD_FAILURE() << "the reader threw";
    read.set_value(r);
  });
  // Let the reader take the worker first.
  std::promise<void> started;
  asio::post(rt.executor(), [&started] { started.set_value(); });
  const bool ran = started.get_future().wait_for(20s) == std::future_status::ready;
  go->store(false);
  ASSERT_TRUE(ran) << "a handler posted beside the reader never ran";
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  const Reading r = reading.get();
  EXPECT_GT(r.taken, 0u);
  EXPECT_TRUE(r.in_order);
}

// A producer of the same runtime that sends more per step than the reader's
// budget takes per run: the reader, once half a ring behind, catches up
// instead of yielding, and loses nothing.
TEST(RuntimeCoop, ReaderBehindAProducerOfItsOwnRuntimeLosesNothing) {
  constexpr std::uint64_t kPerStep = 3 * rdz::runtime::CoopBudget::kItems;
  constexpr std::uint64_t kSteps = 200;
  Runtime rt(1, "coop");
  auto [tx, rx] = rdz::broadcast<std::uint64_t>(1024);
  std::promise<Reading> read;
  auto reading = read.get_future();
  rdz::runtime::spawn_task(
      rt.executor(),
      [rx = std::move(rx)]() mutable -> asio::awaitable<Reading> {
        Reading out;
        for (std::uint64_t n = 0; n < kPerStep * kSteps; ++n) {
          auto r = co_await rx.recv();
          out.in_order = out.in_order && r.item && *r.item == n;
          if (!r.item) break;  // lagged: items were lost
          ++out.taken;
        }
        co_return out;
      },
      [&read](std::exception_ptr e, Reading r) {
        if (e) ADD_FAILURE() << "the reader threw";
        read.set_value(r);
      });
  rdz::runtime::spawn_task(
      rt.executor(),
      [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (std::uint64_t n = 0; n < kPerStep * kSteps;) {
          for (std::uint64_t k = 0; k < kPerStep; ++k) tx.send(n++);
          co_await rdz::runtime::yield_worker();
        }
      },
      asio::detached);
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  const Reading r = reading.get();
  EXPECT_TRUE(r.in_order) << "items were lost after " << r.taken;
  EXPECT_EQ(r.taken, kPerStep * kSteps);
}

// The caller of spawn_task goes on before the task starts, even on the task's
// own worker.
TEST(RuntimeCoop, SpawnedTaskStartsAfterItsCallerGoesOn) {
  Runtime rt(1, "coop");
  std::promise<std::vector<int>> order;
  auto got = order.get_future();
  asio::post(rt.executor(), [&] {
    auto steps = std::make_shared<std::vector<int>>();
    rdz::runtime::spawn_task(
        rt.executor(),
        [steps]() -> asio::awaitable<void> {
          steps->push_back(2);
          co_return;
        },
        [steps, &order](std::exception_ptr) { order.set_value(*steps); });
    steps->push_back(1);
  });
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<int>{1, 2}));
}

}  // namespace
