#pragma once
// Marks in a received stream: a place between two items of a channel, and
// what to do once a reader has handled every item before it. A transport
// places one where a request goes out, so that whatever was received before
// the request can be told from what came after it, however far behind its
// readers are.
//
// - A mark's position is the channel's count of items sent before it
//   (Sender::next_position() when it is placed).
// - A reader keeps one StreamMarks and reports where it stands: before it
//   handles the item at position p (every item before p is handled), and
//   again after (p + 1); a lag report moves it past what it skipped. Each
//   mark then goes to the reader's `pass`, once, in placing order.
// - place() passes the mark at once when the reader already stands past it
//   (it waits for items the mark must precede), from the placing thread;
//   `pass` may therefore run on the placer's thread or the reader's.
// - A reader that starts held passes nothing, whatever the marks' positions,
//   until it first reports where it stands: a stream whose reader must wait
//   for another's data to be handled first (stream_turns.hpp) keeps the
//   marks placed meanwhile behind that data.
// - A mark not yet passed when its StreamMarks goes (the reader ended) is
//   dropped: what the mark stands for decides what a drop means.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace rdz {

// What a mark does once reached. It may be reached once per reader: reached()
// must be idempotent and cheap, and may run on any thread with the caller's
// locks held, so it takes none that could be held while waiting for it.
// placed() is told, once and before any reader can reach the mark, which
// stream (a transport's connection, numbered uniquely in the process) it
// went into; the same rules hold for it.
class StreamMark {
 public:
  virtual ~StreamMark() = default;
  virtual void reached() const noexcept = 0;
  virtual void placed(std::uint64_t /*stream*/) const noexcept {}
};
using StreamMarkRef = std::shared_ptr<const StreamMark>;

class StreamMarks {
 public:
  using Pass = std::function<void(const StreamMarkRef&)>;

  enum class Start { Now, Held };

  // `reader_at`: the reader's position now; `pass`: where due marks go.
  StreamMarks(std::uint64_t reader_at, Pass pass, Start start = Start::Now)
      : at_(reader_at), held_(start == Start::Held), pass_(std::move(pass)) {}

  void place(std::uint64_t at, StreamMarkRef mark) {
    {
      std::lock_guard lk(m_);
      if (at > at_ || held_) {
        pending_.emplace_back(at, std::move(mark));
        return;
      }
    }
    pass_(mark);
  }

  // Every item before `at` has been handled.
  void reader_at(std::uint64_t at) {
    std::deque<StreamMarkRef> due;
    {
      std::lock_guard lk(m_);
      if (at > at_) at_ = at;
      held_ = false;
      while (!pending_.empty() && pending_.front().first <= at_) {
        due.push_back(std::move(pending_.front().second));
        pending_.pop_front();
      }
    }
    for (const auto& mark : due) pass_(mark);
  }

 private:
  std::mutex m_;
  std::uint64_t at_;
  bool held_;
  std::deque<std::pair<std::uint64_t, StreamMarkRef>> pending_;  // by position
  Pass pass_;
};

}  // namespace rdz
