#pragma once
// The Modbus RTU link to one RS-485 bus of hands: the open port, the slave the
// link addresses now, and register requests bounded to three attempts.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "runtime/async_mutex.hpp"

namespace rdz::serial {
class SerialPort;
}

namespace rdz::modbus {

inline constexpr const char* kModbusCtxTarget = "ra_duvuvi_zaz::modbus::modbus_ctx";
inline constexpr int kAttempts = 3;
// How long a one-shot write waits for its reply before taking it as done.
inline constexpr std::chrono::milliseconds kOneShotWait{1000};
// How often the first call in line for a slave that still owes a reply asks
// the link again: a reply that comes is noticed within this, at the cost of one
// turn of the lock.
inline constexpr std::chrono::milliseconds kOwedPoll{5};

// A reply the link is still owed: a request went out and no reply has been
// taken for it yet (its attempt timed out, or its operation was cancelled).
struct OwedReply {
  Request shape;  // the request without its frame: what its reply looks like
  std::chrono::steady_clock::time_point due;  // taken for lost after this
};

// Every operation needs exclusive use (hold the SharedModbusCtx lock).
// Failures are thrown as rdz::Error.
class ModbusCtx {
 public:
  // Opens the port raw 8N1 at `baud_rate` and addresses `slave`. Synchronous.
  // The link's I/O runs on a strand of `executor`.
  static ModbusCtx open_rtu(const asio::any_io_executor& executor, const std::string& port_name,
                            std::uint32_t baud_rate, std::uint8_t slave);

  ModbusCtx(ModbusCtx&&) noexcept;
  ModbusCtx& operator=(ModbusCtx&&) noexcept;
  ~ModbusCtx();

  const std::string& port_name() const { return port_name_; }
  std::uint32_t baud_rate() const { return baud_rate_; }
  std::uint8_t slave() const { return slave_; }
  bool is_open() const;
  // The strand the link's I/O runs on. Operations started on it run their
  // attempts in place; from anywhere else each attempt hops there and back.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Closes the port; closing a closed link succeeds again.
  asio::awaitable<void> close_serial();

  // Addresses `slave` from now on; nothing goes on the wire.
  void select_slave(std::uint8_t slave);

  // True while a reply `slave` owes may still come: a request to it now would
  // first wait for that reply. Cheap when nothing is owed.
  bool owes(std::uint8_t slave);
  // Takes the replies come so far off the account, without waiting.
  asio::awaitable<void> take_late_replies();

  // Primitives on the current slave.
  asio::awaitable<std::vector<std::uint16_t>> read_holding_registers(std::uint16_t address,
                                                                     std::uint16_t count);
  asio::awaitable<std::vector<std::uint16_t>> read_input_registers(std::uint16_t address,
                                                                   std::uint16_t count);
  asio::awaitable<void> write_single_register(std::uint16_t address, std::uint16_t value);
  asio::awaitable<void> write_multiple_registers(std::uint16_t address,
                                                 std::vector<std::uint16_t> data);
  // A write sent exactly once, for a register whose write may make the slave
  // go away before it replies (a restart, an upgrade mode): a reply, or none
  // within kOneShotWait, is done; an exception reply (the slave refused) and
  // a transport or frame failure throw.
  asio::awaitable<void> write_single_register_once(std::uint16_t address, std::uint16_t value);

  // Slave-aware operations: select the slave once, then one primitive.
  asio::awaitable<std::vector<std::uint16_t>> read_holding_registers_from(std::uint8_t slave,
                                                                          std::uint16_t address,
                                                                          std::uint16_t count);
  asio::awaitable<std::uint16_t> read_holding_register(std::uint8_t slave, std::uint16_t address);
  asio::awaitable<bool> read_holding_register_bool(std::uint8_t slave, std::uint16_t address);
  asio::awaitable<std::vector<std::uint16_t>> read_input_registers_from(std::uint8_t slave,
                                                                        std::uint16_t address,
                                                                        std::uint16_t count);
  asio::awaitable<std::uint16_t> read_input_register(std::uint8_t slave, std::uint16_t address);
  asio::awaitable<void> write_single_register_to(std::uint8_t slave, std::uint16_t address,
                                                 std::uint16_t value);
  asio::awaitable<void> write_multiple_registers_to(std::uint8_t slave, std::uint16_t address,
                                                    std::vector<std::uint16_t> data);
  asio::awaitable<void> write_single_register_once_to(std::uint8_t slave, std::uint16_t address,
                                                      std::uint16_t value);

