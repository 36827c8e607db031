// A caller's record of a cancel (runtime/call_executor.hpp), set from another
// thread while its signal never comes: AsyncMutex never grants such a waiter
// and hands the turn on in order; run_whole never begins for it, and once
// begun runs whole.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/call_executor.hpp"
#include "runtime/run_whole.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using rdz::AsyncMutex;
using rdz::runtime::CallExecutor;
using rdz::runtime::Runtime;

namespace {

enum class Outcome { Granted, Aborted, Failed };

using Record = std::shared_ptr<std::atomic<bool>>;

struct Grants {
  std::mutex m;
  std::vector<int> order;
  void add(int who) {
    std::lock_guard lk(m);
    order.push_back(who);
  }
  std::vector<int> taken() {
    std::lock_guard lk(m);
    return order;
  }
};

// Waits for `ticket`, logs the grant, holds the lock over one suspension.
asio::awaitable<Outcome> take_turn(AsyncMutex& m, AsyncMutex::Ticket ticket, Grants& grants, int who) {
  try {
    auto guard = co_await m.lock(std::move(ticket));
    grants.add(who);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Outcome::Granted;
  } catch (const asio::system_error& e) {
    co_return e.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Failed;
  }
}

// Spawns `body` as a caller's task (its own strand, its own record), with no
// cancellation signal at all: only the record can stop it.
std::future<Outcome> spawn_call(Runtime& rt, const Record& record, asio::awaitable<Outcome> body) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto fut = done->get_future();
  CallExecutor ex(asio::make_strand(rt.executor()), record);
  asio::co_spawn(ex, std::move(body), [done](std::exception_ptr e, Outcome o) { done->set_value(e ? Outcome::Failed : o); });
  return fut;
}

Record new_record() { return std::make_shared<std::atomic<bool>>(false); }

// Until the mutex holds `n` places that are waiting or reserved.
void wait_for_queued(const AsyncMutex& m, std::size_t n) {
  for (int i = 0; i < 5000 && m.queued_for_test() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(m.queued_for_test(), n);
}

// When the cancelled caller's record is set: while it waits behind a holder,
// or before its task first asks (the lock then free and its place first).
enum class When { WhileWaiting, BeforeItAsks };

class AsyncMutexCancelRecord : public ::testing::TestWithParam<When> {
 protected:
  Runtime rt{2, "t-cancel-record"};
};

TEST_P(AsyncMutexCancelRecord, ACancelledWaiterIsNeverGrantedAndTheNextGoesInOrder) {
  AsyncMutex m;
  Grants grants;
  const Record cancelled = new_record(), next = new_record();
  std::optional<AsyncMutex::Guard> held;
  if (GetParam() == When::WhileWaiting) held = m.try_lock();
  auto t1 = m.reserve(), t2 = m.reserve();
  if (GetParam() == When::BeforeItAsks) cancelled->store(true);
  auto f1 = spawn_call(rt, cancelled, take_turn(m, std::move(t1), grants, 1));
  auto f2 = spawn_call(rt, next, take_turn(m, std::move(t2), grants, 2));
  if (GetParam() == When::WhileWaiting) {
    wait_for_queued(m, 2);
    std::this_thread::sleep_for(50ms);  // both parked, as a rule (the outcome is the same either way)
    cancelled->store(true);
    held.reset();  // the turn comes while the signal is still on its way
  }
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f1.get(), Outcome::Aborted);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f2.get(), Outcome::Granted);
  EXPECT_EQ(grants.taken(), std::vector<int>{2});
  for (int i = 0; i < 5000 && m.locked_for_test(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(m.try_lock_for_test()) << "nothing holds it after";
}

INSTANTIATE_TEST_SUITE_P(When, AsyncMutexCancelRecord, ::testing::Values(When::WhileWaiting, When::BeforeItAsks),
                         [](const auto& info) {
                           return std::string(info.param == When::WhileWaiting ? "WhileWaiting" : "BeforeItAsks");
                         });

// run_whole: a caller whose record is set never begins `op`; `op` begun
// before the record was set runs whole, its own turns granted.
class RuntimeRunWholeCancelRecord : public ::testing::Test {
 protected:
  Runtime rt{2, "t-cancel-record-whole"};
};

TEST_F(RuntimeRunWholeCancelRecord, NeverBeginsOnceRecordedAndOnceBegunRunsWhole) {
  const Record before = new_record(), during = new_record();
  before->store(true);
  std::atomic<int> began{0}, ended{0};
  AsyncMutex inner;
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto op = [&](bool wait_for_gate) -> asio::awaitable<void> {
    began.fetch_add(1);
    if (wait_for_gate) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (opened.wait_for(0s) != std::future_status::ready) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    auto guard = co_await inner.lock();  // a turn inside `op`: its caller's record does not reach it
    ended.fetch_add(1);
  };
  auto call = [&](bool wait_for_gate) -> asio::awaitable<Outcome> {
    try {
      co_await rdz::runtime::run_whole(op(wait_for_gate));
      co_return Outcome::Granted;
    } catch (const asio::system_error& e) {
      co_return e.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Failed;
    }
  };
  auto f_before = spawn_call(rt, before, call(false));
  ASSERT_EQ(f_before.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f_before.get(), Outcome::Aborted);
  EXPECT_EQ(began.load(), 0) << "never begun";

  auto f_during = spawn_call(rt, during, call(true));
  for (int i = 0; i < 5000 && began.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(began.load(), 1);
  during->store(true);
  gate->set_value();
  ASSERT_EQ(f_during.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f_during.get(), Outcome::Granted) << "no signal came: the caller's end is the op's";
  EXPECT_EQ(ended.load(), 1) << "run whole";
}

}  // namespace
