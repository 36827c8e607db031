#include "modbus/modbus_ctx.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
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
#include <limits>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.hpp"
#include "base/os_error.hpp"
#include "serial/read_now.hpp"
#include "serial/serial_port.hpp"
#include "base/log.hpp"
#include "base/system_name.hpp"
#include "runtime/call_executor.hpp"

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
    in_time = 0;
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
    // What the line holds at this moment came in time, however late this
    // handler ran: the attempt reads it before it takes itself for timed out.
    in_time = serial::bytes_waiting(*stream);
  }

  asio::steady_timer timer;
  std::uint64_t armed = 0;  // the attempt guarded now; 0: none
  std::uint64_t next_gen = 0;
  std::uint64_t wait_id = 0;
  Clock::time_point due{};
  Clock::time_point expiry{};
  bool waiting = false;
  bool fired = false;
  std::size_t in_time = 0;  // fired: bytes the line held then, still unread
  asio::posix::stream_descriptor* stream = nullptr;
};

namespace {

using Attempt = ModbusCtx::Attempt;
using Deadline = ModbusCtx::Deadline;

// Walks bytes that came off the line, from the front: a whole frame an owed
// reply accounts for comes off that reply's account (the oldest first, as
// replies come in turn), any other whole frame is dropped, and a byte no frame
// starts with is skipped. Stops at the first byte that may start a reply owed
// by a slave `keeps` names: the rest is that reply, still coming. Returns how
// many bytes went.
template <class Keeps>
std::size_t take_whole_frames(std::span<const std::uint8_t> bytes, std::vector<OwedReply>& owed,
                              Keeps keeps) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto rest = bytes.subspan(at);
    bool may_start = false;
    auto taken = owed.end();
    for (auto it = owed.begin(); it != owed.end() && taken == owed.end(); ++it) {
      const FrameCheck check = check_reply(it->shape, rest);
      if (check.status == FrameStatus::Complete) {
        taken = it;
        at += check.length;
      } else if (check.status == FrameStatus::NeedMore && keeps(it->shape.slave)) {
        may_start = true;
      }
    }
    if (taken != owed.end()) {
      owed.erase(taken);
      continue;
    }
    if (may_start) break;
    const FrameCheck any = check_any_reply(rest);
    at += any.status == FrameStatus::Complete ? any.length : 1;
  }
  return at;
}

bool owed_by(const std::vector<OwedReply>& owed, std::uint8_t slave) {
  return std::any_of(owed.begin(), owed.end(),
                     [slave](const OwedReply& o) { return o.shape.slave == slave; });
}

// Takes the whole reply `frame` off the account when an owed request frames it.
void take_owed_reply(std::span<const std::uint8_t> frame, std::vector<OwedReply>& owed) {
  const auto it = std::find_if(owed.begin(), owed.end(), [frame](const OwedReply& o) {
    const FrameCheck check = check_reply(o.shape, frame);
    return check.status == FrameStatus::Complete && check.length == frame.size();
  });
  if (it != owed.end()) owed.erase(it);
}

// Appends what the line holds now to `unread`, without waiting. Returns the
// line's failure (the end of the stream included), if any.
std::error_code read_waiting(serial::SerialPort* port, std::vector<std::uint8_t>& unread) {
  std::array<std::uint8_t, 512> chunk{};
  for (;;) {
    const serial::ReadNow got = serial::read_now(port->stream(), chunk);
    if (got.bytes == 0) return got.error;
    unread.insert(unread.end(), chunk.data(), chunk.data() + got.bytes);
  }
}

// What the line holds before a request to `slave` goes out came before it and
// is never its reply: owed replies in it come off their account, the rest is
// dropped, but for the start of a reply another slave owes, kept to be framed
// whole (a flush would leave its tail to read as garbage).
void clear_line(serial::SerialPort* port, std::uint8_t slave, std::vector<OwedReply>& owed,
                std::vector<std::uint8_t>& unread) {
  if (owed.empty()) {
    port->flush_input();
    unread.clear();
    return;
  }
  read_waiting(port, unread);
  const std::size_t used =
      take_whole_frames(unread, owed, [slave](std::uint8_t owing) { return owing != slave; });
  unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(used));
}

// The bytes an exchange has read. Those before `fresh` were kept from the line
// before its request went out: they may finish another slave's reply, never
// start this request's.
struct Inbox {
  std::array<std::uint8_t, 512> bytes{};  // holds the longest reply twice
  std::size_t have = 0;
  std::size_t fresh = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), have}; }
  void erase(std::size_t at, std::size_t n) {
    std::memmove(bytes.data() + at, bytes.data() + at + n, have - at - n);
    have -= n;
    if (fresh > at) fresh = fresh >= at + n ? fresh - n : at;
  }
  // Hands the bytes from `from` on to the next look at the line.
  void keep_from(std::size_t from, std::vector<std::uint8_t>& unread) const {
    unread.assign(bytes.data() + std::min(from, have), bytes.data() + have);
  }
};

