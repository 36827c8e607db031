#include "modbus/modbus_ctx.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "serial/serial_port.hpp"
#include "base/log.hpp"
#include "base/system_name.hpp"

namespace rdz::modbus {

namespace {
constexpr const char* kTarget = kModbusCtxTarget;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string values_list(std::span<const std::uint16_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}
}  // namespace

// The outcome of one attempt.
struct ModbusCtx::Attempt {
  enum class Kind { Reply, Exception, Failure, Timeout } kind = Kind::Timeout;
  std::vector<std::uint16_t> registers;
  std::uint8_t exception_code = 0;
  std::string failure;  // the client's error, debug form

  static Attempt fail(std::string what) { return {Kind::Failure, {}, 0, std::move(what)}; }
};

// The timeout of the link's attempts. One timer serves every attempt and is
// never cancelled when an attempt ends in time: it is re-armed only when it
// would fire too late for the attempt at hand, and when it fires early it just
// waits again for the attempt still running. An attempt thus costs no timer
// operation (no handler to wait for, no thread to wake) in the usual case.
// Everything here runs on the link's strand.
struct ModbusCtx::Deadline : std::enable_shared_from_this<Deadline> {
  using Clock = asio::steady_timer::clock_type;
  explicit Deadline(const asio::any_io_executor& strand) : timer(strand) {}

  // Guards the attempt `gen` until `when`.
  void arm(std::uint64_t gen, Clock::time_point when, asio::posix::stream_descriptor* s) {
    armed = gen;
    due = when;
    fired = false;
    stream = s;
    if (!waiting || expiry > due) wait_until(due);
  }
  // The attempt ended; a pending wait stays and finds nothing to do.
  void disarm() noexcept {
    armed = 0;
    stream = nullptr;
  }

  void wait_until(Clock::time_point when) {
    timer.expires_at(when);  // a wait still pending ends as aborted and is ignored
    waiting = true;
    expiry = when;
    const std::uint64_t id = ++wait_id;
    timer.async_wait([self = shared_from_this(), id](std::error_code ec) { self->on_wait(id, ec); });
  }

  void on_wait(std::uint64_t id, std::error_code ec) {
    if (ec || id != wait_id) return;  // superseded by a later wait
    waiting = false;
    if (armed == 0) return;
    if (Clock::now() < due) {
      wait_until(due);
      return;
    }
    fired = true;
    std::error_code ignored;
    stream->cancel(ignored);  // the attempt's read ends as aborted and sees `fired`
  }

