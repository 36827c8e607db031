#pragma once
// What a transport feeds its received bytes to: one call per chunk, in
// arrival order, always from the one task that owns the sink. The sink is
// destroyed when that task ends (the connection or the port is gone), which
// is how whatever it feeds learns that no more bytes will come.
//
// A sink may also take marks (stream_marks.hpp) between chunks: a mark given
// to it follows every chunk fed before it. A sink that hands its bytes on to
// be handled later (a parser feeding a dispatch) passes the mark on behind
// them; any other sink has handled them already, so the mark is reached at
// once. Marks may come from any thread, but never while a chunk is being fed.
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "runtime/stream_marks.hpp"

namespace rdz {

class ChunkSink {
 public:
  using Feed = std::function<void(std::span<const std::uint8_t>)>;
  using Mark = std::function<void(const StreamMarkRef&)>;

  ChunkSink() = default;
  template <class F>
    requires std::constructible_from<Feed, F> && (!std::same_as<std::remove_cvref_t<F>, ChunkSink>)
  ChunkSink(F feed, Mark mark = {}) : feed_(std::move(feed)), mark_(std::move(mark)) {}

  void operator()(std::span<const std::uint8_t> chunk) const { feed_(chunk); }
  void mark(const StreamMarkRef& m) const { pass(mark_, m); }
  // The mark half alone, for a reader's StreamMarks: it holds none of the
  // feed's state.
  StreamMarks::Pass mark_pass() const {
    return [mark = mark_](const StreamMarkRef& m) { pass(mark, m); };
  }
  explicit operator bool() const noexcept { return static_cast<bool>(feed_); }

 private:
  static void pass(const Mark& mark, const StreamMarkRef& m) {
    if (mark) {
      mark(m);
    } else if (m) {
      m->reached();
    }
  }

  Feed feed_;
  Mark mark_;
};

}  // namespace rdz
