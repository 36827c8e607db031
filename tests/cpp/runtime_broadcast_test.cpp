#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;
using rdz::Receiver;
using rdz::RecvResult;
using rdz::runtime::Runtime;

namespace {

// What a receiver saw until the channel closed.
struct Log {
  std::vector<int> items;
  std::uint64_t lagged = 0;
  int lag_reports = 0;
  bool closed = false;
  bool aborted = false;
};

asio::awaitable<Log> drain(Receiver<int> rx) {
  Log log;
  try {
    for (;;) {
      auto r = co_await rx.recv();
      if (r.closed) break;
      if (r.lagged) {
        log.lagged += r.lagged;
        ++log.lag_reports;
      } else {
        log.items.push_back(*r.item);
      }
    }
    log.closed = true;
  } catch (const asio::system_error& e) {
    log.aborted = e.code() == asio::error::operation_aborted;
  }
  co_return log;
}

template <class Ex>
std::future<Log> spawn_drain(Ex ex, Receiver<int> rx, asio::cancellation_slot slot = {}) {
  auto p = std::make_shared<std::promise<Log>>();
  auto f = p->get_future();
  asio::co_spawn(ex, drain(std::move(rx)),
                 asio::bind_cancellation_slot(slot, [p](std::exception_ptr e, Log log) {
                   if (e) ADD_FAILURE() << "receiver task threw";
                   p->set_value(std::move(log));
                 }));
  return f;
}

std::vector<int> take_all(Receiver<int>& rx, std::uint64_t* lagged = nullptr) {
  std::vector<int> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.empty() || r.closed) return out;
    if (r.lagged) {
      if (lagged) *lagged += r.lagged;
      continue;
    }
    out.push_back(*r.item);
  }
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

}  // namespace

struct LagCase {
  std::size_t capacity;
  int sent;
};

class BroadcastLag : public ::testing::TestWithParam<LagCase> {};

// One lag report with the count missed, then the oldest kept items in order.
TEST_P(BroadcastLag, ReportsMissedCountThenResumesAtOldest) {
  auto [capacity, sent] = GetParam();
  auto [tx, rx] = rdz::broadcast<int>(capacity);
  for (int i = 0; i < sent; ++i) ASSERT_EQ(tx.send(i), 1u);

  int kept = std::min<int>(sent, static_cast<int>(capacity));
  auto first = rx.try_recv();
  if (sent > static_cast<int>(capacity)) {
    EXPECT_EQ(first.lagged, static_cast<std::uint64_t>(sent - kept));
    EXPECT_FALSE(first.item);
    first = rx.try_recv();
  }
  std::vector<int> got;
  if (first.item) got.push_back(*first.item);
  auto rest = take_all(rx);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, range(sent - kept, sent));
  EXPECT_TRUE(rx.try_recv().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BroadcastLag,
                         ::testing::Values(LagCase{1, 1}, LagCase{1, 5}, LagCase{4, 3},
                                           LagCase{4, 4}, LagCase{4, 5}, LagCase{4, 1000},
                                           LagCase{16384, 16385}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Broadcast, ReceiversSeeWhatWasSentAfterThemAndLagIndependently) {
  auto [tx, rx] = rdz::broadcast<int>(3);
  EXPECT_EQ(tx.send(0), 1u);
  auto late = tx.subscribe();  // starts after item 0
  auto copy = rx;              // keeps rx's place (before item 0)
  EXPECT_EQ(tx.receiver_count(), 3u);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(tx.send(i), 3u);

  std::uint64_t lag_rx = 0, lag_late = 0;
  EXPECT_EQ(take_all(rx, &lag_rx), range(1, 4));
  EXPECT_EQ(lag_rx, 1u);
  EXPECT_EQ(take_all(late, &lag_late), range(1, 4));
  EXPECT_EQ(lag_late, 0u);
  EXPECT_EQ(take_all(copy), range(1, 4));

  // No receiver left: the item is dropped and nobody subscribed later sees it.
  rx.reset();
  late.reset();
  copy.reset();
  EXPECT_EQ(tx.send(99), 0u);
  auto after = tx.subscribe();
  EXPECT_TRUE(after.try_recv().empty());
  tx.send(100);
  EXPECT_EQ(take_all(after), std::vector<int>{100});
}

TEST(Broadcast, LastSenderClosesAndWakesWaitingReceivers) {
  Runtime rt(2, "t-bcast-close");
  auto [tx, rx] = rdz::broadcast<int>(8);
  auto tx2 = tx;
  auto waiting_a = spawn_drain(rt.executor(), rx);
  auto waiting_b = spawn_drain(rt.executor(), rx.subscribe());

  tx.send(1);
  tx.reset();
  // Another sender remains: still open.
  EXPECT_EQ(waiting_a.wait_for(50ms), std::future_status::timeout);
  tx2.send(2);
  tx2.reset();

  for (auto* f : {&waiting_a, &waiting_b}) {
    ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
    auto log = f->get();
    EXPECT_TRUE(log.closed);
    EXPECT_EQ(log.items, (std::vector<int>{1, 2}));  // held items first, then closed
  }
  EXPECT_EQ(take_all(rx), (std::vector<int>{1, 2}));
  EXPECT_TRUE(rx.try_recv().closed);
}

TEST(Broadcast, CancelledRecvConsumesNothing) {
  Runtime rt(2, "t-bcast-cancel");
  auto strand = asio::make_strand(rt.executor());
  auto [tx, rx] = rdz::broadcast<int>(4);
  asio::cancellation_signal sig;
  auto waiting = spawn_drain(strand, rx, sig.slot());
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().aborted);

  tx.send(7);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.item);
  EXPECT_EQ(*r.item, 7);
}