// What an exchange's bytes hold for its request.
struct Found {
  enum class Kind { Nothing, Reply, Bad } kind = Kind::Nothing;
  std::size_t at = 0;  // Reply, Bad: where the frame starts, and its length
  std::size_t length = 0;
  Reply reply;          // Reply
  std::string problem;  // Bad: why the frame is not the reply
};

// Looks for the request's reply (its slave, function and length, a good CRC)
// wherever it starts among the bytes read after the request went out, so that
// noise, or a header whose frame never comes, does not hide it. A whole frame
// of the asked slave that fails those checks is the reply gone bad when nothing
// follows it. Whole frames on the way come off their account and out of the
// inbox; so do the bytes that can no longer start a frame.
Found search_reply(const Request& request, Inbox& in, std::vector<OwedReply>& owed) {
  // The first byte that may start a frame still coming; none: all can go.
  std::size_t pending = std::numeric_limits<std::size_t>::max();
  for (std::size_t at = 0; at < in.have;) {
    const auto rest = in.view().subspan(at);
    if (at >= in.fresh && rest.size() >= 2 && rest[0] == request.slave &&
        (rest[1] & 0x7F) == request.function) {
      Found found;
      const FrameCheck own = check_reply(request, rest);
      std::size_t whole = 0;
      if (own.status == FrameStatus::Complete) {
        whole = own.length;
        if (decode_reply(request, rest.first(whole), found.reply, found.problem)) {
          found.kind = Found::Kind::Reply;
          found.at = at;
          found.length = whole;
          return found;
        }
      } else if (own.status == FrameStatus::Invalid) {
        const std::size_t by_header = check_any_reply(rest).length;
        if (by_header != 0 && by_header <= rest.size()) whole = by_header;
        found.problem = own.problem;
      }
      if (whole != 0 && whole == rest.size()) {
        found.kind = Found::Kind::Bad;
        found.at = at;
        found.length = whole;
        return found;
      }
    }
    const FrameCheck any = check_any_reply(rest);
    if (any.status == FrameStatus::Complete) {
      take_owed_reply(rest.first(any.length), owed);
      RDZ_WARN(kTarget, "dropped a reply from slave {} that came while waiting for slave {}", rest[0],
               request.slave);
      in.erase(at, any.length);
      continue;
    }
    if (any.status == FrameStatus::NeedMore) pending = std::min(pending, at);
    ++at;
  }
  in.erase(0, std::min(pending, in.have));
  return {};
}

// Sends one request and reads its reply until `deadline` fires, and then what
// the line held at that moment; `unread` are bytes kept from the line before
// the request, read first. Whole frames read on the way come off the account
// of owed replies; what is left when the exchange ends is handed back in
// `unread`. Returns the outcome; throws only when the caller cancelled.
asio::awaitable<ModbusCtx::Attempt> exchange(serial::SerialPort* port, const Request& request,
                                             Deadline& deadline,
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
    if (wec == asio::error::operation_aborted) {
      if (deadline.fired) co_return Attempt{};  // cut short: no reply can be its
      throw asio::system_error(wec);
    }
    if (wec) co_return Attempt::fail(fmt::format("Transport({:?})", base::error_words(wec)));
  }

  Inbox in;
  in.have = in.fresh = std::min(unread.size(), in.bytes.size());
  std::copy_n(unread.begin(), in.have, in.bytes.begin());
  unread.clear();
  for (bool read_first = in.have == 0;; read_first = true) {
    if (read_first && deadline.fired) {
      // Only what the line held when the deadline fired: it came in time.
      const std::size_t room = std::min(deadline.in_time, in.bytes.size() - in.have);
      const serial::ReadNow got = serial::read_now(stream, {in.bytes.data() + in.have, room});
      if (got.bytes == 0) {
        in.keep_from(0, unread);
        co_return Attempt{};
      }
      deadline.in_time -= got.bytes;
      in.have += got.bytes;
    } else if (read_first) {
      auto [ec, n] = co_await stream.async_read_some(
          asio::buffer(in.bytes.data() + in.have, in.bytes.size() - in.have), kTuple);
      if (ec == asio::error::operation_aborted) {
        if (deadline.fired) continue;
        in.keep_from(0, unread);
        throw asio::system_error(ec);
      }
      if (ec == asio::error::eof) co_return Attempt::fail("Transport(\"end of stream\")");
      if (ec) co_return Attempt::fail(fmt::format("Transport({:?})", base::error_words(ec)));
      in.have += n;
    }
    Found found = search_reply(request, in, owed);
    if (found.kind == Found::Kind::Nothing) continue;
    // A reply, or the reply gone bad: whatever came before it cannot be the
    // start of a frame still coming; what came after is left for the next look.
    take_owed_reply(in.view().subspan(found.at, found.length), owed);
    in.keep_from(found.at + found.length, unread);
    // A reply the read completed is a reply, however late the deadline's
    // handler runs behind it.
    if (found.kind == Found::Kind::Bad)
      co_return Attempt::fail(fmt::format("Protocol({:?})", found.problem));
    if (found.reply.is_exception)
      co_return Attempt{Attempt::Kind::Exception, {}, found.reply.exception_code, {}};
    co_return Attempt{Attempt::Kind::Reply, std::move(found.reply.registers), 0, {}};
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
  // Nothing already on the line passes for this request's reply.
  clear_line(port, request.slave, *owed, *unread);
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
  const std::size_t used = take_whole_frames(unread, owed, [](std::uint8_t) { return true; });
  if (used > 0) RDZ_DEBUG(kTarget, "dropped {} bytes of late replies", used);
  unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(used));
}

