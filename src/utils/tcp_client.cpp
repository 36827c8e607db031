#include "utils/tcp_client.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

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
  tcp::socket reader;  // waited on and read by the socket task only
  tcp::socket writer;  // a dup of the same socket, written by sends only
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
};

// The chunk channel of the live connection, or of the next one when none is
// live. A connection's end swaps in a fresh channel (and generation), so the
// old one closes once the socket task lets go of its sender.
struct TcpClient::Feed {
  std::mutex m;
  Sender<Chunk> sender;
  std::uint64_t generation = 0;

  void renew_locked() {
    sender = broadcast<Chunk>(kChunkSlots).first;
    ++generation;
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
    : ip_(ip), port_(port), slot_(std::make_shared<Slot>()), feed_(std::make_shared<Feed>()) {
  feed_->renew_locked();
}

TcpClient::~TcpClient() = default;

std::shared_ptr<TcpClient> TcpClient::create(const asio::ip::address& ip, std::uint16_t port) {
  return std::shared_ptr<TcpClient>(new TcpClient(ip, port));
}

TcpClient::Subscription TcpClient::subscribe(ChunkSink sink) {
  RDZ_INFO(kTarget, "tcp data stream subscribe");
  std::lock_guard lk(feed_->m);
  return Subscription(feed_->sender.subscribe(), feed_->generation, std::move(sink));
}

Receiver<Chunk> TcpClient::new_chunk_receiver() {
  std::lock_guard lk(feed_->m);
  return feed_->sender.subscribe();
}

bool TcpClient::connected() const { return slot_->live.load(); }

namespace {

asio::awaitable<void> receive_task(Receiver<Chunk> rx, ChunkSink sink) {
  try {
    RDZ_DEBUG(kTarget, "Starting receive tcp data");
    for (;;) {
      auto r = co_await rx.recv();
      if (r.closed) break;
      if (r.lagged != 0) {
        RDZ_ERROR(kTarget, "Error receiving tcp data: Lagged({})", r.lagged);
        continue;
      }
      sink(std::span<const std::uint8_t>(*r.item));
    }
  } catch (const std::exception& e) {
    RDZ_ERROR(kTarget, "tcp receive task failed: {}", e.what());
  } catch (...) {
    rethrow_thread_exit();
    RDZ_ERROR(kTarget, "tcp receive task failed");
  }
}

void spawn_detached(asio::awaitable<void> task) {
  runtime::spawn_task(asio::make_strand(runtime::spawn_executor()), std::move(task), asio::detached);
}

bool is_end_of_stream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::not_connected ||
         ec == asio::error::shut_down;
}

asio::awaitable<void> socket_task(std::shared_ptr<TcpClient::Slot> slot,
                                  std::shared_ptr<TcpClient::Connection> conn,
                                  std::shared_ptr<TcpClient::Feed> feed, Sender<Chunk> chunks,
                                  std::uint64_t generation) {
  try {
    RDZ_DEBUG(kTarget, "tcp enable_listening");
    std::vector<std::uint8_t> buffer(TcpClient::kReadCapacity);
    for (;;) {
      asio::error_code ec;
      co_await conn->reader.async_wait(tcp::socket::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      auto guard = co_await slot->lock.lock();
      if (slot->conn != conn) {
        RDZ_INFO(kTarget, "No active stream.");
        co_return;
      }
      std::size_t n = 0;
      if (!ec) n = conn->reader.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || n == 0) {
        if (!ec || is_end_of_stream(ec))
          RDZ_WARN(kTarget, "Connection closed by peer.");
        else
          RDZ_WARN(kTarget, "Failed to read: Os {{ code: {}, kind: {}, message: {:?} }}",
                   ec.value(), ec == asio::error::connection_reset ? "ConnectionReset" : "Other",
                   base::error_words(ec));
        // The connection ends here: shut it, empty the slot, close its channel.
        conn->close();
        slot->conn.reset();
        slot->live = false;
        feed->renew_after(generation);
        co_return;
      }
      std::span<const std::uint8_t> got(buffer.data(), n);
      RDZ_TRACE(kTarget, "tcp read {} bytes", n);
      if (n > 40000) RDZ_WARN(kTarget, "tcp read {} bytes", n);
      RDZ_TRACE(kTarget, "Received data: {}", byte_list(got));
      auto chunk = std::make_shared<const Chunk>(got.begin(), got.end());
      if (chunks.send(chunk) == 0)
        RDZ_ERROR(kTarget, "Failed to send message: SendError({})", byte_list(*chunk));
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

asio::awaitable<void> TcpClient::connect(std::shared_ptr<TcpClient> self, Subscription& sub) {
  auto slot = self->slot_;
  auto guard = co_await slot->lock.lock();
  if (slot->conn) {
    RDZ_WARN(kTarget, "Connection already exists.");
    // The connection this start was called under ended and another start
    // connected since: follow the live one.
    std::lock_guard lk(self->feed_->m);
    if (sub.generation != self->feed_->generation) {
      sub.receiver = self->feed_->sender.subscribe();
      sub.generation = self->feed_->generation;
    }
    co_return;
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

  Sender<Chunk> chunks;
  std::uint64_t generation;
  {
    std::lock_guard lk(self->feed_->m);
    chunks = self->feed_->sender;
    generation = self->feed_->generation;
    // Nothing has been read from this connection yet: a start called under
    // an older connection loses nothing by moving to this one.
    if (sub.generation != generation) {
      sub.receiver = self->feed_->sender.subscribe();
      sub.generation = generation;
    }
  }
  spawn_detached(socket_task(slot, conn, self->feed_, std::move(chunks), generation));
  slot->conn = std::move(conn);
  slot->live = true;
}

asio::awaitable<void> TcpClient::start_data_stream(std::shared_ptr<TcpClient> self,
                                                   Subscription sub, AsyncMutex::Ticket ticket) {
  auto client_guard = co_await self->lock_.lock_in_turn(std::move(ticket));
  co_await connect(self, sub);
  spawn_detached(receive_task(std::move(sub.receiver), std::move(sub.sink)));
}

asio::awaitable<void> TcpClient::send(std::uint32_t msg_id, std::span<const std::uint8_t> data) {
  auto slot = slot_;
  auto guard = co_await slot->lock.lock();
  if (!slot->conn) throw Error("No active connection");
  RDZ_TRACE(kTarget, "Sending message with ID: {}", msg_id);
  auto conn = slot->conn;
  // Its turn has come: the bytes go out whole even if the caller is cancelled.
  co_await runtime::run_whole(
      asio::async_write(conn->writer, asio::buffer(data.data(), data.size()), asio::use_awaitable));
}

asio::awaitable<std::uint32_t> TcpClient::send_command(std::shared_ptr<TcpClient> self,
                                                       AsyncMutex::Ticket ticket,
                                                       std::uint32_t msg_id,
                                                       std::vector<std::uint8_t> data) {
  auto client_guard = co_await self->lock_.lock_in_turn(std::move(ticket));
  std::exception_ptr failure;
  try {
    co_await self->send(msg_id, data);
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