// Senders on plain threads, receivers on the pool: every item is either
// received in order or counted as lagged.
TEST(Broadcast, ConcurrentSendersAndReceiversAccountForEveryItem) {
  constexpr int kSenders = 2, kPerSender = 20000, kReceivers = 3;
  Runtime rt(3, "t-bcast-stress");
  auto [tx, rx] = rdz::broadcast<int>(64);
  std::vector<std::future<Log>> logs;
  for (int i = 0; i < kReceivers; ++i) logs.push_back(spawn_drain(rt.executor(), rx.subscribe()));
  rx.reset();

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, sender = tx] {
      auto mine = sender;
      for (int i = 0; i < kPerSender; ++i) mine.send(s * kPerSender + i);
    });
  }
  tx.reset();
  for (auto& t : senders) t.join();

  for (auto& f : logs) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto log = f.get();
    EXPECT_TRUE(log.closed);
    EXPECT_EQ(log.items.size() + log.lagged, std::size_t{kSenders * kPerSender});
    std::vector<int> last(kSenders, -1);
    for (int v : log.items) {
      int s = v / kPerSender;
      EXPECT_GT(v, last[s]);
      last[s] = v;
    }
  }
}

// A reader whose next item is always there (it sends it itself, as a peer that
// never stops sending keeps the ring full) never suspends in recv(); yet its
// runtime's stop reaches it, and the worker is joined, not left running.
TEST(Broadcast, ReaderThatNeverWaitsStillSeesItsRuntimeStop) {
  static Runtime* rt = new Runtime(1, "t-flood");  // never destroyed: a failure leaves its worker
  auto [tx, rx] = rdz::broadcast<int>(4);
  std::promise<void> reading;
  std::atomic<long> taken{0};
  asio::co_spawn(
      rt->executor(),
      [](rdz::Sender<int> tx, Receiver<int> rx, std::promise<void>& reading,
         std::atomic<long>& taken) -> asio::awaitable<void> {
        reading.set_value();
        for (;;) {
          tx.send(std::make_shared<const int>(1));
          co_await rx.recv();
          ++taken;
        }
      }(tx, std::move(rx), reading, taken),
      asio::detached);
  reading.get_future().wait();
  while (taken.load() < 1000) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  rt->stop_and_join(t0 + 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not the deadline
  const long after = taken.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(taken.load(), after);  // the worker left: nothing runs any more
}

TEST(Broadcast, ZeroCapacityIsAPanic) { EXPECT_THROW(rdz::broadcast<int>(0), rdz::Panic); }

namespace {

// An item that counts its live instances: shows when the ring lets go.
struct Counted {
  static inline std::atomic<int> live{0};
  int value;
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& o) : value(o.value) { ++live; }
  ~Counted() { --live; }
};

// Takes what try_recv gives now; the items themselves are not kept.
struct Took {
  std::vector<int> items;
  std::uint64_t lagged = 0;
  bool closed = false;
};
Took take(rdz::Receiver<Counted>& rx, std::size_t at_most = SIZE_MAX) {
  Took t;
  while (t.items.size() < at_most) {
    auto r = rx.try_recv();
    if (r.empty()) break;
    if (r.closed) {
      t.closed = true;
      break;
    }
    if (r.lagged) {
      t.lagged += r.lagged;
      continue;
    }
    t.items.push_back(r.item->value);
  }
  return t;
}

class BroadcastRelease : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Counted::live, 0); }
  void TearDown() override { EXPECT_EQ(Counted::live, 0); }
};

}  // namespace

TEST_F(BroadcastRelease, ItemLeavesOnceEveryReceiverTookItOrWent) {
  auto [tx, a] = rdz::broadcast<Counted>(16);
  auto b = tx.subscribe();
  for (int i = 0; i < 3; ++i) tx.send(Counted(i));
  EXPECT_EQ(Counted::live, 3);
  EXPECT_EQ(take(a).items, range(0, 3));
  EXPECT_EQ(Counted::live, 3) << "b still owes all three";
  EXPECT_EQ(take(b, 1).items, std::vector<int>{0});
  EXPECT_EQ(Counted::live, 2);
  EXPECT_EQ(tx.held_for_test(), 2u);
  b.reset();  // a receiver that goes gives up what it owed
  EXPECT_EQ(Counted::live, 0);

  // A receiver that came later owes nothing sent before it.
  tx.send(Counted(3));
  auto late = a.subscribe();
  EXPECT_EQ(take(a).items, std::vector<int>{3});
  EXPECT_EQ(Counted::live, 0);
  EXPECT_TRUE(take(late).items.empty());
}

