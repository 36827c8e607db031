/*
 * Implements a FIFO async lock as a queue of places guarded by one std::mutex. head_id is the id
 * of queue.front(), and each later entry's id is head_id plus its index, so ids stay fixed while
 * the front is popped. A place starts Reserved and becomes Waiting through wait() or Gone through
 * give_up() or cancel(). wait(), cancel(), give_up() and release() all call advance_locked() under
 * the lock, then hand_on() after it is dropped, so no handler is posted under the lock. lock()
 * tries try_take() first and falls back to async_lock().
 */
#include "runtime/async_mutex.hpp"

#include "base/error.hpp"
#include "runtime/forked.hpp"

namespace rdz {

namespace {
// Set by hand_on() on this thread after a grant; take_handed_over() reads and clears it.
thread_local bool t_handed_over = false;
}

namespace detail {

std::uint64_t MutexState::reserve() {
  std::lock_guard lk(m);
  queue.emplace_back();
  // With head_id 5 and two entries already queued, the new entry sits at index 2 and gets id 7.
  return head_id + queue.size() - 1;
}

bool MutexState::try_take(std::uint64_t id, const runtime::CancelRecord& caller) {
  std::lock_guard lk(m);
  // Only the front place, still Reserved, can be taken here; any other case makes lock() park the
  // waiter through wait().
  if (locked || id != head_id || queue.empty() || queue.front().place != Place::Reserved) return false;
  if (runtime::cancel_requested(caller)) return false;  // wait() ends it
  queue.pop_front();
  ++head_id;
  locked = true;
  return true;
}

void MutexState::wait(std::uint64_t id, Done done, runtime::CancelRecord caller) {
  std::vector<Done> aborted;
  Done granted;
  {
    std::lock_guard lk(m);
    // An id below head_id was already popped; an offset past the size was never reserved.
    if (id < head_id || id - head_id >= queue.size())
      throw Panic("async mutex: waiting on a place that is not held");
    Entry& e = queue[id - head_id];
    if (e.place != Place::Reserved) throw Panic("async mutex: place used twice");
    e.place = Place::Waiting;
    e.done = std::move(done);
    e.caller = std::move(caller);
    if (e.cancel_requested) {
      // Cancelled between slot set-up and parking.
      e.place = Place::Gone;
      aborted.push_back(std::move(e.done));
    }
    // Runs even when nothing became Gone here, since this waiter may be first with the lock free
    // and is then granted at once.
    granted = advance_locked(aborted);
  }
  hand_on(std::move(aborted), std::move(granted));
}

void MutexState::cancel(std::uint64_t id) {
  std::vector<Done> aborted;
  Done granted;
  {
    std::lock_guard lk(m);
    if (id < head_id || id - head_id >= queue.size()) return;  // granted or gone long ago
    Entry& e = queue[id - head_id];
    if (e.place == Place::Reserved) {
      // A Reserved place has no handler yet; the flag makes wait() abort it when it parks.
      e.cancel_requested = true;
      return;
    }
    if (e.place != Place::Waiting) return;
    e.place = Place::Gone;
    aborted.push_back(std::move(e.done));
    granted = advance_locked(aborted);
  }
  hand_on(std::move(aborted), std::move(granted));
}

void MutexState::give_up(std::uint64_t id) noexcept {
  std::vector<Done> aborted;
  Done granted;
  {
    std::lock_guard lk(m);
    if (id < head_id || id - head_id >= queue.size()) return;
    Entry& e = queue[id - head_id];
    if (e.place != Place::Reserved) return;
    e.place = Place::Gone;
    // Giving up the front place may let the next Waiting entry take a free lock.
    granted = advance_locked(aborted);
  }
  hand_on(std::move(aborted), std::move(granted));
}

void MutexState::release() noexcept {
  std::vector<Done> aborted;
  Done granted;
  {
    std::lock_guard lk(m);
    // Cleared before advancing so that advance_locked() may grant the first Waiting entry; with
    // none, the lock stays free.
    locked = false;
    granted = advance_locked(aborted);
  }
  hand_on(std::move(aborted), std::move(granted));
}

MutexState::Done MutexState::advance_locked(std::vector<Done>& aborted) {
  while (!queue.empty()) {
    Entry& front = queue.front();
    if (front.place == Place::Waiting && runtime::cancel_requested(front.caller)) {
      // Its caller saw the cancel; the signal is still on its way.
      front.place = Place::Gone;
      aborted.push_back(std::move(front.done));
    }
    // Stops at the first Reserved or Waiting entry, so a Reserved front holds back every later
    // waiter and grants keep reserve order.
    if (front.place != Place::Gone) break;
    queue.pop_front();
    ++head_id;
  }
  // A held lock, an empty queue or a Reserved front gives an empty Done, which hand_on() skips.
  if (locked || queue.empty() || queue.front().place != Place::Waiting) return {};
  Done done = std::move(queue.front().done);
  queue.pop_front();
  ++head_id;
  locked = true;
  return done;
}

void MutexState::hand_on(std::vector<Done> aborted, Done granted) {
  // Aborted waiters get an empty Guard that owns no lock.
  for (Done& done : aborted) done.post(asio::error::operation_aborted, AsyncMutex::Guard{});
  // The guard travels with the handler: if the handler is destroyed unrun
  // (its runtime stopped), the guard still releases the lock.
  if (!granted) return;
  granted.post(std::error_code{}, AsyncMutex::Guard(shared_from_this()));
  t_handed_over = true;
}

}  // namespace detail

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    // Any lock this guard holds is released before it takes over the other's; the moved-from guard
    // is left empty.
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  // Moving state_ out first makes a second unlock() or the destructor do nothing.
  if (auto st = std::move(state_)) st->release();
}

