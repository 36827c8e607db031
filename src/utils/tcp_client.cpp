#include "utils/tcp_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/millis_setting.hpp"
#include "base/error.hpp"
#include "base/os_error.hpp"
#include "base/log.hpp"
#include "base/system_name.hpp"
#include "base/thread_exit.hpp"
#include "runtime/run_whole.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace rdz::utils {

namespace {

constexpr const char* kTarget = "ra_duvuvi_zaz::utils::tcp_client";
constexpr const char* kSendFailed = "Failed to send command to TCP server: ";

using asio::ip::tcp;

std::string byte_list(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// Text of whatever a send threw, for the "Failed to send command" lines.
std::string send_failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return base::error_text(se.code());
  } catch (const Error& err) {
    return err.chain();
  } catch (const std::exception& other) {
    return other.what();
  }
}

}  // namespace

struct TcpClient::Connection {
  explicit Connection(tcp::socket s) : reader(std::move(s)), writer(reader.get_executor()) {}
  tcp::socket reader;  // waited on by the socket task; read under the slot lock
  tcp::socket writer;  // a dup of the same socket, written by sends only
  Sender<Chunk> chunks;  // this connection's channel; it closes with the connection
  std::uint64_t generation = 0;
  std::uint64_t number = 0;
  // Closes once the connection's receive task has had its turn: every
  // connection before it has been handed over. A start waits on a copy.
  Receiver<bool> turn_came;
  // Under the slot lock: marks placed once the socket is found empty (mark()).
  std::vector<StreamMarkRef> when_caught_up;
  // Under the slot lock: the error a write met. The connection sends no more:
  // the sends after it fail with it until the socket task has read what is
  // left and ended the connection. Tried again, a write to a reset socket
  // would wait for a writability edge that never comes, holding the slot
  // lock that the socket task needs to end the connection.
  std::error_code write_failure;
  // Test-only: no read before this steady-clock count (0: none).
  std::atomic<std::int64_t> read_held_until{0};
  void close() {
    asio::error_code ec;
    reader.shutdown(tcp::socket::shutdown_both, ec);
    reader.close(ec);
    writer.close(ec);
  }
};

struct TcpClient::Slot {
  AsyncMutex lock;
  std::shared_ptr<Connection> conn;  // under `lock`
  std::atomic<bool> live{false};     // conn != nullptr, readable without the lock
  std::atomic<std::uint64_t> number{0};  // conn's number, or 0
};

// The chunk channel of the live connection, or of the next one when none is
// live. A connection's end swaps in a fresh channel (and generation), so the
// old one closes once the socket task lets go of its sender.
struct TcpClient::Feed {
  std::mutex m;
  Sender<Chunk> sender;
  std::uint64_t generation = 0;
  // The marks of this channel's receive task, for a marked send.
  std::vector<std::weak_ptr<StreamMarks>> readers;

  void renew_locked() {
    sender = broadcast<Chunk>(kChunkSlots).first;
    ++generation;
    readers.clear();
  }
  // A receiver from now on, with the marks its task passes to `sink`: held
  // until the task's turn comes (stream_turns.hpp).
  std::pair<Receiver<Chunk>, std::shared_ptr<StreamMarks>> reader_locked(const ChunkSink& sink) {
    Receiver<Chunk> rx = sender.subscribe();
    auto marks = std::make_shared<StreamMarks>(rx.position(), sink.mark_pass(), StreamMarks::Start::Held);
    std::erase_if(readers, [](const auto& r) { return r.expired(); });
    readers.push_back(marks);
    return {std::move(rx), std::move(marks)};
  }
  // Renews unless another end already did.
  void renew_after(std::uint64_t ended) {
    std::lock_guard lk(m);
    if (generation == ended) renew_locked();
  }
};

std::optional<asio::ip::address> parse_ip_literal(const std::string& text) {
  if (base::names_nothing(text)) return std::nullopt;
  asio::error_code ec;
  auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(text, ec);
  // A scope suffix ("fe80::1%eth0") names an interface, not only an address.
  if (!ec && text.find('%') == std::string::npos) return asio::ip::address(v6);
  return std::nullopt;
}