TEST_F(BroadcastRelease, CopyOwesWhatItsOriginalOwed) {
  auto [tx, a] = rdz::broadcast<Counted>(16);
  tx.send(Counted(0));
  EXPECT_EQ(take(a).items, std::vector<int>{0});
  tx.send(Counted(1));
  tx.send(Counted(2));
  auto copy = a;  // owes 1 and 2, as a does
  EXPECT_EQ(take(a).items, range(1, 3));
  EXPECT_EQ(Counted::live, 2);
  EXPECT_EQ(take(copy, 1).items, std::vector<int>{1});
  EXPECT_EQ(Counted::live, 1);
  copy = a;  // the assigned copy owes nothing: a took everything
  EXPECT_EQ(Counted::live, 0);
}

TEST_F(BroadcastRelease, LaggingReceiverStillGetsItsReportAndKeepsOnlyTheRing) {
  auto [tx, slow] = rdz::broadcast<Counted>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(Counted(i));
    EXPECT_EQ(take(fast).items, std::vector<int>{i});
    EXPECT_LE(Counted::live, 4) << "the capacity bounds what a slow receiver holds";
  }
  const auto t = take(slow);
  EXPECT_EQ(t.lagged, 6u);
  EXPECT_EQ(t.items, range(6, 10));
  EXPECT_EQ(Counted::live, 0);

  // A receiver that never reads keeps the last `capacity` items.
  for (int i = 0; i < 10; ++i) tx.send(Counted(i));
  take(fast);
  EXPECT_EQ(Counted::live, 4);
  slow.reset();
  EXPECT_EQ(Counted::live, 0);
}

TEST_F(BroadcastRelease, EndMarkEndsTheReceiverWhereTheChannelStood) {
  auto [tx, other] = rdz::broadcast<Counted>(16);
  auto ended = tx.subscribe();
  auto mark = ended.end_mark();
  tx.send(Counted(0));
  tx.send(Counted(1));
  mark.set();
  EXPECT_EQ(tx.receiver_count(), 1u) << "an ended receiver owes nothing sent later";
  tx.send(Counted(2));
  mark.set();  // a second set keeps the first end
  auto copy = ended;  // a copy ends at the same mark
  const auto t = take(ended);
  EXPECT_EQ(t.items, range(0, 2));
  EXPECT_TRUE(t.closed);
  EXPECT_EQ(take(other).items, range(0, 3));
  EXPECT_EQ(Counted::live, 2) << "only the copy still owes 0 and 1";
  const auto c = take(copy);
  EXPECT_EQ(c.items, range(0, 2));
  EXPECT_TRUE(c.closed);
  EXPECT_EQ(Counted::live, 0);
  EXPECT_TRUE(take(other).items.empty());
  EXPECT_FALSE(other.try_recv().closed) << "the channel goes on";
}

TEST(Broadcast, EndMarkWakesAWaitingReceiver) {
  Runtime rt(2, "t-bcast-end");
  auto [tx, rx] = rdz::broadcast<int>(8);
  auto mark = rx.end_mark();
  tx.send(1);
  auto waiting = spawn_drain(rt.executor(), std::move(rx));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  std::thread([mark] { mark.set(); }).join();
  tx.send(2);
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto log = waiting.get();
  EXPECT_TRUE(log.closed);
  EXPECT_EQ(log.items, std::vector<int>{1});
}

// Receivers ended, dropped and copied on several threads while items flow:
// every item sent is released by the end, and the owed counts never go wrong.
TEST(Broadcast, ConcurrentEndsAndCopiesReleaseEverything) {
  Runtime rt(3, "t-bcast-release");
  ASSERT_EQ(Counted::live, 0);
  {
    auto [tx, rx] = rdz::broadcast<Counted>(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([t, base = rx.subscribe()]() mutable {
        for (int round = 0; round < 3000; ++round) {
          auto r = base.subscribe();
          auto mark = r.end_mark();
          for (int k = 0; k < 5; ++k) r.try_recv();
          auto copy = r;
          if ((round + t) % 2) mark.set();
          for (int k = 0; k < 5; ++k) copy.try_recv();
          base.try_recv();
        }
      });
    }
    rx.reset();
    for (int i = 0; i < 20000; ++i) tx.send(Counted(i));
    for (auto& th : threads) th.join();
    // Every receiver is gone while the channel lives on: nothing is owed.
    EXPECT_EQ(tx.held_for_test(), 0u);
    EXPECT_EQ(Counted::live, 0);
  }
}