AsyncMutex::Ticket& AsyncMutex::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void AsyncMutex::Ticket::reset() noexcept {
  if (auto st = std::move(state_)) st->give_up(std::exchange(id_, 0));
}

bool AsyncMutex::take_handed_over() noexcept { return std::exchange(t_handed_over, false); }

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Ticket AsyncMutex::reserve() {
  // Places are taken at call time, before the call reaches the bridge's own
  // check; in a forked child a worker of the parent may have held the lock.
  runtime::refuse_in_forked_child();
  return Ticket(state_, state_->reserve());
}

void AsyncMutex::check_ticket(const Ticket& ticket) const {
  if (!ticket.valid()) throw Panic("async mutex: lock with an empty ticket");
  if (ticket.state_ != state_) throw Panic("async mutex: ticket of another mutex");
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock(Ticket ticket) {
  check_ticket(ticket);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (state_->try_take(ticket.id_, runtime::cancel_record_of(ex))) {
    // Emptying the ticket keeps its destructor from calling give_up() on a place already popped.
    ticket.state_.reset();
    ticket.id_ = 0;
    co_return Guard(state_);
  }
  co_return co_await async_lock(std::move(ticket), asio::use_awaitable);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return lock(reserve()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(state_->m);
  if (state_->locked) return std::nullopt;
  for (const auto& e : state_->queue)
    if (e.place != detail::MutexState::Place::Gone) return std::nullopt;
  // Every entry is Gone, so all are dropped and head_id moves past them; for example, head_id 3
  // with two Gone entries becomes 5.
  state_->head_id += state_->queue.size();
  state_->queue.clear();
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::try_lock_for_test() { return try_lock().has_value(); }

std::size_t AsyncMutex::queued_for_test() const {
  std::lock_guard lk(state_->m);
  std::size_t n = 0;
  for (const auto& e : state_->queue)
    if (e.place != detail::MutexState::Place::Gone) ++n;
  return n;
}

bool AsyncMutex::locked_for_test() const {
  std::lock_guard lk(state_->m);
  return state_->locked;
}

}  // namespace rdz