 // Outcome of one attempt (defined in the .cpp).
  struct Attempt;
  // How a request names itself in logs and errors; formatted only when used.
  // The attempt timeout, shared with its timer's handler (defined in the .cpp).
  struct Deadline;
  struct OpText {
    const char* name;
    const char* field;  // "count", "value" or "data"
    std::uint16_t address;
    std::uint16_t value = 0;
    std::span<const std::uint16_t> data{};
    std::string str() const;
  };

 private:
  ModbusCtx(std::string port_name, std::uint32_t baud_rate, std::uint8_t slave,
            asio::strand<asio::any_io_executor> strand, std::unique_ptr<serial::SerialPort> port);

  asio::awaitable<std::vector<std::uint16_t>> read_registers(std::uint8_t function,
                                                             std::uint16_t address,
                                                             std::uint16_t count);
  asio::awaitable<std::vector<std::uint16_t>> request_with_retry(Request request, OpText op);
  asio::awaitable<void> one_shot_write(Request request, OpText op);
  asio::awaitable<Attempt> attempt(const Request& request, std::chrono::microseconds limit,
                                   std::chrono::microseconds owed_for);
  // Drops the replies `slave` still owes to an earlier operation as they come,
  // and waits until each has come or is due.
  asio::awaitable<void> settle_line(std::uint8_t slave);

  std::string port_name_;
  std::uint32_t baud_rate_;
  std::uint8_t slave_;
  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<serial::SerialPort> port_;
  std::shared_ptr<Deadline> deadline_;
  // Oldest first. RTU replies carry no request id: one of these taken for the
  // reply of another operation's request would be read as its data.
  std::vector<OwedReply> owed_;
  // Bytes taken off the line but not framed yet: the start of an owed reply.
  std::vector<std::uint8_t> unread_;
};

// A reference-counted ModbusCtx behind a FIFO async mutex. Copies share the
// link; the port closes when the last copy and the last operation let go.
class SharedModbusCtx {
 public:
  class Lock {
   public:
    ModbusCtx& operator*() const { return *ctx_; }
    ModbusCtx* operator->() const { return ctx_; }
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class SharedModbusCtx;
    Lock(AsyncMutex::Guard guard, std::shared_ptr<void> keep, ModbusCtx* ctx)
        : keep_(std::move(keep)), guard_(std::move(guard)), ctx_(ctx) {}
    std::shared_ptr<void> keep_;
    AsyncMutex::Guard guard_;  // unlocks before the link can go
    ModbusCtx* ctx_;
  };

  explicit SharedModbusCtx(ModbusCtx ctx)
      : state_(std::make_shared<State>(std::move(ctx))) {}

  // A place in the queue taken now, at call time, to keep call order.
  AsyncMutex::Ticket reserve() const { return state_->mutex.reserve(); }
  asio::awaitable<Lock> lock(AsyncMutex::Ticket ticket) const {
    auto state = state_;
    auto guard = co_await state->mutex.lock(std::move(ticket));
    ModbusCtx* ctx = &state->ctx;
    co_return Lock(std::move(guard), std::move(state), ctx);
  }
  asio::awaitable<Lock> lock() const { return lock(reserve()); }

  // The lock for a request to `slave`. While that slave still owes a reply,
  // the call lets the link serve the other slaves and waits in line behind the
  // earlier calls to the same slave (their order stays call order); the first
  // in line asks again every kOwedPoll. With nothing owed, this is lock() and
  // one test.
  asio::awaitable<Lock> lock_for(std::uint8_t slave, AsyncMutex::Ticket ticket) const;

  // The link's strand: operations spawned there run without thread hops.
  asio::any_io_executor executor() const { return state_->ctx.strand(); }

  long use_count() const { return state_.use_count(); }
  bool same_link(const SharedModbusCtx& other) const { return state_ == other.state_; }

 private:
  // Calls to one slave waiting for its owed reply: the turn is held by the one
  // that asks the link again, places in call order.
  struct Line {
    AsyncMutex turn;
    std::size_t calls = 0;  // in the line, the one whose turn it is included
  };
  struct State {
    explicit State(ModbusCtx c) : ctx(std::move(c)) {}
    AsyncMutex mutex;
    ModbusCtx ctx;
    // The line of each slave that calls wait in for its owed reply; made the
    // first time one waits and kept. `line_mutex` is never held across a
    // suspension.
    std::mutex line_mutex;
    std::map<std::uint8_t, Line> lines;
    std::atomic<std::size_t> in_line{0};  // spares the usual call the line's mutex
  };
  class InLine;
  std::shared_ptr<State> state_;
};

}  // namespace rdz::modbus