TcpClient::TcpClient(const asio::ip::address& ip, std::uint16_t port)
    : ip_(ip),
      port_(port),
      slot_(std::make_shared<Slot>()),
      feed_(std::make_shared<Feed>()),
      turns_(std::make_shared<StreamTurns>()) {
  feed_->renew_locked();
}

TcpClient::~TcpClient() = default;

std::shared_ptr<TcpClient> TcpClient::create(const asio::ip::address& ip, std::uint16_t port) {
  return std::shared_ptr<TcpClient>(new TcpClient(ip, port));
}

TcpClient::Subscription TcpClient::subscribe(ChunkSink sink) {
  RDZ_INFO(kTarget, "tcp data stream subscribe");
  return Subscription(std::move(sink));
}

Receiver<Chunk> TcpClient::new_chunk_receiver() {
  std::lock_guard lk(feed_->m);
  return feed_->sender.subscribe();
}

bool TcpClient::connected() const { return slot_->live.load(); }

namespace {
std::atomic<std::int64_t> g_write_hold_ms{0};  // set by tests only
std::atomic<std::int64_t> g_read_hold_ms{0};
std::atomic<std::int64_t> g_feed_hold_ms{0};
}  // namespace

std::chrono::milliseconds TcpClient::test_hold(const char* setting) {
  return base::millis_setting(setting).value_or(std::chrono::milliseconds(0));
}

void TcpClient::set_marked_send_holds_for_test(std::chrono::milliseconds write, std::chrono::milliseconds read) {
  g_write_hold_ms.store(write.count(), std::memory_order_relaxed);
  g_read_hold_ms.store(read.count(), std::memory_order_relaxed);
}

void TcpClient::set_feed_hold_for_test(std::chrono::milliseconds hold) {
  g_feed_hold_ms.store(hold.count(), std::memory_order_relaxed);
}

std::uint64_t TcpClient::connection_number() const { return slot_->number.load(); }

namespace {

asio::awaitable<void> receive_task(TcpClient::Reader reader, ChunkSink sink) {
  Receiver<Chunk>& rx = reader.chunks;
  StreamTurns::Turn turn;
  try {
    // The connection before this one is handled first, and so are the marks
    // of requests written on this one.
    turn = co_await reader.turns->wait(std::move(reader.place));
    reader.marks->reader_at(rx.position());
    reader.turn_came.reset();
    if (reader.hold.count() > 0) {
      RDZ_DEBUG(kTarget, "Test hold: a receive task waits {} ms before it feeds", reader.hold.count());
      asio::steady_timer timer(co_await asio::this_coro::executor, reader.hold);
      co_await timer.async_wait(asio::use_awaitable);
    }
    RDZ_DEBUG(kTarget, "Starting receive tcp data");
    for (;;) {
      auto r = co_await rx.recv();
      if (r.closed) break;
      if (r.lagged != 0) {
        RDZ_ERROR(kTarget, "Error receiving tcp data: Lagged({})", r.lagged);
        reader.marks->reader_at(rx.position());
        continue;
      }
      reader.marks->reader_at(rx.position() - 1);
      sink(std::span<const std::uint8_t>(*r.item));
      reader.marks->reader_at(rx.position());
    }
  } catch (const std::exception& e) {
    RDZ_ERROR(kTarget, "tcp receive task failed: {}", e.what());
  } catch (...) {
    rethrow_thread_exit();
    RDZ_ERROR(kTarget, "tcp receive task failed");
  }
  // The next connection's data follow what this one fed.
  StreamTurns::hand_over(sink, std::move(turn));
}

void spawn_detached(asio::awaitable<void> task) {
  runtime::spawn_task(asio::make_strand(runtime::spawn_executor()), std::move(task), asio::detached);
}

bool is_end_of_stream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::not_connected ||
         ec == asio::error::shut_down;
}

