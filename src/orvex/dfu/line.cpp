#include "orvex/dfu/line.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "orvex/dfu/target.hpp"
#include "runtime/runtime.hpp"
#include "serial/serial_port.hpp"

namespace rdz::orvex::dfu {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

std::chrono::milliseconds silence_limit() {
  if (const char* v = std::getenv(kSilenceLimitEnv); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(v, &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0 && ms < static_cast<unsigned long long>(kSilenceLimit.count()))
      return std::chrono::milliseconds(ms);
  }
  return kSilenceLimit;
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == asio::error::get_system_category())
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  return ec.message();
}

UpgradeLine::UpgradeLine(const std::string& port_name, std::uint32_t baud_rate)
    : strand_(asio::make_strand(asio::any_io_executor(runtime::executor()))),
      port_(std::make_unique<serial::SerialPort>(strand_, port_name, baud_rate)) {}

UpgradeLine::~UpgradeLine() = default;

asio::awaitable<void> UpgradeLine::write(std::span<const std::uint8_t> frame) {
  if (!port_->is_open()) {
    RDZ_ERROR(kOtaTarget, "Failed to write to serial port: {}", "port closed");
    co_return;
  }
  auto [ec, n] = co_await asio::async_write(port_->stream(), asio::buffer(frame.data(), frame.size()), kTuple);
  (void)n;
  if (ec) RDZ_ERROR(kOtaTarget, "Failed to write to serial port: {}", io_error_text(ec));
}

asio::awaitable<UpgradeLine::Read> UpgradeLine::read(std::span<std::uint8_t> into,
                                                     std::chrono::milliseconds silence) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(strand_, silence);
  auto outcome = co_await (port_->stream().async_read_some(asio::buffer(into.data(), into.size()), kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return Read{0, {}, true};
  auto [ec, n] = std::get<0>(outcome);
  if (ec == asio::error::eof) co_return Read{0, {}, false};
  co_return Read{n, ec, false};
}

void UpgradeLine::close() { port_->close(); }

}  // namespace rdz::orvex::dfu