  asio::steady_timer timer;
  std::uint64_t armed = 0;  // the attempt guarded now; 0: none
  std::uint64_t next_gen = 0;
  std::uint64_t wait_id = 0;
  Clock::time_point due{};
  Clock::time_point expiry{};
  bool waiting = false;
  bool fired = false;
  asio::posix::stream_descriptor* stream = nullptr;
};

namespace {

using Attempt = ModbusCtx::Attempt;
using Deadline = ModbusCtx::Deadline;

// Takes the owed replies that `bytes` hold whole off the account, each against
// the first owed request it frames as a reply to (replies come in turn: the
// oldest); bytes no owed reply can start with are skipped. Returns how many
// bytes were used; the rest may be the start of an owed reply.
std::size_t take_owed_replies(std::span<const std::uint8_t> bytes, std::vector<OwedReply>& owed) {
  std::size_t at = 0;
  while (at < bytes.size() && !owed.empty()) {
    const auto rest = bytes.subspan(at);
    bool may_start = false;
    auto taken = owed.end();
    for (auto it = owed.begin(); it != owed.end() && taken == owed.end(); ++it) {
      const FrameCheck check = check_reply(it->shape, rest);
      if (check.status == FrameStatus::Complete) {
        taken = it;
        at += check.length;
      } else if (check.status == FrameStatus::NeedMore) {
        may_start = true;
      }
    }
    if (taken != owed.end()) {
      owed.erase(taken);
      continue;
    }
    if (may_start) break;
    ++at;
  }
  return at;
}

bool owed_by(const std::vector<OwedReply>& owed, std::uint8_t slave) {
  return std::any_of(owed.begin(), owed.end(),
                     [slave](const OwedReply& o) { return o.shape.slave == slave; });
}

bool owed_by_another(const std::vector<OwedReply>& owed, std::uint8_t slave) {
  return std::any_of(owed.begin(), owed.end(),
                     [slave](const OwedReply& o) { return o.shape.slave != slave; });
}

// Takes the whole reply `frame` off the account when an owed request frames it.
void take_owed_reply(std::span<const std::uint8_t> frame, std::vector<OwedReply>& owed) {
  const auto it = std::find_if(owed.begin(), owed.end(), [frame](const OwedReply& o) {
    const FrameCheck check = check_reply(o.shape, frame);
    return check.status == FrameStatus::Complete && check.length == frame.size();
  });
  if (it != owed.end()) owed.erase(it);
}

// Drops the whole frames of slaves other than `slave` at the front of `bytes`
// (a late reply another hand still owed, landing in this exchange), each taken
// off the account. Returns how many bytes went; `incomplete` tells that the
// front is the start of such a frame, still coming in. Anything else at the
// front is left for the reply's own checks.
std::size_t drop_other_slaves_frames(std::uint8_t slave, std::span<const std::uint8_t> bytes,
                                     std::vector<OwedReply>& owed, bool& incomplete) {
  std::size_t at = 0;
  incomplete = false;
  while (at < bytes.size() && bytes[at] != slave) {
    const auto rest = bytes.subspan(at);
    const FrameCheck check = check_any_reply(rest);
    if (check.status == FrameStatus::NeedMore) incomplete = true;
    if (check.status != FrameStatus::Complete) break;
    take_owed_reply(rest.first(check.length), owed);
    RDZ_WARN(kTarget, "dropped a reply from slave {} that came while waiting for slave {}", rest[0],
             slave);
    at += check.length;
  }
  return at;
}

// Sends one request and reads its reply, framed by length, until `deadline`
// fires; `unread` are bytes already taken off the line, read first. A whole
// frame read, whatever it holds, is a reply owed no more. Returns the outcome;
// throws only when the caller cancelled.
asio::awaitable<ModbusCtx::Attempt> exchange(serial::SerialPort* port, const Request& request,
                                             const Deadline& deadline,
                                             std::vector<OwedReply>& owed,
                                             std::vector<std::uint8_t>& unread) {
  auto& stream = port->stream();
  // A request fits the driver's buffer: written at once, it costs no trip
  // through the reactor. What does not fit goes the asynchronous way.
  std::size_t sent = 0;
  for (;;) {
    ssize_t n = ::write(stream.native_handle(), request.frame.data() + sent,
                        request.frame.size() - sent);
    if (n > 0) sent += static_cast<std::size_t>(n);
    if (sent == request.frame.size() || (n < 0 && errno != EINTR)) break;
  }
  if (sent < request.frame.size()) {
    auto [wec, written] = co_await asio::async_write(
        stream, asio::buffer(request.frame.data() + sent, request.frame.size() - sent), kTuple);
    (void)written;
    if (deadline.fired) co_return Attempt{};
    if (wec == asio::error::operation_aborted) throw asio::system_error(wec);
    if (wec) co_return Attempt::fail(fmt::format("Transport({:?})", wec.message()));
  }

  std::array<std::uint8_t, 512> buf{};  // holds the longest reply twice
  std::size_t have = std::min(unread.size(), buf.size());
  std::copy_n(unread.begin(), have, buf.begin());
  unread.clear();
  for (bool read_first = have == 0;; read_first = true) {
    if (deadline.fired) co_return Attempt{};
    if (read_first) {
      auto [ec, n] = co_await stream.async_read_some(
          asio::buffer(buf.data() + have, buf.size() - have), kTuple);
      if (ec == asio::error::operation_aborted) {
        if (deadline.fired) co_return Attempt{};
        throw asio::system_error(ec);
      }
      if (ec == asio::error::eof) co_return Attempt::fail("Transport(\"end of stream\")");
      if (ec) co_return Attempt::fail(fmt::format("Transport({:?})", ec.message()));
      have += n;
    }
    bool incomplete = false;
    const std::size_t dropped =
        drop_other_slaves_frames(request.slave, {buf.data(), have}, owed, incomplete);
    std::memmove(buf.data(), buf.data() + dropped, have - dropped);
    have -= dropped;
    if (incomplete || have == 0) continue;
    std::span<const std::uint8_t> bytes(buf.data(), have);
    FrameCheck check = check_reply(request, bytes);
    if (check.status == FrameStatus::NeedMore) continue;
    take_owed_replies(bytes, owed);
    // The deadline's handler may still be queued behind this read: a reply
    // completed after the limit is a timeout all the same.
    if (Deadline::Clock::now() > deadline.due) co_return Attempt{};
    if (check.status == FrameStatus::Invalid)
      co_return Attempt::fail(fmt::format("Protocol({:?})", check.problem));
    // Bytes beyond the frame are stale; the next attempt flushes them.
    Reply reply;
    std::string problem;
    if (!decode_reply(request, bytes.first(check.length), reply, problem))
      co_return Attempt::fail(fmt::format("Protocol({:?})", problem));
    if (reply.is_exception)
      co_return Attempt{Attempt::Kind::Exception, {}, reply.exception_code, {}};
    co_return Attempt{Attempt::Kind::Reply, std::move(reply.registers), 0, {}};
  }
}

// Runs on the link's strand, as the deadline's handler does. The request is
// owed a reply from the moment it goes out, until a reply is read for it:
// a timeout or a cancellation leaves it owed.
asio::awaitable<ModbusCtx::Attempt> attempt_on_strand(serial::SerialPort* port,
                                                      std::shared_ptr<Deadline> deadline,
                                                      Request request,
                                                      std::chrono::microseconds limit,
                                                      std::chrono::microseconds owed_for,
                                                      std::vector<OwedReply>* owed,
                                                      std::vector<std::uint8_t>* unread) {
  if (port == nullptr || !port->is_open()) co_return Attempt::fail("NotConnected");
  // A late reply to an abandoned attempt must not pass for this one's. While
  // another slave still owes one, its first bytes may be in already: they stay,
  // and its whole frame is dropped as it comes, where a flush would leave its
  // tail to read as garbage.
  if (!owed_by_another(*owed, request.slave)) {
    port->flush_input();
    unread->clear();
  }
  struct Disarm {
    Deadline& d;
    ~Disarm() { d.disarm(); }
  };
  const auto now = Deadline::Clock::now();
  deadline->arm(++deadline->next_gen, now + limit, &port->stream());
  Disarm disarm{*deadline};
  owed->push_back({Request{{}, request.slave, request.function, request.address, request.count,
                           request.value},
                   now + owed_for});
  co_return co_await exchange(port, request, *deadline, *owed, *unread);
}

// Takes the owed replies that `unread` holds whole off the account; keeps what
// may be the start of one still coming.
void take_unread(std::vector<std::uint8_t>& unread, std::vector<OwedReply>& owed) {
  const std::size_t used = take_owed_replies(unread, owed);
  if (used > 0) RDZ_DEBUG(kTarget, "dropped {} bytes of late replies", used);
  if (owed.empty()) unread.clear();
  else unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(used));
}

// Drops the replies `slave` still owes as they come, until each has come or is
// due, so that none passes for the reply of its next request (RTU replies
// carry no request id). Replies of other slaves are dropped on the way too.
// Throws only when the caller cancelled.
asio::awaitable<void> settle_on_strand(serial::SerialPort* port, std::vector<OwedReply>* owed,
                                       std::vector<std::uint8_t>* unread, std::uint8_t slave) {
  using namespace asio::experimental::awaitable_operators;
  if (port == nullptr || !port->is_open()) {
    owed->clear();  // the next attempt reports the port's state
    unread->clear();
    co_return;
  }
  take_unread(*unread, *owed);
  std::array<std::uint8_t, 512> buf{};  // holds the longest reply twice
  std::size_t have = std::min(unread->size(), buf.size());
  std::copy_n(unread->begin(), have, buf.begin());
  unread->clear();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(*owed, [now](const OwedReply& o) { return o.due <= now; });
    if (!owed_by(*owed, slave)) break;
    auto due = now + std::chrono::hours(1);
    for (const OwedReply& o : *owed)
      if (o.shape.slave == slave) due = std::min(due, o.due);
    timer.expires_at(due);
    auto outcome = co_await (
        port->stream().async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple) ||
        timer.async_wait(kTuple));
    const std::error_code ec =
        outcome.index() == 0 ? std::get<0>(std::get<0>(outcome)) : std::get<0>(std::get<1>(outcome));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (outcome.index() == 1) continue;
    if (ec) {
      owed->clear();  // the next attempt reports the failure
      co_return;
    }
    have += std::get<1>(std::get<0>(outcome));
    const std::size_t used = take_owed_replies({buf.data(), have}, *owed);
    if (used > 0) RDZ_DEBUG(kTarget, "dropped {} bytes of late replies", used);
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
  }
  // The start of another slave's reply stays for the next attempt; the rest
  // goes with that attempt's flush.
  if (!owed->empty()) unread->assign(buf.data(), buf.data() + have);
}

