#pragma once
// The order of the streams one transport feeds one after another: a
// connection, then the next one after a reconnect; a port, then the next one
// its handle opens. A stream's task feeds its sink only once every stream
// before it has been handed over: its task has fed its last chunk and
// whatever it fed has been handled (a mark behind its last chunk was reached),
// so the data of two streams never mix, whether their sinks feed one parser
// or two.
//
// - next() takes the new stream's place, in the order the streams begin
//   (the transport calls it where a stream begins, under its own lock).
// - wait() suspends the stream's task, holding no worker and no lock, until
//   its place comes; the first stream's comes at once. The wait is bounded by
//   data already received only because the transport begins a stream once
//   the one before has ended (its peer closed, its port went): then only its
//   backlog is left to handle. A transport never calls next() while an
//   earlier stream may still run.
// - hand_over() at the end of the task, before its sink goes: passes the turn
//   on once `sink` has handled everything fed to it, or once the mark is
//   dropped unreached (its reader ended, taking what it held with it). A
//   place whose task never ran (the runtime stopped first) is given up as its
//   ticket goes; the turn never passes a stream that is still handing over.
#include <asio.hpp>

#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/chunk_sink.hpp"
#include "runtime/stream_marks.hpp"

namespace rdz {

class StreamTurns {
 public:
  using Place = AsyncMutex::Ticket;
  using Turn = AsyncMutex::Guard;

  // Any thread, never blocks.
  Place next() { return order_.reserve(); }
  // Cancellable as AsyncMutex::lock (the place is then given up).
  asio::awaitable<Turn> wait(Place place) { return order_.lock(std::move(place)); }

  static void hand_over(const ChunkSink& sink, Turn turn) {
    if (!turn) return;
    sink.mark(std::make_shared<const HandOver>(std::move(turn)));
  }

 private:
  // The turn passes as the mark goes: right after it is reached (whoever
  // reaches it lets go of it then), or dropped with its reader.
  class HandOver final : public StreamMark {
   public:
    explicit HandOver(Turn turn) : turn_(std::move(turn)) {}
    void reached() const noexcept override {}

   private:
    Turn turn_;
  };

  AsyncMutex order_;
};

}  // namespace rdz
