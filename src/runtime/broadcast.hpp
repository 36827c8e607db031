#pragma once
// Broadcast channel: a fixed ring of shared items that every receiver reads
// at its own pace.
//
// - send() never blocks. With no receiver the item is dropped (send returns 0).
//   When the ring is full the oldest item is overwritten.
// - An item is owed by every receiver that existed when it was sent. It
//   leaves the ring (the channel drops its reference) once each of them has
//   taken it, lagged past it or gone; a copy of a receiver owes what the
//   original owed. A receiver that never reads keeps items until overwritten.
// - A receiver that fell behind by more than the capacity gets one result
//   with `lagged` = number of items it missed, then resumes at the oldest
//   item still held.
// - The channel closes when its last Sender goes; receivers first drain what
//   is still held, then get `closed`. Waiting receivers are woken.
// - A receiver can be ended before that through its EndMark: it then takes
//   what was sent up to the mark and sees `closed`, while the channel goes on.
// - A receiver sees items sent after it came to be. Copying a receiver keeps
//   its position; subscribe() starts a new one at the newest end.
// - One Receiver object serves one reader at a time; different receivers and
//   senders may be used from any threads.
// - recv() that finds an item ready does not suspend, within the receiver's
//   cooperative budget (coop_budget.hpp): once a run of items taken without
//   waiting is over budget, or the worker's runtime is stopping, it gives its
//   worker back first, so a reader whose sender is never behind leaves room
//   for the pool's other work, and sees the stop. How it yields follows where
//   it stands: keeping up, more than half a ring behind, or lagging since it
//   last waited (coop_budget.hpp's Standing).
#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"
#include "runtime/coop_budget.hpp"
#include "base/error.hpp"
#include "base/process_mutex.hpp"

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
class EndMark;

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
  friend class EndMark<T>;
  using Done = detail::Completion<std::error_code>;

  struct Slot {
    std::shared_ptr<const T> item;
    std::size_t owed = 0;  // receivers that have still to take (or skip) it
  };
  // The early end that a receiver and its copies share; read and written
  // under the channel's lock only.
  struct End {
    bool set = false;
    std::uint64_t at = 0;       // the receivers' end position once set
    std::size_t receivers = 0;  // live receivers that share it
  };
  struct Waiter {
    std::uint64_t id;
    std::shared_ptr<const End> end;  // null for a receiver without an end mark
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
  // Where a receiver's items end: its early end, else the newest item.
  std::uint64_t end_locked(const End* end) const noexcept {
    return end != nullptr && end->set ? end->at : tail_;
  }
  // A receiver has taken, skipped or given up the held items in [from, to).
  void settle_locked(std::uint64_t from, std::uint64_t to) noexcept {
    for (std::uint64_t p = std::max(from, oldest_locked()); p < to; ++p) {
      Slot& s = ring_[p % ring_.size()];
      if (--s.owed == 0) s.item.reset();
    }
  }
  // A new receiver at `next` owes the held items in [next, to).
  void owe_locked(std::uint64_t next, std::uint64_t to) noexcept {
    for (std::uint64_t p = std::max(next, oldest_locked()); p < to; ++p) ++ring_[p % ring_.size()].owed;
  }

  std::size_t send(std::shared_ptr<const T> item) {
    std::vector<Waiter> woken;
    std::size_t receivers;
    {
      std::lock_guard lk(m_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      // A full ring overwrites its oldest item; whoever still owed it lags.
      Slot& s = ring_[tail_ % ring_.size()];
      s.item = std::move(item);
      s.owed = receivers;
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

  // `at`: the position of the receiver being copied, or null for a new one
  // at the newest end.
  std::uint64_t add_receiver(const std::uint64_t* at, End* end) {
    std::lock_guard lk(m_);
    if (end != nullptr) ++end->receivers;
    if (end == nullptr || !end->set) ++receivers_;
    if (at == nullptr) return tail_;
    owe_locked(*at, end_locked(end));
    return *at;
  }
  void drop_receiver(std::uint64_t next, End* end) noexcept {
    std::lock_guard lk(m_);
    settle_locked(next, end_locked(end));
    if (end != nullptr) --end->receivers;
    if (end == nullptr || !end->set) --receivers_;
  }

  void set_end(End& end) noexcept {
    std::vector<Waiter> woken;
    {
      std::lock_guard lk(m_);
      if (end.set) return;
      end.set = true;
      end.at = tail_;
      // Its receivers owe nothing sent from now on.
      receivers_ -= end.receivers;
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->end.get() == &end) {
          woken.push_back(std::move(*it));
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : woken) w.done.post(std::error_code{});
  }

  // `waiting`: set to what the receiver has still to take after this.
  RecvResult<T> try_recv(std::uint64_t& next, const End* end, std::uint64_t& waiting) {
    std::lock_guard lk(m_);
    RecvResult<T> r;
    const std::uint64_t last = end_locked(end);
    const std::uint64_t oldest = std::min(oldest_locked(), last);
    if (next < oldest) {
      r.lagged = oldest - next;
      next = oldest;
    } else if (next < last) {
      Slot& s = ring_[next % ring_.size()];
      r.item = s.item;
      if (--s.owed == 0) s.item.reset();
      ++next;
    } else if (closed_ || (end != nullptr && end->set)) {
      r.closed = true;
    }
    waiting = last > next ? last - next : 0;
    return r;
  }

  // Completes once something is there for a receiver at `next`.
  void wait(std::uint64_t next, std::shared_ptr<const End> end, std::uint64_t id, Done done) {
    {
      std::lock_guard lk(m_);
      if (next >= tail_ && !closed_ && !(end != nullptr && end->set)) {
        waiters_.push_back(Waiter{id, std::move(end), std::move(done)});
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
  std::uint64_t tail() const {
    std::lock_guard lk(m_);
    return tail_;
  }
  std::size_t held_count() const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& s : ring_) n += s.item != nullptr;
    return n;
  }

  mutable base::ProcessMutex m_{base::LockRank::Channel};  // a fork takes it too
  std::vector<Slot> ring_;
  std::uint64_t tail_ = 0;  // position of the next item sent
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;  // receivers that will owe the next item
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

  Receiver<T> subscribe() const { return Receiver<T>(chan_, nullptr, nullptr); }
  // The position the next item sent will take (items are numbered from 0).
  std::uint64_t next_position() const { return chan_ ? chan_->tail() : 0; }
  // Receivers that still owe the next item sent (ended ones excluded).
  std::size_t receiver_count() const { return chan_ ? chan_->receiver_count() : 0; }
  // Items the ring still holds for some receiver (for tests).
  std::size_t held_for_test() const { return chan_ ? chan_->held_count() : 0; }
  // Drops this sender now (the channel closes if it was the last).
  void reset() noexcept {
    if (auto c = std::move(chan_)) c->drop_sender();
  }
  explicit operator bool() const noexcept { return chan_ != nullptr; }

 private:
  std::shared_ptr<BroadcastChannel<T>> chan_;
};

// Ends a receiver early, from any thread: see Receiver::end_mark().
template <class T>
class EndMark {
 public:
  EndMark() = default;

  // Fixes the end at the newest item sent so far. The receiver and its copies
  // take what is held up to there, then see `closed`; from now on they owe
  // nothing that is sent, and a wait of theirs is woken. Later calls change
  // nothing.
  void set() const noexcept {
    if (auto c = chan_.lock()) c->set_end(*end_);
  }

 private:
  friend class Receiver<T>;
  using End = typename BroadcastChannel<T>::End;
  EndMark(std::weak_ptr<BroadcastChannel<T>> chan, std::shared_ptr<End> end)
      : chan_(std::move(chan)), end_(std::move(end)) {}
  std::weak_ptr<BroadcastChannel<T>> chan_;
  std::shared_ptr<End> end_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : Receiver(o.chan_, &o.next_, o.end_) {}
  Receiver(Receiver&& o) noexcept
      : chan_(std::move(o.chan_)), next_(o.next_), end_(std::move(o.end_)) {}
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      chan_ = std::move(o.chan_);
      next_ = o.next_;
      end_ = std::move(o.end_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // A new receiver of the same channel that sees only items sent from now on
  // (and has no end mark).
  Receiver subscribe() const { return Receiver(chan_, nullptr, nullptr); }

  // The mark that ends this receiver (and the copies made of it from now on)
  // before the channel closes. Every call gives a mark of the same end.
  EndMark<T> end_mark() {
    if (!chan_) return {};
    if (!end_) {
      auto end = std::make_shared<End>();
      {
        std::lock_guard lk(chan_->m_);
        end->receivers = 1;
      }
      end_ = std::move(end);
    }
    return EndMark<T>(chan_, end_);
  }

  // The position of the next item this receiver will take: every item before
  // it has been taken or lagged past.
  std::uint64_t position() const noexcept { return next_; }

  RecvResult<T> try_recv() {
    if (!chan_) return RecvResult<T>{nullptr, 0, true};
    return chan_->try_recv(next_, end_.get(), waiting_);
  }

  // Waits for the next item, a lag report or the close. Cancellable: throws
  // asio::system_error (operation_aborted); nothing is consumed then.
  asio::awaitable<RecvResult<T>> recv() {
    // Before taking anything, so that a cancelled yield consumes nothing.
    if (const int passes = budget_.spent(standing())) co_await runtime::yield_worker(passes);
    for (;;) {
      auto r = try_recv();
      if (r.lagged) lagged_ = true;
      if (!r.empty()) co_return r;
      co_await async_wait(asio::use_awaitable);
      budget_.renew();
      lagged_ = false;
    }
  }

  // Completes (void(std::error_code)) once try_recv() has something to give.
  template <class Token>
  auto async_wait(Token&& token) {
    if (!chan_) throw Panic("wait on a released broadcast receiver");
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<BroadcastChannel<T>> chan, std::uint64_t next,
           std::shared_ptr<End> end) {
          std::uint64_t id = chan->new_wait_id();
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected())
            slot.template emplace<typename BroadcastChannel<T>::Cancel>(
                typename BroadcastChannel<T>::Cancel{chan, id});
          chan->wait(next, std::move(end), id, typename BroadcastChannel<T>::Done(std::move(handler)));
        },
        token, chan_, next_, end_);
  }

  // Gives up what this receiver still owes; the receiver is released.
  void reset() noexcept {
    if (auto c = std::move(chan_)) c->drop_receiver(next_, end_.get());
    end_.reset();
  }
  explicit operator bool() const noexcept { return chan_ != nullptr; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> broadcast(std::size_t capacity);
  using End = typename BroadcastChannel<T>::End;

  // `at`: the position of the receiver being copied (sharing its `end`), or
  // null for a new receiver at the newest end.
  Receiver(std::shared_ptr<BroadcastChannel<T>> chan, const std::uint64_t* at, std::shared_ptr<End> end)
      : chan_(std::move(chan)), end_(std::move(end)) {
    if (chan_) next_ = chan_->add_receiver(at, end_.get());
  }

  runtime::Standing standing() const noexcept {
    if (lagged_) return runtime::Standing::Lagging;
    if (chan_ && waiting_ > chan_->capacity() / 2) return runtime::Standing::FarBehind;
    return runtime::Standing::KeepingUp;
  }

  std::shared_ptr<BroadcastChannel<T>> chan_;
  std::uint64_t next_ = 0;
  std::shared_ptr<End> end_;  // set once end_mark() was asked for
  runtime::CoopBudget budget_;  // of recv(); a copy or a move starts its own
  std::uint64_t waiting_ = 0;   // left to take after the last try_recv()
  bool lagged_ = false;         // recv() lost items since it last waited
};

template <class T>
std::pair<Sender<T>, Receiver<T>> broadcast(std::size_t capacity) {
  auto chan = std::make_shared<BroadcastChannel<T>>(capacity);
  Receiver<T> rx(chan, nullptr, nullptr);
  return {Sender<T>(std::move(chan)), std::move(rx)};
}

}  // namespace rdz