// Takes what the line holds now, without waiting, and the owed replies in it
// off the account.
void drain_on_strand(serial::SerialPort* port, std::vector<OwedReply>* owed,
                     std::vector<std::uint8_t>* unread) {
  if (port == nullptr || !port->is_open()) return;
  std::array<std::uint8_t, 512> chunk{};
  for (;;) {  // the port is non-blocking: a read ends when the line is empty
    const ssize_t n = ::read(port->stream().native_handle(), chunk.data(), chunk.size());
    if (n <= 0) break;
    unread->insert(unread->end(), chunk.data(), chunk.data() + n);
  }
  take_unread(*unread, *owed);
  if (unread->size() > chunk.size()) unread->clear();  // no reply is this long: garbage
}

}  // namespace

ModbusCtx::ModbusCtx(std::string port_name, std::uint32_t baud_rate, std::uint8_t slave,
                     asio::strand<asio::any_io_executor> strand,
                     std::unique_ptr<serial::SerialPort> port)
    : port_name_(std::move(port_name)),
      baud_rate_(baud_rate),
      slave_(slave),
      strand_(std::move(strand)),
      port_(std::move(port)),
      deadline_(std::make_shared<Deadline>(strand_)) {}

ModbusCtx::ModbusCtx(ModbusCtx&&) noexcept = default;
ModbusCtx& ModbusCtx::operator=(ModbusCtx&&) noexcept = default;
ModbusCtx::~ModbusCtx() = default;