// Drops the replies `slave` still owes as they come, until each has come or is
// due, so that none passes for the reply of its next request (RTU replies
// carry no request id). Replies of other slaves are dropped on the way too.
// Throws only when the caller cancelled.
asio::awaitable<void> settle_on_strand(serial::SerialPort* port, std::vector<OwedReply>* owed,
                                       std::vector<std::uint8_t>* unread, std::uint8_t slave) {
  if (port == nullptr || !port->is_open()) {
    owed->clear();  // the next attempt reports the port's state
    unread->clear();
    co_return;
  }
  take_unread(*unread, *owed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(*owed, [now](const OwedReply& o) { return o.due <= now; });
    if (!owed_by(*owed, slave)) break;
    auto due = now + std::chrono::hours(1);
    for (const OwedReply& o : *owed)
      if (o.shape.slave == slave) due = std::min(due, o.due);
    timer.expires_at(due);
    if (co_await serial::wait_readable(port->stream(), timer) == serial::Woken::Cancelled)
      throw asio::system_error(asio::error::operation_aborted);
    // Read when the reply fell due too: one on the line then came in time.
    if (read_waiting(port, *unread)) {
      owed->clear();  // the next attempt reports the failure
      unread->clear();
      co_return;
    }
    take_unread(*unread, *owed);
  }
  // The start of another slave's reply stays for the next request, which
  // clears the line of the rest.
  if (owed->empty()) unread->clear();
}

// Takes what the line holds now, without waiting, and the owed replies in it
// off the account.
void drain_on_strand(serial::SerialPort* port, std::vector<OwedReply>* owed,
                     std::vector<std::uint8_t>* unread) {
  if (port == nullptr || !port->is_open()) return;
  read_waiting(port, *unread);
  take_unread(*unread, *owed);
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
  const asio::any_io_executor plain = runtime::plain_executor(ex);  // a caller's task: its strand
  using Strand = asio::strand<asio::any_io_executor>;
  if (plain.target_type() != typeid(Strand)) return false;  // target() itself does not check
  return *plain.target<Strand>() == strand;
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

// A call in the line of its slave, from the moment it joins (in call order:
// calls join while they hold the link) until it leaves, on every path,
// cancellation included.
class SharedModbusCtx::InLine {
 public:
  InLine(std::shared_ptr<State> state, std::uint8_t slave) : state_(std::move(state)) {
    {
      std::lock_guard guard(state_->line_mutex);
      line_ = &state_->lines.try_emplace(slave).first->second;
    }
    place_ = line_->turn.reserve();
    std::lock_guard guard(state_->line_mutex);
    ++line_->calls;
    state_->in_line.fetch_add(1, std::memory_order_relaxed);
  }
  InLine(const InLine&) = delete;
  InLine& operator=(const InLine&) = delete;
  ~InLine() {
    std::lock_guard guard(state_->line_mutex);
    --line_->calls;
    state_->in_line.fetch_sub(1, std::memory_order_relaxed);
  }
  // Waits until no earlier call to the same slave waits.
  asio::awaitable<AsyncMutex::Guard> turn() { return line_->turn.lock(std::move(place_)); }

  static bool waiting(State& state, std::uint8_t slave) {
    if (state.in_line.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard guard(state.line_mutex);
    const auto it = state.lines.find(slave);
    return it != state.lines.end() && it->second.calls > 0;
  }

 private:
  std::shared_ptr<State> state_;
  Line* line_ = nullptr;
  AsyncMutex::Ticket place_;
};

asio::awaitable<SharedModbusCtx::Lock> SharedModbusCtx::lock_for(std::uint8_t slave,
                                                                 AsyncMutex::Ticket ticket) const {
  auto state = state_;
  auto guard = co_await state->mutex.lock(std::move(ticket));
  ModbusCtx* ctx = &state->ctx;
  if (!ctx->owes(slave) && !InLine::waiting(*state, slave))
    co_return Lock(std::move(guard), std::move(state), ctx);
  // The wait for this slave's late reply must not hold the other slaves up,
  // and costs one call however many wait: only the call whose turn it is asks
  // the link again; the others wait for their turn without a timer.
  InLine place(state, slave);
  guard.unlock();
  const AsyncMutex::Guard turn = co_await place.turn();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool asked = false;; asked = true) {
    if (asked) {
      timer.expires_after(kOwedPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Lock again = co_await lock();
    co_await again->take_late_replies();
    if (!again->owes(slave)) co_return again;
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
      co_return;
    case Attempt::Kind::Exception:
      // The slave answered, and refused: nothing restarts or changes mode.
      throw Error(
          fmt::format("{} failed with exception: {}", op.str(), exception_name(outcome.exception_code)));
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
