#pragma once
// One AsyncMutex per key (a peripheral, a device): calls on one key take
// turns in the order they took their places; calls on other keys never wait
// for them. Each key keeps the contract of async_mutex.hpp: a place is taken
// at call time, from any thread, without blocking; it is given up when its
// wait is cancelled or it is dropped unused.
//
// A key's mutex is made when the key first takes a place and lives as long as
// a place or a turn of it does; the table drops its entry after that (at the
// next reserve()), so it holds only the keys in use, not every key ever seen.
#include <asio.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/async_mutex.hpp"
#include "runtime/forked.hpp"

namespace rdz {

template <class Key>
class KeyedAsyncMutex {
 public:
  // A place in one key's queue. Holds that key's mutex.
  class Place {
   public:
    Place() = default;
    bool valid() const noexcept { return ticket_.valid(); }

   private:
    friend class KeyedAsyncMutex;
    std::shared_ptr<AsyncMutex> mutex_;
    AsyncMutex::Ticket ticket_;
  };

  // A key's turn, until unlock() or destruction. Holds that key's mutex.
  class Turn {
   public:
    Turn() = default;
    void unlock() noexcept {
      guard_.unlock();
      mutex_.reset();
    }
    bool owns_lock() const noexcept { return guard_.owns_lock(); }

   private:
    friend class KeyedAsyncMutex;
    std::shared_ptr<AsyncMutex> mutex_;  // before the guard: it goes after it
    AsyncMutex::Guard guard_;
  };

  // Any thread, never waits for a turn. Throws Error in a process forked
  // after the runtime started, before it takes the table's lock.
  Place reserve(const Key& key) {
    runtime::refuse_in_forked_child();
    Place place;
    std::lock_guard lk(m_);
    std::erase_if(mutexes_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = mutexes_[key];
    place.mutex_ = slot.lock();
    if (!place.mutex_) {
      place.mutex_ = std::make_shared<AsyncMutex>();
      slot = place.mutex_;
    }
    place.ticket_ = place.mutex_->reserve();
    return place;
  }

  // Waits for the place's turn. Cancellable: throws asio::system_error
  // (operation_aborted) and gives the place up.
  static asio::awaitable<Turn> lock(Place place) {
    Turn turn;
    turn.mutex_ = std::move(place.mutex_);
    auto waiting = turn.mutex_->lock(std::move(place.ticket_));
    turn.guard_ = co_await std::move(waiting);
    co_return turn;
  }

  // Test helper: the keys the table holds (ones let go since the last
  // reserve() included).
  std::size_t keys_for_test() const {
    std::lock_guard lk(m_);
    return mutexes_.size();
  }

 private:
  mutable std::mutex m_;
  std::map<Key, std::weak_ptr<AsyncMutex>> mutexes_;
};

}  // namespace rdz
