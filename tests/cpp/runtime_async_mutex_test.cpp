/*
 * Checks that AsyncMutex grants the lock in the order tickets were reserved, keeps one holder at a
 * time, and returns to a free, empty state when a waiter is cancelled, times out, drops its ticket
 * or has its runtime stopped. Each waiter is a coroutine on its own strand, launched by
 * spawn_locker, which turns how lock() ended into a future of Outcome. lock_then holds the lock
 * across one suspension and reports overlaps through a shared Probe. FrameCount's static counter
 * is compared before and after, to check that every coroutine frame is destroyed.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using rdz::AsyncMutex;
using rdz::runtime::Runtime;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Locked means the lock was granted, even if the task was cancelled afterwards. Aborted means the
// wait ended with operation_aborted. Failed means any other exception.
enum class Outcome { Locked, Aborted, Failed };

// Counts coroutine frames alive, to show that every path frees its frame.
struct FrameCount {
  // Static and shared by all tests, so tests compare it with a reading taken before they start.
  static inline std::atomic<int> live{0};
  FrameCount() { ++live; }
  ~FrameCount() { --live; }
  FrameCount(const FrameCount&) = delete;
};

// Runs one waiter on `ex`; the future says how its lock() ended.
std::future<Outcome> spawn_locker(Strand ex, asio::awaitable<Outcome> body,
                                  asio::cancellation_slot slot = {}) {
  // The promise is held by a shared_ptr so the completion handler can be moved by asio. Any
  // exception from the body becomes Failed.
  auto done = std::make_shared<std::promise<Outcome>>();
  auto fut = done->get_future();
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(slot, [done](std::exception_ptr e, Outcome o) {
                   if (e) o = Outcome::Failed;
                   done->set_value(o);
                 }));
  return fut;
}

// Detects two holders at once.
struct Probe {
  // inside counts current holders. overlap grows whenever someone enters while another holder is
  // inside.
  std::atomic<int> inside{0}, overlap{0};
};

// Locks, runs `at_grant`, holds the lock across one suspension, releases.
asio::awaitable<Outcome> lock_then(AsyncMutex& m, AsyncMutex::Ticket t,
                                   std::function<void()> at_grant = {}, Probe* probe = nullptr) {
  // granted tells cancellation during the held suspension apart from cancellation while queued.
  // Only the queued case can return Aborted.
  FrameCount frame;
  bool granted = false;
  try {
    auto g = co_await m.lock(std::move(t));
    granted = true;
    // Occupy counts this task as inside the probe for as long as the guard is held. The post below
    // lets other strands run, so a second holder would overlap.
    struct Occupy {
      Probe* p;
      explicit Occupy(Probe* p) : p(p) {
        if (p && p->inside.fetch_add(1) != 0) p->overlap++;
      }
      ~Occupy() {
        if (p) p->inside.fetch_sub(1);
      }
    } occupy(probe);
    if (at_grant) at_grant();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Outcome::Locked;
  } catch (const asio::system_error& e) {
    if (granted) co_return Outcome::Locked;  // cancelled while holding
    co_return e.code() == asio::error::operation_aborted ? Outcome::Aborted : Outcome::Failed;
  }
}

// Holds the lock on a one-hour timer, so only stopping the runtime ends it and destroys the guard.
asio::awaitable<Outcome> hold_forever(AsyncMutex& m, std::atomic<bool>& holding) {
  FrameCount frame;
  auto g = co_await m.lock();
  holding = true;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return Outcome::Locked;
}

// Emits cancellation from the waiter's own strand, as the bridge must.
void cancel_on(Strand ex, asio::cancellation_signal& sig) {
  std::promise<void> emitted;
  asio::post(ex, [&] {
    sig.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
}

// Polls every 1 ms for up to 20 s. The ASSERT leaves only this helper, so callers go on after a
// failure.
void wait_until(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

// Four threads each reserve 50 tickets in order, then spawn their waiters in reverse, each on a
// new strand. The grant log must still show every thread's sequence numbers ascending with no
// overlap.
TEST(AsyncMutex, GrantsFollowReserveOrderAcrossThreads) {
  Runtime rt(4, "t-mutex-fifo");
  AsyncMutex m;
  constexpr int kThreads = 4, kPerThread = 50;
  std::mutex log_m;
  std::vector<std::pair<int, int>> grants;  // (thread, sequence) in grant order
  Probe probe;
  std::vector<std::future<Outcome>> futs[kThreads];

  std::vector<std::thread> callers;
  for (int th = 0; th < kThreads; ++th) {
    callers.emplace_back([&, th] {
      std::vector<AsyncMutex::Ticket> tickets;
      for (int i = 0; i < kPerThread; ++i) tickets.push_back(m.reserve());
      // Tasks start in reverse order; the tickets must still win in order.
      for (int i = kPerThread - 1; i >= 0; --i) {
        auto note = [&, th, i] {
          std::lock_guard lk(log_m);
          grants.emplace_back(th, i);
        };
        futs[th].push_back(
            spawn_locker(asio::make_strand(rt.executor()), lock_then(m, std::move(tickets[i]), note, &probe)));
      }
    });
  }
  for (auto& c : callers) c.join();
  for (auto& fs : futs)
    for (auto& f : fs) ASSERT_EQ(f.get(), Outcome::Locked);

  EXPECT_EQ(probe.overlap.load(), 0);
  ASSERT_EQ(grants.size(), std::size_t{kThreads * kPerThread});
  std::vector<int> last(kThreads, -1);
  for (auto [th, i] : grants) {
    EXPECT_EQ(i, last[th] + 1) << "thread " << th << " out of order";
    last[th] = i;
  }
  // After all grants the mutex must be empty and free again.
  EXPECT_EQ(m.queued_for_test(), 0u);
  EXPECT_TRUE(m.try_lock_for_test());
}

// A place that goes away, in each way it can, hands the lock to the next one.
struct GiveUpCase {
  const char* name;
  bool while_waiting;   // cancel a parked waiter, else destroy an unused ticket
  bool holder_present;  // someone holds the lock while the place goes
};

class AsyncMutexGiveUp : public ::testing::TestWithParam<GiveUpCase> {};

// Two tickets are reserved. The first either waits and is cancelled, or is dropped unused. Either
// way the second must be granted once no one holds the lock.
TEST_P(AsyncMutexGiveUp, NextPlaceGetsTheLock) {
  const auto& c = GetParam();
  Runtime rt(2, "t-mutex-cancel");
  AsyncMutex m;
  std::optional<AsyncMutex::Guard> holder;
  if (c.holder_present) holder = m.try_lock();

  auto first = m.reserve();
  auto second = m.reserve();
  auto s1 = asio::make_strand(rt.executor());
  auto s2 = asio::make_strand(rt.executor());
  asio::cancellation_signal sig;

  std::future<Outcome> f1;
  if (c.while_waiting) {
    f1 = spawn_locker(s1, lock_then(m, std::move(first)), sig.slot());
  }
  auto f2 = spawn_locker(s2, lock_then(m, std::move(second)));

  if (c.while_waiting) {
    // Wait until the first waiter is parked, then cancel it.
    wait_until([&] { return m.queued_for_test() == 2; });
    std::this_thread::sleep_for(5ms);
    cancel_on(s1, sig);
    EXPECT_EQ(f1.get(), Outcome::Aborted);
  } else {
    first.reset();
  }
  if (c.holder_present) {
    // While the try_lock guard is held the second waiter must not be granted, even after the first
    // place is gone.
    EXPECT_EQ(f2.wait_for(50ms), std::future_status::timeout) << "granted while held";
    holder.reset();
  }
  EXPECT_EQ(f2.get(), Outcome::Locked);
  EXPECT_FALSE(m.locked_for_test());
  EXPECT_EQ(m.queued_for_test(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncMutexGiveUp,
    ::testing::Values(GiveUpCase{"CancelledWaiterWhileHeld", true, true},
                      GiveUpCase{"DroppedTicketWhileHeld", false, true},
                      GiveUpCase{"DroppedTicketAtFreeHead", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The lock races a 30 ms timer while it is held. The timer wins, and the losing lock() must leave
// the queue empty.
TEST(AsyncMutex, TimeoutGivesThePlaceUp) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, "t-mutex-timeout");
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  auto strand = asio::make_strand(rt.executor());

  auto body = [&]() -> asio::awaitable<Outcome> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    auto r = co_await (m.lock() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0 ? Outcome::Locked : Outcome::Aborted;
  };
  EXPECT_EQ(spawn_locker(strand, body()).get(), Outcome::Aborted);
  EXPECT_EQ(m.queued_for_test(), 0u);

  // After release, a fresh reservation gets the lock.
  holder.reset();
  EXPECT_EQ(spawn_locker(strand, lock_then(m, m.reserve())).get(), Outcome::Locked);
}

// 1000 waiters, each with its own strand and signal, are cancelled in a shuffled order at random
// moments. Each must end Locked or Aborted, never overlap, and leave the mutex free, empty and
// still in order.
TEST(AsyncMutex, ThousandRandomCancellationsLeaveItUsable) {
  constexpr int kTasks = 1000;
  Runtime rt(4, "t-mutex-random");
  auto m = std::make_unique<AsyncMutex>();
  std::mt19937 rng(12345);
  Probe probe;
  int frames_before = FrameCount::live.load();

  struct Task {
    explicit Task(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal sig;
    std::future<Outcome> done;
  };
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    auto t = std::make_unique<Task>(asio::make_strand(rt.executor()));
    t->done = spawn_locker(t->strand, lock_then(*m, m->reserve(), {}, &probe), t->sig.slot());
    tasks.push_back(std::move(t));
  }
  // Cancel every task at a random moment: queued, just granted or finished.
  std::vector<int> order(kTasks);
  for (int i = 0; i < kTasks; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int k = 0; k < kTasks; ++k) {
    Task& t = *tasks[order[k]];
    asio::post(t.strand, [&t] { t.sig.emit(asio::cancellation_type::terminal); });
    if (rng() % 8 == 0) std::this_thread::yield();
  }
  int locked = 0, aborted = 0;
  for (auto& t : tasks) {
    auto o = t->done.get();
    ASSERT_NE(o, Outcome::Failed);
    (o == Outcome::Locked ? locked : aborted)++;
  }
  EXPECT_EQ(locked + aborted, kTasks);
  RecordProperty("aborted", aborted);
  EXPECT_EQ(probe.overlap.load(), 0);
  EXPECT_FALSE(m->locked_for_test());
  EXPECT_EQ(m->queued_for_test(), 0u);

  // Still usable, in order.
  auto a = m->reserve(), b = m->reserve();
  auto s = asio::make_strand(rt.executor());
  std::vector<int> seen;
  auto fb = spawn_locker(s, lock_then(*m, std::move(b), [&] { seen.push_back(2); }));
  auto fa = spawn_locker(s, lock_then(*m, std::move(a), [&] { seen.push_back(1); }));
  EXPECT_EQ(fa.get(), Outcome::Locked);
  EXPECT_EQ(fb.get(), Outcome::Locked);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));

  // Frames are counted only after the runtime stops, the tasks are destroyed and the mutex is
  // gone, so every coroutine frame must be freed.
  rt.stop_and_join();
  tasks.clear();
  m.reset();
  EXPECT_EQ(FrameCount::live.load(), frames_before);
}

// Stopping and destroying the runtime must unlock the held lock and empty the queue without
// leaking frames.
TEST(AsyncMutex, StoppedRuntimeReleasesHeldLockAndQueuedWaiters) {
  int frames_before = FrameCount::live.load();
  auto m = std::make_unique<AsyncMutex>();
  {
    Runtime rt(1, "t-mutex-stop");
    auto s = asio::make_strand(rt.executor());
    std::atomic<bool> holding{false};
    // The holder sleeps with the lock; a second task waits behind it.
    auto f1 = spawn_locker(s, hold_forever(*m, holding));
    wait_until([&] { return holding.load(); });
    auto f2 = spawn_locker(s, lock_then(*m, m->reserve()));
    wait_until([&] { return m->queued_for_test() == 1; });
    rt.stop_and_join();
    // Destroying the runtime destroys the holder's frame (its guard unlocks)
    // and the waiter it then granted.
  }
  EXPECT_FALSE(m->locked_for_test());
  EXPECT_EQ(m->queued_for_test(), 0u);
  EXPECT_EQ(FrameCount::live.load(), frames_before);
  EXPECT_TRUE(m->try_lock_for_test());
}

// Passes if releasing the guard and dropping the ticket after the mutex is destroyed does not
// fault.
TEST(AsyncMutex, GuardAndTicketOutliveTheMutex) {
  auto m = std::make_unique<AsyncMutex>();
  auto g = m->try_lock();
  auto t = m->reserve();
  ASSERT_TRUE(g && t.valid());
  m.reset();
  g.reset();  // hands over to nobody: the ticket is not waiting
  t.reset();
}

// A ticket from b and an empty ticket each make a.lock() panic. The panic reaches the completion
// handler, and restart lets io run again.
TEST(AsyncMutex, ForeignOrEmptyTicketIsAPanic) {
  asio::io_context io;
  AsyncMutex a, b;
  std::vector<std::string> errors;
  auto run = [&](AsyncMutex::Ticket t) {
    asio::co_spawn(io, a.lock(std::move(t)), [&](std::exception_ptr e, AsyncMutex::Guard) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const rdz::Panic& p) {
        errors.push_back(p.message());
      }
    });
    io.run();
    io.restart();
  };
  run(b.reserve());
  run(AsyncMutex::Ticket{});
  EXPECT_EQ(errors, (std::vector<std::string>{"async mutex: ticket of another mutex",
                                              "async mutex: lock with an empty ticket"}));
  // The failed lock must not enqueue on b or lock a.
  EXPECT_EQ(b.queued_for_test(), 0u);
  EXPECT_TRUE(a.try_lock_for_test());
}

// Cancellation as the asyncio bridge sends it: from a foreign thread, posted
// to the waiter's strand, and dropped there once the waiter has finished.
TEST(AsyncMutex, CancellationPostedFromAnotherThreadAbortsTheWait) {
  // The cancel runs on a separate thread and posts to the strand. There done is checked, so a
  // cancel after completion emits nothing.
  Runtime rt(2, "t-mutex-handle");
  AsyncMutex m;
  auto holder = m.try_lock();
  auto strand = asio::make_strand(asio::any_io_executor(rt.executor()));
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::promise<Outcome> out;
  asio::co_spawn(strand, lock_then(m, m.reserve()),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Outcome o) {
                   done = true;
                   out.set_value(e ? Outcome::Failed : o);
                 }));
  auto cancel = [&] {
    std::promise<void> ran;
    asio::post(strand, [&] {
      if (!done) signal.emit(asio::cancellation_type::terminal);
      ran.set_value();
    });
    ran.get_future().wait();
  };
  wait_until([&] { return m.queued_for_test() == 1; });
  std::thread(cancel).join();
  EXPECT_EQ(out.get_future().get(), Outcome::Aborted);
  std::thread(cancel).join();  // after completion: nothing happens
  holder.reset();
  EXPECT_TRUE(m.try_lock_for_test());
}
