#pragma once
// CallExecutor: the executor a caller's task runs on, carrying the caller's
// record of a cancel requested.
//
// The cancellation signal reaches a task through its strand, so it may come
// long after the caller saw its awaitable cancelled. The record is set by the
// caller's thread at once (an atomic store: no lock, never waits), and the
// places that grant a turn read it where the task's handlers are: an
// AsyncMutex grant and run_whole before it begins find it through the
// handler's associated executor (cancel_record_of), so no API has to pass it.
//
// Everything else (execute, queries, require, prefer) is the wrapped
// executor's: a task on a CallExecutor runs exactly as on that executor.
// Work that must run whole whatever the caller does goes on plain_executor().
#include <asio.hpp>

#include <atomic>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace rdz::runtime {

using CancelRecord = std::shared_ptr<const std::atomic<bool>>;

class CallExecutor {
 public:
  CallExecutor(asio::any_io_executor inner, CancelRecord record) noexcept
      : inner_(std::move(inner)), record_(std::move(record)) {}

  const asio::any_io_executor& inner() const noexcept { return inner_; }
  const CancelRecord& record() const noexcept { return record_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class P>
    requires asio::can_query<const asio::any_io_executor&, const P&>::value
  decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }

  template <class P>
    requires asio::can_require<const asio::any_io_executor&, const P&>::value
  CallExecutor require(const P& p) const {
    return CallExecutor(asio::require(inner_, p), record_);
  }

  template <class P>
    requires asio::can_prefer<const asio::any_io_executor&, const P&>::value
  CallExecutor prefer(const P& p) const {
    return CallExecutor(asio::prefer(inner_, p), record_);
  }

  friend bool operator==(const CallExecutor& a, const CallExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.record_ == b.record_;
  }
  friend bool operator!=(const CallExecutor& a, const CallExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  CancelRecord record_;
};

// The CallExecutor behind `ex`, or null when `ex` runs no caller's task.
// Asio's target() does not check the type: this does.
template <class Executor>
const CallExecutor* call_executor_of(const Executor& ex) noexcept {
  if constexpr (std::is_same_v<Executor, CallExecutor>) {
    return &ex;
  } else if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    if (!ex || ex.target_type() != typeid(CallExecutor)) return nullptr;
    return ex.template target<CallExecutor>();
  } else {
    return nullptr;
  }
}

// The caller's record behind `ex`, or null when `ex` runs no caller's task.
template <class Executor>
CancelRecord cancel_record_of(const Executor& ex) {
  const CallExecutor* call = call_executor_of(ex);
  return call != nullptr ? call->record() : nullptr;
}

inline bool cancel_requested(const CancelRecord& record) noexcept {
  return record && record->load(std::memory_order_acquire);
}

// `ex` without the caller's record: for work the caller's cancel must not reach.
template <class Executor>
asio::any_io_executor plain_executor(const Executor& ex) {
  if (const CallExecutor* call = call_executor_of(ex)) return call->inner();
  return ex;
}

}  // namespace rdz::runtime
