#pragma once
// The frame every hand operation runs in: take the link in the caller's queue
// order, check the firmware type, run the body, and turn a failure into the
// operation's own text (logged once, raised once, the same words).
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "modbus/modbus_ctx.hpp"
#include "runtime/async_mutex.hpp"
#include "base/error.hpp"

namespace rdz::orvex::ops {

inline constexpr const char* kApiTarget = "ra_duvuvi_zaz::orvex::api";
inline constexpr const char* kClientTarget = "ra_duvuvi_zaz::python::orvex::modbus_client";

// Which firmware types an operation runs on; checked right after the lock.
// `Own` leaves the check to the body (fallbacks, per-map choices).
enum class Gate : std::uint8_t { Own, Modbus, V1, V2 };

struct OpSpec {
  const char* failure;  // "Error getting finger positions: "
  Gate gate;
};

// Throws rdz::Panic when the configured firmware type fails `gate`.
void check_gate(Gate gate);

// "<failure><cause in its multi-line form>", logged at info on the client
// target; returned as the error the caller sees.
Error failure_error(const char* failure, const Error& cause);

// Reports a broken invariant on standard error (one line) before it travels on.
void report_panic(const Panic& panic) noexcept;

// Runs `op(link, slave, args...)` under the link lock taken with `ticket`.
// The lock is released and `ctx` let go on every path, cancellation included.
template <class T, class... P, class... A>
asio::awaitable<T> run_op(modbus::SharedModbusCtx ctx, AsyncMutex::Ticket ticket, OpSpec spec,
                          asio::awaitable<T> (*op)(modbus::ModbusCtx&, std::uint8_t, P...),
                          std::uint8_t slave, A... args) {
  auto link = co_await ctx.lock_for(slave, std::move(ticket));
  try {
    check_gate(spec.gate);
    co_return co_await op(*link, slave, std::move(args)...);
  } catch (const Error& e) {
    throw failure_error(spec.failure, e);
  } catch (const Panic& p) {
    report_panic(p);
    throw;
  }
}

}  // namespace rdz::orvex::ops
