#pragma once
// TcpClient: one TCP peer (IP address and port), at most one live connection
// to it, the chunks it receives and the commands written to it. Shared through
// a shared_ptr by its Python object and by every task started from it.
//
// Contract
// - create(ip, port) does no I/O and cannot fail. The address is an IP, never
//   a name: callers parse the text (parse_ip_literal).
// - Client lock: an AsyncMutex held by a start for its whole connect and by a
//   send for its whole write. reserve() takes a place at call time so calls on
//   one client run in call order. Lock order: client lock, then the slot lock.
// - A send goes out whole: cancelled before its turn (both locks held) it
//   writes nothing; once its turn has come it finishes even if cancelled
//   (runtime/run_whole.hpp), and the awaitable then ends as cancelled.
// - Subscribing at the call: subscribe() runs in the calling thread, never
//   blocks, and takes the sink there. start_data_stream() then connects when
//   no connection is live ("Connecting to <ip>:<port>", IPv6 without
//   brackets) and spawns the one receive task of that connection, which
//   feeds each chunk to the sink, from the connection's first byte on. A
//   start that finds a connection live changes nothing but its warning
//   "Connection already exists.": it adds no receive task and drops its sink,
//   so each chunk is fed once, to the sink of the start that connected, and
//   it resolves as that start does (the hand-over below). A start that
//   failed, or was cancelled before it connected, leaves nothing behind: its
//   sink is dropped, no task runs. One cancelled after (while it waits for
//   the hand-over) leaves its connection up and fed, and changes nothing
//   about when the next start resolves.
// - Chunks: one per socket read (at most 40960 bytes), broadcast on a channel
//   of 16384 slots that belongs to one connection.
// - Socket task: waits for readability without holding the slot lock, then
//   reads once under it, so a silent peer costs no worker and a send can write
//   between two reads.
// - Marks: a send given a mark (stream_marks.hpp) first reads what the
//   socket holds, then writes, then places the mark behind every chunk read
//   so far, for the receive task to pass to its sink in order: whatever
//   arrived before the write is fed ahead of it. The mark is placed once the
//   write is whole, even if the send was cancelled meanwhile (the request
//   went out); a send that does not write places nothing. mark() places one
//   once the client has caught up with its peer: at the first moment from
//   the call on that the socket holds nothing unread, behind what was read
//   by then, so a client that lags never places it early.
// - A failed write: the connection sends no more. Each later send fails at
//   once with the same error until the socket task has read what is left
//   and ended the connection (then "No active connection"); nothing received
//   is dropped for it.
// - Connection end (peer close, read error): the socket is shut and closed,
//   the slot is emptied and the connection's chunk channel closes; its receive
//   task and chunk receivers drain what is held, then end, the task destroying
//   its sink. Sends then fail "No active connection"; the next start connects anew.
// - Hand-over (stream_turns.hpp): a connection's receive task feeds nothing,
//   and passes no mark to its sink, before the connection before it has been
//   handed over: that one's task has fed its last chunk and its sink has
//   handled everything fed (a new parser's dispatch as well as the same
//   parser's). So after a reconnect the old connection's messages are handled
//   first, and a request written on the new connection marks off all of them;
//   the new connection's chunks wait in its channel meanwhile. Every start
//   resolves once the live connection's receive task has had its turn,
//   whether it connected or found the connection up (at once when the turn
//   came before), so a check started after it measures none of the old
//   connection's blocks and the buffers hold the old rows first; callable
//   calls already queued for the old messages still run on their delivery
//   lanes (a callable set now is the one they call). The start waits without
//   the client lock, so sends go out on the new connection meanwhile.
//   Cancelled while it waits, it ends as cancelled with the connection up
//   and fed.
// - Failures: start_data_stream throws rdz::Error "Failed to connect to TCP
//   server: <cause>", send_command rdz::Error "Failed to send command to TCP
//   server: <cause>"; spawn_logged_send logs that same text at error level.
// - Every task runs on the calling worker's runtime (runtime::spawn_executor)
//   and catches everything at its top.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/chunk_sink.hpp"
#include "runtime/stream_marks.hpp"
#include "runtime/stream_turns.hpp"

namespace rdz::utils {

using Chunk = std::vector<std::uint8_t>;

// The whole text as an IPv4 literal, else as an IPv6 literal; nothing else
// (no names, brackets, ports, surrounding spaces or NULs).
std::optional<asio::ip::address> parse_ip_literal(const std::string& text);

class TcpClient {
 public:
  static constexpr std::size_t kChunkSlots = 16384;
  static constexpr std::size_t kReadCapacity = 40960;

  // The sink, taken at the call, that a start's receive task will feed.
  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;

   private:
    friend class TcpClient;
    explicit Subscription(ChunkSink sink) : sink(std::move(sink)) {}
    ChunkSink sink;
  };

