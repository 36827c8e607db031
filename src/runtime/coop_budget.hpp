#pragma once
// A cooperative budget for loops that take items that are already there (a
// dispatch whose channel is never empty, a receive task whose peer is never
// behind). Such a loop never suspends on its own, so it would keep its worker
// for as long as its input lasts and every other task of the pool would wait.
//
// The loop asks spent() before each item it takes without waiting; once the
// run since its last suspension has taken kItems items or lasted kSlice, the
// loop gives its worker back (yield_worker()) and goes on after the work queued
// meanwhile. Time counts as well as items: one item may wait for the
// interpreter lock for a whole switch interval. Nothing is lost by it: the
// loop takes the same items, in the same order, a little later.
#include <asio.hpp>

#include <chrono>
#include <cstdint>

#include "runtime/stopping.hpp"

namespace rdz::runtime {

class CoopBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kItems = 128;
  static constexpr std::chrono::microseconds kSlice{1000};

  CoopBudget() noexcept : since_(Clock::now()) {}

  // True when the loop must give its worker back before its next item: the
  // run is over budget, or the worker's runtime is stopping (the loop then
  // sees the stop). A new run starts after the yield.
  bool spent() noexcept {
    if (++used_ < kItems && Clock::now() - since_ < kSlice && !stopping_here()) return false;
    renew();
    return true;
  }
  // The loop suspended on its own: a new run starts now.
  void renew() noexcept {
    used_ = 0;
    since_ = Clock::now();
  }

 private:
  std::uint32_t used_ = 0;
  Clock::time_point since_;
};

// Resumes the calling coroutine on its own executor behind the work already
// queued there, and behind the next step that work queues in turn: a request
// moves by one handler at a time (its write, its reply, its completion), and
// one step per busy run would leave it waiting a whole run between steps. A
// cancellation of the caller ends it with operation_aborted, so yield before
// taking the next item. On a stopped runtime it never resumes (the runtime
// runs no more handlers).
inline constexpr int kYieldPasses = 2;
inline asio::awaitable<void> yield_worker() {
  auto ex = co_await asio::this_coro::executor;
  for (int pass = 0; pass < kYieldPasses; ++pass) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace rdz::runtime