// One read's bytes, on the connection's channel.
void publish(TcpClient::Connection& conn, std::span<const std::uint8_t> got) {
  RDZ_TRACE(kTarget, "tcp read {} bytes", got.size());
  if (got.size() > 40000) RDZ_WARN(kTarget, "tcp read {} bytes", got.size());
  RDZ_TRACE(kTarget, "Received data: {}", byte_list(got));
  auto chunk = std::make_shared<const Chunk>(got.begin(), got.end());
  if (conn.chunks.send(chunk) == 0)
    RDZ_ERROR(kTarget, "Failed to send message: SendError({})", byte_list(*chunk));
}

bool reading_held(const TcpClient::Connection& conn) {
  const std::int64_t until = conn.read_held_until.load(std::memory_order_relaxed);
  return until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() < until;
}

// Test-only: the socket task reads nothing while a hold lasts.
asio::awaitable<void> wait_out_read_hold(const TcpClient::Connection& conn) {
  while (reading_held(conn)) {
    const std::chrono::steady_clock::time_point until{
        std::chrono::steady_clock::duration(conn.read_held_until.load(std::memory_order_relaxed))};
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Under the slot lock: publishes what the socket holds now (no more, however
// fast the peer sends), leaving an error or the end of the stream to the
// socket task.
void read_waiting(TcpClient::Connection& conn) {
  if (reading_held(conn)) return;
  asio::error_code ec;
  std::size_t left = conn.reader.available(ec);
  if (ec) return;
  std::vector<std::uint8_t> buffer;
  while (left > 0) {
    buffer.resize(std::min<std::size_t>(left, TcpClient::kReadCapacity));
    const std::size_t n = conn.reader.read_some(asio::buffer(buffer), ec);
    if (ec || n == 0) return;
    publish(conn, std::span<const std::uint8_t>(buffer.data(), n));
    left -= std::min(left, n);
  }
}

// Under the slot lock: `mark` goes behind every chunk sent on the
// connection's channel so far, for its receive task.
void place_mark(TcpClient::Feed& feed, TcpClient::Connection& conn, const StreamMarkRef& mark) {
  mark->placed(conn.number);
  std::vector<std::shared_ptr<StreamMarks>> readers;
  const std::uint64_t at = conn.chunks.next_position();
  {
    std::lock_guard lk(feed.m);
    if (feed.generation != conn.generation) return;
    for (const auto& r : feed.readers)
      if (auto live = r.lock()) readers.push_back(std::move(live));
  }
  for (const auto& r : readers) r->place(at, mark);
}

// Under the slot lock: the marks waiting for the client to catch up, once
// its socket holds nothing unread (or is gone: nothing more comes).
void place_if_caught_up(TcpClient::Feed& feed, TcpClient::Connection& conn) {
  if (conn.when_caught_up.empty()) return;
  asio::error_code ec;
  if (conn.reader.available(ec) != 0 && !ec) return;
  for (const auto& mark : std::exchange(conn.when_caught_up, {})) place_mark(feed, conn, mark);
}

asio::awaitable<void> socket_task(std::shared_ptr<TcpClient::Slot> slot,
                                  std::shared_ptr<TcpClient::Connection> conn,
                                  std::shared_ptr<TcpClient::Feed> feed) {
  try {
    RDZ_DEBUG(kTarget, "tcp enable_listening");
    std::vector<std::uint8_t> buffer(TcpClient::kReadCapacity);
    for (;;) {
      asio::error_code ec;
      co_await conn->reader.async_wait(tcp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (reading_held(*conn)) co_await wait_out_read_hold(*conn);
      auto guard = co_await slot->lock.lock();
      if (slot->conn != conn) {
        RDZ_INFO(kTarget, "No active stream.");
        co_return;
      }
      std::size_t n = 0;
      if (!ec) n = conn->reader.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        place_if_caught_up(*feed, *conn);
        continue;
      }
      if (ec || n == 0) {
        if (!ec || is_end_of_stream(ec))
          RDZ_WARN(kTarget, "Connection closed by peer.");
        else
          RDZ_WARN(kTarget, "Failed to read: Os {{ code: {}, kind: {}, message: {:?} }}",
                   ec.value(), ec == asio::error::connection_reset ? "ConnectionReset" : "Other",
                   base::error_words(ec));
        // The connection ends here: shut it, empty the slot, close its channel.
        conn->close();
        place_if_caught_up(*feed, *conn);
        slot->conn.reset();
        slot->live = false;
        slot->number = 0;
        feed->renew_after(conn->generation);
        co_return;
      }
      publish(*conn, std::span<const std::uint8_t>(buffer.data(), n));
      place_if_caught_up(*feed, *conn);
    }
  } catch (const std::exception& e) {
    // Only a runtime going away gets here; the connection is abandoned with it.
    RDZ_ERROR(kTarget, "tcp socket task failed: {}", e.what());
  } catch (...) {
    rethrow_thread_exit();
    RDZ_ERROR(kTarget, "tcp socket task failed");
  }
}

}  // namespace

asio::awaitable<TcpClient::Connected> TcpClient::connect(std::shared_ptr<TcpClient> self, const ChunkSink& sink) {
  auto slot = self->slot_;
  auto guard = co_await slot->lock.lock();
  if (slot->conn) {
    // Its receive task is the one the start that connected spawned; this
    // start resolves once that task's turn has come, as that start does.
    RDZ_WARN(kTarget, "Connection already exists.");
    co_return Connected{std::nullopt, slot->conn->turn_came};
  }
  RDZ_INFO(kTarget, "Connecting to {}:{}", self->ip_.to_string(), self->port_);
  auto ex = runtime::spawn_executor();
  tcp::socket socket(ex);
  asio::error_code ec;
  co_await socket.async_connect(tcp::endpoint(self->ip_, self->port_),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error("Failed to connect to TCP server: " + base::error_text(ec));

  auto conn = std::make_shared<Connection>(std::move(socket));
  conn->reader.non_blocking(true, ec);
  int dup_fd = ec ? -1 : ::dup(conn->reader.native_handle());
  if (dup_fd < 0) {
    if (!ec) ec = std::error_code(errno, asio::system_category());
    conn->close();
    throw Error("Failed to connect to TCP server: " + base::error_text(ec));
  }
  conn->writer.assign(self->ip_.is_v4() ? tcp::v4() : tcp::v6(), dup_fd, ec);
  if (ec) {
    ::close(dup_fd);
    conn->close();
    throw Error("Failed to connect to TCP server: " + base::error_text(ec));
  }

  Reader reader;
  {
    std::lock_guard lk(self->feed_->m);
    conn->chunks = self->feed_->sender;
    conn->generation = self->feed_->generation;
    // Before the socket task reads anything: the receive task gets every chunk.
    std::tie(reader.chunks, reader.marks) = self->feed_->reader_locked(sink);
  }
  // Connections take their turns in the order they are made (under the slot lock).
  reader.turns = self->turns_;
  reader.place = self->turns_->next();
  reader.hold = std::chrono::milliseconds(g_feed_hold_ms.load(std::memory_order_relaxed));
  auto [told, turn_came] = broadcast<bool>(1);
  reader.turn_came = std::move(told);
  conn->turn_came = turn_came;
  static std::atomic<std::uint64_t> numbers{0};
  conn->number = ++numbers;
  slot->number = conn->number;
  spawn_detached(socket_task(slot, conn, self->feed_));
  slot->conn = std::move(conn);
  slot->live = true;
  co_return Connected{std::move(reader), std::move(turn_came)};
}

asio::awaitable<void> TcpClient::start_data_stream(std::shared_ptr<TcpClient> self,
                                                   Subscription sub, AsyncMutex::Ticket ticket) {
  auto client_guard = co_await self->lock_.lock_in_turn(std::move(ticket));
  auto started = co_await connect(self, sub.sink);
  // With no reader a connection was live: the sink is dropped with `sub`.
  if (started.reader)
    spawn_detached(receive_task(std::move(*started.reader), std::move(sub.sink)));
  // The wait below holds no lock: commands go out on the connection meanwhile.
  client_guard.unlock();
  // Resolves once the connections before have been handed over (bounded by
  // what they had received), whichever start connected; cancelled meanwhile,
  // the connection stays up and is fed all the same.
  co_await started.turn_came.recv();
}

// Runs whole once begun (the send's turn): a request that was written went
// out, and its mark is placed, whatever became of the send's awaitable.
asio::awaitable<void> TcpClient::write_whole(std::shared_ptr<Connection> conn, std::span<const std::uint8_t> data,
                                             StreamMarkRef mark) {
  if (const std::int64_t hold = mark ? g_write_hold_ms.load(std::memory_order_relaxed) : 0; hold > 0) {
    RDZ_DEBUG(kTarget, "Test hold: a marked send waits {} ms before its write", hold);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(hold));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await asio::async_write(conn->writer, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  if (!mark) co_return;
  place_mark(*feed_, *conn, mark);
  if (const std::int64_t hold = g_read_hold_ms.load(std::memory_order_relaxed); hold > 0)
    conn->read_held_until.store((std::chrono::steady_clock::now() + std::chrono::milliseconds(hold))
                                    .time_since_epoch()
                                    .count(),
                                std::memory_order_relaxed);
}

asio::awaitable<void> TcpClient::send(std::uint32_t msg_id, std::span<const std::uint8_t> data,
                                      StreamMarkRef mark) {
  auto slot = slot_;
  auto guard = co_await slot->lock.lock();
  if (!slot->conn) throw Error("No active connection");
  RDZ_TRACE(kTarget, "Sending message with ID: {}", msg_id);
  auto conn = slot->conn;
  if (conn->write_failure) throw asio::system_error(conn->write_failure);
  // The slot lock keeps the socket task from reading until the mark is
  // placed: everything read before it arrived before the write.
  if (mark) read_waiting(*conn);
  try {
    // Its turn has come: the bytes go out whole even if the caller is cancelled.
    co_await runtime::run_whole(write_whole(conn, data, std::move(mark)));
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) conn->write_failure = e.code();
    throw;
  }
}

asio::awaitable<void> TcpClient::mark(std::shared_ptr<TcpClient> self, StreamMarkRef mark) {
  auto slot = self->slot_;
  auto guard = co_await slot->lock.lock();
  if (!slot->conn) co_return;
  // The socket task places it once a read leaves the socket empty.
  slot->conn->when_caught_up.push_back(std::move(mark));
  place_if_caught_up(*self->feed_, *slot->conn);
}

asio::awaitable<std::uint32_t> TcpClient::send_command(std::shared_ptr<TcpClient> self,
                                                       AsyncMutex::Ticket ticket,
                                                       std::uint32_t msg_id,
                                                       std::vector<std::uint8_t> data,
                                                       StreamMarkRef mark) {
  auto client_guard = co_await self->lock_.lock_in_turn(std::move(ticket));
  std::exception_ptr failure;
  try {
    co_await self->send(msg_id, data, std::move(mark));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled
    failure = std::current_exception();
  } catch (const Error&) {
    failure = std::current_exception();
  }
  if (failure) throw Error(kSendFailed + send_failure_text(failure));
  co_return msg_id;
}

void TcpClient::spawn_logged_send(std::shared_ptr<TcpClient> self, FrameBuilder build) {
  auto ticket = self->reserve();
  auto task = [](std::shared_ptr<TcpClient> self, AsyncMutex::Ticket ticket,
                 FrameBuilder build) -> asio::awaitable<void> {
    try {
      auto client_guard = co_await self->lock_.lock(std::move(ticket));
      auto [msg_id, frames] = build();
      co_await self->send(msg_id, frames);
    } catch (...) {
      rethrow_thread_exit();
      RDZ_ERROR(kTarget, "{}{}", kSendFailed, send_failure_text(std::current_exception()));
    }
  };
  spawn_detached(task(std::move(self), std::move(ticket), std::move(build)));
}

}  // namespace rdz::utils