ModbusCtx ModbusCtx::open_rtu(const asio::any_io_executor& executor, const std::string& port_name,
                              std::uint32_t baud_rate, std::uint8_t slave) {
  RDZ_INFO(kTarget, "open serial port: {}, baudrate: {}", base::shown_name(port_name), baud_rate);
  auto strand = asio::make_strand(executor);
  auto port = std::make_unique<serial::SerialPort>(strand, port_name, baud_rate);
  RDZ_INFO(kTarget, "serial port opened: {}", port_name);
  return ModbusCtx(port_name, baud_rate, slave, std::move(strand), std::move(port));
}

bool ModbusCtx::is_open() const { return port_ && port_->is_open(); }

asio::awaitable<void> ModbusCtx::close_serial() {
  if (port_) port_->close();
  co_return;
}

void ModbusCtx::select_slave(std::uint8_t slave) {
  if (slave != slave_) slave_ = slave;
}

namespace {
// True when the calling coroutine runs on the link's own strand: the attempt,
// its reads and the deadline's handler then never run at once, and the attempt
// needs no hop to the strand and back.
bool on_link_strand(const asio::any_io_executor& ex,
                    const asio::strand<asio::any_io_executor>& strand) {
  const auto* s = ex.target<asio::strand<asio::any_io_executor>>();
  return s != nullptr && *s == strand;
}

// Runs `task` on the link's strand: at once when the caller is on it, else
// through a hop there and back.
template <class T>
asio::awaitable<T> on_strand(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> task) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (on_link_strand(ex, strand)) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<void> drain_late_replies(serial::SerialPort* port, std::vector<OwedReply>* owed,
                                         std::vector<std::uint8_t>* unread) {
  drain_on_strand(port, owed, unread);
  co_return;
}
}  // namespace

asio::awaitable<ModbusCtx::Attempt> ModbusCtx::attempt(const Request& request,
                                                       std::chrono::microseconds limit,
                                                       std::chrono::microseconds owed_for) {
  co_return co_await on_strand(
      strand_, attempt_on_strand(port_.get(), deadline_, request, limit, owed_for, &owed_, &unread_));
}

