#pragma once
// run_whole: an operation that, once begun, runs to its end whatever happens
// to its caller. Writes use it so that a cancelled request never leaves half a
// frame on a line or socket for the next one to follow.
//
// - Before it begins: if the calling coroutine has been cancelled already,
//   or its caller's record of a cancel is set (runtime/call_executor.hpp: the
//   caller saw the cancel, its signal may still be on its way), run_whole
//   throws asio::system_error(operation_aborted) and `op` never runs.
//   Cancelled while still waiting for its turn (an AsyncMutex place), a write
//   therefore writes nothing.
// - Once begun: `op` runs as its own coroutine on the caller's executor (or
//   the one given), out of reach of the caller's cancellation slot and of its
//   record of a cancel (turns `op` waits for are granted to it). A cancellation that comes
//   meanwhile is recorded; `op` finishes and run_whole then throws
//   operation_aborted, so the caller still ends as cancelled. What `op`
//   throws (a failed write) passes through unchanged.
// - The caller stays suspended until `op` has ended: the locks it holds (its
//   turn on the line) are held for the whole of `op`, and whatever `op` refers
//   to in the caller's frame stays alive.
// - Cancellation types: those the caller's coroutine records (by default
//   terminal, as the asyncio bridge emits).
#include <asio.hpp>

#include <type_traits>
#include <utility>

#include "runtime/call_executor.hpp"

namespace rdz::runtime {

namespace detail {
inline asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}

inline asio::awaitable<void> throw_if_cancel_requested() {
  // A local, not a temporary inside the call: GCC 12 ends such temporaries early.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (cancel_requested(cancel_record_of(ex)))
    throw asio::system_error(asio::error::operation_aborted);
  co_await throw_if_cancelled();
}
}  // namespace detail

template <class Executor, class T>
asio::awaitable<T> run_whole(Executor executor, asio::awaitable<T> op) {
  co_await detail::throw_if_cancel_requested();
  // An empty slot: the caller's cancellation reaches neither the spawned
  // coroutine nor this wait.
  auto detached = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(plain_executor(executor), std::move(op), detached);
    co_await detail::throw_if_cancelled();
  } else {
    T result = co_await asio::co_spawn(plain_executor(executor), std::move(op), detached);
    co_await detail::throw_if_cancelled();
    co_return result;
  }
}

template <class T>
asio::awaitable<T> run_whole(asio::awaitable<T> op) {
  co_return co_await run_whole(co_await asio::this_coro::executor, std::move(op));
}

}  // namespace rdz::runtime