  using FrameBuilder = std::function<std::pair<std::uint32_t, std::vector<std::uint8_t>>()>;

  static std::shared_ptr<TcpClient> create(const asio::ip::address& ip, std::uint16_t port);
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  ~TcpClient();

  const asio::ip::address& ip() const noexcept { return ip_; }
  std::uint16_t port() const noexcept { return port_; }

  // Any thread, never blocks.
  Subscription subscribe(ChunkSink sink);
  AsyncMutex::Ticket reserve() { return lock_.reserve(); }
  // A receiver of the chunks of the live connection (or of the next one when
  // none is live); it ends with that connection.
  Receiver<Chunk> new_chunk_receiver();

  // The data-stream start. `ticket` may be empty (no reserved place).
  static asio::awaitable<void> start_data_stream(std::shared_ptr<TcpClient> self, Subscription sub,
                                                 AsyncMutex::Ticket ticket);
  // The command send: resolves to msg_id once every byte of `data` is written.
  // With `mark`, the bytes received before the write are marked off (above).
  static asio::awaitable<std::uint32_t> send_command(std::shared_ptr<TcpClient> self,
                                                     AsyncMutex::Ticket ticket,
                                                     std::uint32_t msg_id,
                                                     std::vector<std::uint8_t> data,
                                                     StreamMarkRef mark = nullptr);
  // Places `mark` once the client has caught up with its peer (above);
  // without a live connection it is dropped.
  static asio::awaitable<void> mark(std::shared_ptr<TcpClient> self, StreamMarkRef mark);
  // A detached send whose frames `build` makes once the client lock is held
  // (the cap's lead-off request); a failure is logged, never raised.
  static void spawn_logged_send(std::shared_ptr<TcpClient> self, FrameBuilder build);

  // Caller holds the client lock. Writes all of `data`; msg_id only names it
  // in a trace line. Throws rdz::Error "No active connection" without a live
  // connection, asio::system_error when the write fails.
  asio::awaitable<void> send(std::uint32_t msg_id, std::span<const std::uint8_t> data,
                             StreamMarkRef mark = nullptr);

  // Whether a connection is live now (a snapshot, for tests and diagnostics).
  bool connected() const;
  // The live connection's number, unique in the process, or 0 without one (a
  // snapshot): tells whether two requests went out on one connection.
  std::uint64_t connection_number() const;

  // Test-only, zero unless a test sets them (process-wide): a marked send
  // whose turn has come waits `write` before it writes, as a write waits for
  // room in a full socket; after its write the client reads nothing for
  // `read`, as a client that lags behind its peer.
  static void set_marked_send_holds_for_test(std::chrono::milliseconds write, std::chrono::milliseconds read);
  // Their settings, read by each lead-off start: a decimal count of
  // milliseconds (`setting`, the variable's value or nullptr), else zero.
  static constexpr const char* kWriteHoldVar = "RDZ_TEST_MARKED_WRITE_HOLD_MS";
  static constexpr const char* kReadHoldVar = "RDZ_TEST_MARKED_READ_HOLD_MS";
  static std::chrono::milliseconds test_hold(const char* setting);
  // Test-only, zero unless set (process-wide, read by each connection a start
  // makes): its receive task waits `hold` before it feeds anything, as a
  // client that lags behind its peer. Set by each start from kFeedHoldVar.
  static void set_feed_hold_for_test(std::chrono::milliseconds hold);
  static constexpr const char* kFeedHoldVar = "RDZ_TEST_FEED_HOLD_MS";

  struct Connection;
  struct Slot;
  struct Feed;
  // What a new connection's receive task reads: its chunks, the marks it
  // passes to its sink, and its turn after the connection before it, which
  // it tells the starts of by letting go of `turn_came`.
  struct Reader {
    Receiver<Chunk> chunks;
    std::shared_ptr<StreamMarks> marks;
    std::shared_ptr<StreamTurns> turns;
    StreamTurns::Place place;
    Sender<bool> turn_came;
    std::chrono::milliseconds hold{0};  // test-only (set_feed_hold_for_test)
  };

 private:
  TcpClient(const asio::ip::address& ip, std::uint16_t port);

  // A start's connect: the new connection's reader, or none when a
  // connection was live; either way, what closes once the live connection's
  // receive task has had its turn.
  struct Connected {
    std::optional<Reader> reader;
    Receiver<bool> turn_came;
  };
  static asio::awaitable<Connected> connect(std::shared_ptr<TcpClient> self, const ChunkSink& sink);
  asio::awaitable<void> write_whole(std::shared_ptr<Connection> conn, std::span<const std::uint8_t> data,
                                    StreamMarkRef mark);

  asio::ip::address ip_;
  std::uint16_t port_;
  AsyncMutex lock_;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<Feed> feed_;
  std::shared_ptr<StreamTurns> turns_;  // one per connection, in connection order
};

}  // namespace rdz::utils
