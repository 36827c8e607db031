// One AsyncMutex per key: turns per key in place order, keys apart, and a
// table that keeps only the keys still in use.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <vector>

#include "runtime/keyed_mutex.hpp"

namespace {

using Table = rdz::KeyedAsyncMutex<int>;

asio::awaitable<void> take_turn(Table::Place place, int tag, std::vector<int>& granted, Table::Turn& keep) {
  auto waiting = Table::lock(std::move(place));
  keep = co_await std::move(waiting);
  granted.push_back(tag);
}

// Runs what is ready until nothing is.
void drain(asio::io_context& ctx) {
  while (ctx.poll() != 0) ctx.restart();
  ctx.restart();
}

TEST(KeyedAsyncMutex, AKeysTurnsFollowItsPlacesAndOtherKeysNeverWait) {
  asio::io_context ctx;
  Table table;
  std::vector<int> granted;
  Table::Turn first, second, other;
  Table::Place a1 = table.reserve(1);
  Table::Place a2 = table.reserve(1);
  Table::Place b = table.reserve(2);
  // The second place of key 1 asks first; the first place still goes first.
  asio::co_spawn(ctx, take_turn(std::move(a2), 12, granted, second), asio::detached);
  asio::co_spawn(ctx, take_turn(std::move(a1), 11, granted, first), asio::detached);
  asio::co_spawn(ctx, take_turn(std::move(b), 2, granted, other), asio::detached);
  drain(ctx);
  EXPECT_EQ(granted, (std::vector<int>{11, 2}));
  first.unlock();
  drain(ctx);
  EXPECT_EQ(granted, (std::vector<int>{11, 2, 12}));
}

TEST(KeyedAsyncMutex, TheTableKeepsOnlyTheKeysStillHeld) {
  asio::io_context ctx;
  Table table;
  std::vector<int> granted;
  { Table::Place unused = table.reserve(1); }
  Table::Turn held;
  asio::co_spawn(ctx, take_turn(table.reserve(2), 2, granted, held), asio::detached);
  drain(ctx);
  EXPECT_EQ(table.keys_for_test(), 1u);  // key 1 went with its place

  // A turn keeps its key: a new place of it waits for that turn.
  Table::Turn next;
  asio::co_spawn(ctx, take_turn(table.reserve(2), 22, granted, next), asio::detached);
  drain(ctx);
  EXPECT_EQ(granted, (std::vector<int>{2}));
  held.unlock();
  drain(ctx);
  EXPECT_EQ(granted, (std::vector<int>{2, 22}));

  next.unlock();
  Table::Place last = table.reserve(3);
  EXPECT_EQ(table.keys_for_test(), 1u);  // key 2 went with its last turn
}

}  // namespace
