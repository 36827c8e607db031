#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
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

TEST(Broadcast, ZeroCapacityIsAPanic) { EXPECT_THROW(rdz::broadcast<int>(0), rdz::Panic); }
