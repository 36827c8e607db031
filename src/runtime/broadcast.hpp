#pragma once
// Broadcast channel: a fixed ring of shared items that every receiver reads
// at its own pace.
//
// - send() never blocks. With no receiver the item is dropped (send returns 0).
//   When the ring is full the oldest item is overwritten.
// - A receiver that fell behind by more than the capacity gets one result
//   with `lagged` = number of items it missed, then resumes at the oldest
//   item still held.
// - The channel closes when its last Sender goes; receivers first drain what
//   is still held, then get `closed`. Waiting receivers are woken.
// - A receiver sees items sent after it came to be. Copying a receiver keeps
//   its position; subscribe() starts a new one at the newest end.
// - One Receiver object serves one reader at a time; different receivers and
//   senders may be used from any threads.
#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"
#include "base/error.hpp"

namespace rdz {

template <class T>
struct RecvResult {
  std::shared_ptr<const T> item;  // null when lagged, closed or (try_recv) empty
  std::uint64_t lagged = 0;
  bool closed = false;

  bool empty() const noexcept { return !item && lagged == 0 && !closed; }
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class BroadcastChannel {
 public:
  explicit BroadcastChannel(std::size_t capacity) : ring_(capacity) {
    if (capacity == 0) throw Panic("broadcast channel capacity must be positive");
  }
  std::size_t capacity() const noexcept { return ring_.size(); }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;
  using Done = detail::Completion<std::error_code>;
  struct Waiter {
    std::uint64_t id;
    Done done;
  };

  struct Cancel {
    std::weak_ptr<BroadcastChannel> chan;
    std::uint64_t id;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto c = chan.lock()) c->cancel_wait(id);
    }
  };

  std::uint64_t oldest_locked() const noexcept {
    return tail_ > ring_.size() ? tail_ - ring_.size() : 0;
  }

  std::size_t send(std::shared_ptr<const T> item) {
    std::vector<Waiter> woken;
    std::size_t receivers;
    {
      std::lock_guard lk(m_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      ring_[tail_ % ring_.size()] = std::move(item);
      ++tail_;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w.done.post(std::error_code{});
    return receivers;
  }

  void add_sender() {
    std::lock_guard lk(m_);
    ++senders_;
  }
  void drop_sender() noexcept {
    std::vector<Waiter> woken;
    {
      std::lock_guard lk(m_);
      if (--senders_ != 0) return;
      closed_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w.done.post(std::error_code{});
  }

  std::uint64_t add_receiver(const std::uint64_t* at) {
    std::lock_guard lk(m_);
    ++receivers_;
    return at ? *at : tail_;
  }
  void drop_receiver() noexcept {
    std::lock_guard lk(m_);
    --receivers_;
  }

  RecvResult<T> try_recv(std::uint64_t& next) {
    std::lock_guard lk(m_);
    RecvResult<T> r;
    std::uint64_t oldest = oldest_locked();
    if (next < oldest) {
      r.lagged = oldest - next;
      next = oldest;
    } else if (next < tail_) {
      r.item = ring_[next % ring_.size()];
      ++next;
    } else if (closed_) {
      r.closed = true;
    }
    return r;
  }

  // Completes once something is there for a receiver at `next`.
  void wait(std::uint64_t next, std::uint64_t id, Done done) {
    {
      std::lock_guard lk(m_);
      if (next >= tail_ && !closed_) {
        waiters_.push_back(Waiter{id, std::move(done)});
        return;
      }
    }
    done.post(std::error_code{});
  }

  void cancel_wait(std::uint64_t id) {
    Done aborted;
    {
      std::lock_guard lk(m_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          aborted = std::move(it->done);
          waiters_.erase(it);
          break;
        }
      }
    }
    aborted.post(asio::error::operation_aborted);
  }

  std::uint64_t new_wait_id() {
    std::lock_guard lk(m_);
    return ++wait_ids_;
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(m_);
    return receivers_;
  }

  mutable std::mutex m_;
  std::vector<std::shared_ptr<const T>> ring_;
  std::uint64_t tail_ = 0;  // position of the next item sent
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
  std::uint64_t wait_ids_ = 0;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<BroadcastChannel<T>> chan) : chan_(std::move(chan)) {
    if (chan_) chan_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.chan_) {}
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      chan_ = std::move(o.chan_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Number of receivers the item reached; 0 means it was dropped.
  std::size_t send(T item) { return send(std::make_shared<const T>(std::move(item))); }
  std::size_t send(std::shared_ptr<const T> item) {
    if (!chan_) throw Panic("send on a released broadcast sender");
    return chan_->send(std::move(item));
  }

  Receiver<T> subscribe() const { return Receiver<T>(chan_, nullptr); }
  std::size_t receiver_count() const { return chan_ ? chan_->receiver_count() : 0; }
  // Drops this sender now (the channel closes if it was the last).
  void reset() noexcept {
    if (auto c = std::move(chan_)) c->drop_sender();
  }
  explicit operator bool() const noexcept { return chan_ != nullptr; }

 private:
  std::shared_ptr<BroadcastChannel<T>> chan_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : Receiver(o.chan_, &o.next_) {}
  Receiver(Receiver&& o) noexcept : chan_(std::move(o.chan_)), next_(o.next_) {}
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      chan_ = std::move(o.chan_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // A new receiver of the same channel that sees only items sent from now on.
  Receiver subscribe() const { return Receiver(chan_, nullptr); }

  RecvResult<T> try_recv() {
    if (!chan_) return RecvResult<T>{nullptr, 0, true};
    return chan_->try_recv(next_);
  }

  // Waits for the next item, a lag report or the close. Cancellable: throws
  // asio::system_error (operation_aborted); nothing is consumed then.
  asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (!r.empty()) co_return r;
      co_await async_wait(asio::use_awaitable);
    }
  }

  // Completes (void(std::error_code)) once try_recv() has something to give.
  template <class Token>
  auto async_wait(Token&& token) {
    if (!chan_) throw Panic("wait on a released broadcast receiver");
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<BroadcastChannel<T>> chan, std::uint64_t next) {
          std::uint64_t id = chan->new_wait_id();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected())
            slot.template emplace<typename BroadcastChannel<T>::Cancel>(
                typename BroadcastChannel<T>::Cancel{chan, id});
          chan->wait(next, id, typename BroadcastChannel<T>::Done(std::move(handler)));
        },
        token, chan_, next_);
  }

  void reset() noexcept {
    if (auto c = std::move(chan_)) c->drop_receiver();
  }
  explicit operator bool() const noexcept { return chan_ != nullptr; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> broadcast(std::size_t capacity);

  Receiver(std::shared_ptr<BroadcastChannel<T>> chan, const std::uint64_t* at)
      : chan_(std::move(chan)) {
    if (chan_) next_ = chan_->add_receiver(at);
  }

  std::shared_ptr<BroadcastChannel<T>> chan_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> broadcast(std::size_t capacity) {
  auto chan = std::make_shared<BroadcastChannel<T>>(capacity);
  Receiver<T> rx(chan, nullptr);
  return {Sender<T>(std::move(chan)), std::move(rx)};
}

}  // namespace rdz