bool ModbusCtx::owes(std::uint8_t slave) {
  if (owed_.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(owed_, [now](const OwedReply& o) { return o.due <= now; });
  return is_open() && owed_by(owed_, slave);
}

asio::awaitable<void> ModbusCtx::settle_line(std::uint8_t slave) {
  if (!owes(slave)) co_return;
  RDZ_DEBUG(kTarget, "settling the line: a reply may still be on its way");
  co_await on_strand(strand_, settle_on_strand(port_.get(), &owed_, &unread_, slave));
}

asio::awaitable<void> ModbusCtx::take_late_replies() {
  if (owed_.empty()) co_return;
  co_await on_strand(strand_, drain_late_replies(port_.get(), &owed_, &unread_));
}

// A place in the line of calls waiting for their slave's owed reply; left on
// every path, cancellation included.
class SharedModbusCtx::InLine {
 public:
  InLine(std::shared_ptr<State> state, std::uint8_t slave) : state_(std::move(state)) {
    std::lock_guard guard(state_->line_mutex);
    id_ = ++state_->last_id;
    state_->line.emplace_back(slave, id_);
    state_->in_line.fetch_add(1, std::memory_order_relaxed);
  }
  InLine(const InLine&) = delete;
  InLine& operator=(const InLine&) = delete;
  ~InLine() {
    std::lock_guard guard(state_->line_mutex);
    std::erase_if(state_->line, [this](const auto& entry) { return entry.second == id_; });
    state_->in_line.fetch_sub(1, std::memory_order_relaxed);
  }
  // True when no earlier call to the same slave waits.
  bool first() const {
    std::lock_guard guard(state_->line_mutex);
    const auto me = std::find_if(state_->line.begin(), state_->line.end(),
                                 [this](const auto& entry) { return entry.second == id_; });
    return std::none_of(state_->line.begin(), me,
                        [me](const auto& entry) { return entry.first == me->first; });
  }
  static bool waiting(State& state, std::uint8_t slave) {
    if (state.in_line.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard guard(state.line_mutex);
    return std::any_of(state.line.begin(), state.line.end(),
                       [slave](const auto& entry) { return entry.first == slave; });
  }

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

asio::awaitable<SharedModbusCtx::Lock> SharedModbusCtx::lock_for(std::uint8_t slave,
                                                                 AsyncMutex::Ticket ticket) const {
  auto state = state_;
  auto guard = co_await state->mutex.lock(std::move(ticket));
  ModbusCtx* ctx = &state->ctx;
  if (!ctx->owes(slave) && !InLine::waiting(*state, slave))
    co_return Lock(std::move(guard), std::move(state), ctx);
  // The wait for this slave's late reply must not hold the other slaves up.
  InLine place(state, slave);
  guard.unlock();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kOwedPoll);
    co_await timer.async_wait(asio::use_awaitable);
    Lock again = co_await lock();
    co_await again->take_late_replies();
    if (place.first() && !again->owes(slave)) co_return again;
  }
}

std::string ModbusCtx::OpText::str() const {
  if (std::string_view(field) == "data")
    return fmt::format("{}(address: {}, {}: {})", name, address, field, values_list(data));
  return fmt::format("{}(address: {}, {}: {})", name, address, field, value);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusCtx::request_with_retry(Request request,
                                                                          OpText op) {
  RDZ_TRACE(kTarget, "{}", op.str());
  const auto limit = attempt_limit(baud_rate_, request.frame.size(), request.reply_length());
  const auto owed_for = late_reply_bound(baud_rate_, request.frame.size(), request.reply_length());
  co_await settle_line(request.slave);
  // No settling between attempts: a retry asks the same question, so the
  // reply owed to an earlier attempt is as good as its own.
  for (int n = 0; n < kAttempts; ++n) {
    Attempt outcome = co_await attempt(request, limit, owed_for);
    switch (outcome.kind) {
      case Attempt::Kind::Reply:
        co_return std::move(outcome.registers);
      case Attempt::Kind::Exception:
        RDZ_WARN(kTarget, "{} failed with exception: {}, retry {}/{}", op.str(),
                 exception_name(outcome.exception_code), n, kAttempts);
        break;
      case Attempt::Kind::Failure:
        RDZ_WARN(kTarget, "{} failed: {}, retry {}/{}", op.str(), outcome.failure, n, kAttempts);
        break;
      case Attempt::Kind::Timeout:
        RDZ_WARN(kTarget, "{} timeout, retry {}/{}", op.str(), n, kAttempts);
        break;
    }
  }
  throw Error(fmt::format("{} failed after {} attempts", op.str(), kAttempts));
}

asio::awaitable<void> ModbusCtx::one_shot_write(Request request, OpText op) {
  RDZ_TRACE(kTarget, "{}", op.str());
  co_await settle_line(request.slave);
  Attempt outcome = co_await attempt(
      request, kOneShotWait,
      late_reply_bound(baud_rate_, request.frame.size(), request.reply_length()));
  switch (outcome.kind) {
    case Attempt::Kind::Reply:
    case Attempt::Kind::Exception:
      co_return;
    case Attempt::Kind::Timeout:
      // The slave restarts or changes mode, often before replying.
      RDZ_INFO(kTarget, "{}: no reply within {} ms, taken as done", op.str(), kOneShotWait.count());
      co_return;
    case Attempt::Kind::Failure:
      break;
  }
  throw Error(outcome.failure);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusCtx::read_registers(std::uint8_t function,
                                                                      std::uint16_t address,
                                                                      std::uint16_t count) {
  // The text is built only when a log record or an error needs it.
  OpText op{function == kReadHolding ? "read_holding_registers" : "read_input_registers", "count",
            address, count};
  if (count == 0 || count > kMaxReadCount)
    throw Error(
        fmt::format("{} refused: count {} is outside 1 to {}", op.str(), count, kMaxReadCount));
  co_return co_await request_with_retry(read_request(slave_, function, address, count), op);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusCtx::read_holding_registers(
    std::uint16_t address, std::uint16_t count) {
  return read_registers(kReadHolding, address, count);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusCtx::read_input_registers(std::uint16_t address,
                                                                            std::uint16_t count) {
  return read_registers(kReadInput, address, count);
}

asio::awaitable<void> ModbusCtx::write_single_register(std::uint16_t address, std::uint16_t value) {
  OpText op{"write_single_register", "value", address, value};
  co_await request_with_retry(write_single_request(slave_, address, value), op);
}

asio::awaitable<void> ModbusCtx::write_single_register_once(std::uint16_t address,
                                                            std::uint16_t value) {
  OpText op{"write_single_register", "value", address, value};
  co_await one_shot_write(write_single_request(slave_, address, value), op);
}

asio::awaitable<void> ModbusCtx::write_multiple_registers(std::uint16_t address,
                                                          std::vector<std::uint16_t> data) {
  // `data` outlives the request: this frame waits for it.
  OpText op{"write_multiple_registers", "data", address, 0, data};
  if (data.empty() || data.size() > kMaxWriteCount)
    throw Error(fmt::format("{} refused: {} values, a write takes 1 to {}", op.str(), data.size(),
                            kMaxWriteCount));
  co_await request_with_retry(write_multiple_request(slave_, address, data), op);
}

asio::awaitable<std::vector<std::uint16_t>> ModbusCtx::read_holding_registers_from(
    std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  select_slave(slave);
  co_return co_await read_holding_registers(address, count);
}

asio::awaitable<std::uint16_t> ModbusCtx::read_holding_register(std::uint8_t slave,
                                                                std::uint16_t address) {
  select_slave(slave);
  // A reply is checked to carry exactly the registers asked for.
  co_return (co_await read_registers(kReadHolding, address, 1)).front();
}

asio::awaitable<bool> ModbusCtx::read_holding_register_bool(std::uint8_t slave,
                                                            std::uint16_t address) {
  co_return (co_await read_holding_register(slave, address)) != 0;
}

asio::awaitable<std::vector<std::uint16_t>> ModbusCtx::read_input_registers_from(
    std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  select_slave(slave);
  co_return co_await read_input_registers(address, count);
}

asio::awaitable<std::uint16_t> ModbusCtx::read_input_register(std::uint8_t slave,
                                                              std::uint16_t address) {
  select_slave(slave);
  co_return (co_await read_registers(kReadInput, address, 1)).front();
}

asio::awaitable<void> ModbusCtx::write_single_register_to(std::uint8_t slave,
                                                          std::uint16_t address,
                                                          std::uint16_t value) {
  select_slave(slave);
  co_await write_single_register(address, value);
}

asio::awaitable<void> ModbusCtx::write_single_register_once_to(std::uint8_t slave,
                                                               std::uint16_t address,
                                                               std::uint16_t value) {
  select_slave(slave);
  co_await write_single_register_once(address, value);
}

asio::awaitable<void> ModbusCtx::write_multiple_registers_to(std::uint8_t slave,
                                                             std::uint16_t address,
                                                             std::vector<std::uint16_t> data) {
  select_slave(slave);
  co_await write_multiple_registers(address, std::move(data));
}

}  // namespace rdz::modbus
