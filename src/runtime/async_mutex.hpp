#pragma once
// FIFO asynchronous mutex with reservable places.
//
// reserve() takes a place in the queue at once, from any thread, without
// blocking; lock(ticket) later waits for that place. Grants follow reserve()
// order, so a client that reserves at call time keeps its calls in call order
// even when the tasks reach lock() in another order. A place is given up when
// its ticket is destroyed unused or its waiter is cancelled; the next place
// then moves up.
//
// A granted waiter resumes on its own executor (the handler is posted, never
// run inside unlock()). Cancellation comes through the waiter's cancellation
// slot; as with any Asio operation, emit the signal from the waiter's own
// strand (the asyncio bridge posts it there).
//
// A cancel the caller has seen is never granted, however late its signal
// comes: a waiter whose executor is a CallExecutor (runtime/call_executor.hpp)
// is skipped at its grant when its caller's record of a cancel is set. It ends
// with operation_aborted at once and the next place moves up, as if the signal
// had come in time. The record is read where the grant is decided (under the
// state's lock), so a cancel recorded before that decision always holds.
//
// All state lives in a shared block that tickets and guards also hold, so the
// mutex object may go before them.
#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/call_executor.hpp"
#include "runtime/completion.hpp"

namespace rdz {

namespace detail {
struct MutexState;
}

class AsyncMutex {
 public:
  // Ownership of the lock. Releasing it (destructor or unlock()) hands the
  // lock to the next place in the queue.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept;
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    friend struct detail::MutexState;
    explicit Guard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::MutexState> state_;
  };

  // A reserved place in the queue. Destroying an unused ticket gives it up.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { reset(); }

    bool valid() const noexcept { return state_ != nullptr; }
    // Gives the place up now.
    void reset() noexcept;

   private:
    friend class AsyncMutex;
    Ticket(std::shared_ptr<detail::MutexState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<detail::MutexState> state_;
    std::uint64_t id_ = 0;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Any thread, never blocks; the order of reserve() is the order of grants.
  // Throws Error in a process forked after the runtime started.
  Ticket reserve();

  // Waits for the ticket's place. Cancellable: throws asio::system_error
  // (operation_aborted) and gives the place up.
  asio::awaitable<Guard> lock(Ticket ticket);
  asio::awaitable<Guard> lock();
  // Waits for `place` if it holds one, else for a place taken now.
  asio::awaitable<Guard> lock_in_turn(Ticket place) { return place.valid() ? lock(std::move(place)) : lock(); }

  // The same wait for any completion token; signature void(std::error_code, Guard).
  template <class Token>
  auto async_lock(Ticket ticket, Token&& token);

  // Succeeds only when the lock is free and nobody holds a place.
  std::optional<Guard> try_lock();

  // True once after this thread handed the lock on to a waiter (whose resumption
  // is then queued behind the running handler); reading clears it. Lets code
  // that finishes a task put work that can wait behind the next holder.
  static bool take_handed_over() noexcept;

  // Test helpers: try_lock() released at once; places still held (reserved or
  // waiting, given-up ones not yet skipped excluded); whether the lock is held.
  bool try_lock_for_test();
  std::size_t queued_for_test() const;
  bool locked_for_test() const;

 private:
  // Panics unless the ticket holds a place of this mutex.
  void check_ticket(const Ticket& ticket) const;

  std::shared_ptr<detail::MutexState> state_;
};

namespace detail {

struct MutexState : std::enable_shared_from_this<MutexState> {
  using Done = Completion<std::error_code, AsyncMutex::Guard>;
  enum class Place : std::uint8_t { Reserved, Waiting, Gone };
  struct Entry {
    Place place = Place::Reserved;
    bool cancel_requested = false;
    runtime::CancelRecord caller;  // set by wait()
    Done done;
  };

  std::uint64_t reserve();
  // Grants at once when the place is first, the lock free and the caller
  // has not cancelled.
  bool try_take(std::uint64_t id, const runtime::CancelRecord& caller);
  // Parks the waiter (or completes it at once); the place must be Reserved.
  void wait(std::uint64_t id, Done done, runtime::CancelRecord caller);
  void cancel(std::uint64_t id);
  void give_up(std::uint64_t id) noexcept;
  void release() noexcept;

  // Under the lock: skips given-up places and waiters whose caller cancelled
  // (their handlers go to `aborted`) and, when the lock is free, takes out the
  // first waiter, which then owns the lock.
  Done advance_locked(std::vector<Done>& aborted);
  // Outside the lock: completes what advance_locked() took out.
  void hand_on(std::vector<Done> aborted, Done granted);

  mutable std::mutex m;
  bool locked = false;
  std::uint64_t head_id = 1;  // id of queue.front(); 0 is never a valid id
  std::deque<Entry> queue;
};

// Installed in the waiter's cancellation slot. Holds the state weakly: the
// slot may keep it long after the wait ended and the mutex went.
struct MutexCancel {
  std::weak_ptr<MutexState> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto st = state.lock()) st->cancel(id);
  }
};

}  // namespace detail

template <class Token>
auto AsyncMutex::async_lock(Ticket ticket, Token&& token) {
  check_ticket(ticket);
  return asio::async_initiate<Token, void(std::error_code, Guard)>(
      [](auto handler, Ticket ticket) {
        auto st = ticket.state_;
        std::uint64_t id = std::exchange(ticket.id_, 0);
        ticket.state_.reset();
        // The slot must be set before the handler is handed over: once parked,
        // another thread may grant and resume it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.template emplace<detail::MutexCancel>(detail::MutexCancel{st, id});
        auto caller = runtime::cancel_record_of(asio::get_associated_executor(handler));
        st->wait(id, detail::MutexState::Done(std::move(handler)), std::move(caller));
      },
      token, std::move(ticket));
}

}  // namespace rdz
