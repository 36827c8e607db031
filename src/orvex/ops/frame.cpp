/*
 * Supports the operation frame: it checks firmware gates, builds the failure text that is logged
 * and raised, and reports panics on standard error.
 */
#include "orvex/ops/frame.hpp"

#include <cstdio>

#include "orvex/config.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

void check_gate(Gate gate) {
  switch (gate) {
    case Gate::Own:
      return;
    case Gate::Modbus:
      Config::assert_is_modbus();
      return;
    case Gate::V1:
      Config::assert_is_modbus_v1();
      return;
    case Gate::V2:
      Config::assert_is_modbus_v2();
      return;
  }
}

Error failure_error(const char* failure, const Error& cause) {
  // The operation's prefix comes first and the cause chain follows, so the failure's own words
  // lead the line.
  std::string text = std::string(failure) + cause.chain();
  RDZ_INFO(kClientTarget, "{}", text);
  return Error(std::move(text));
}

void report_panic(const Panic& panic) noexcept {
  std::fprintf(stderr, "ra_duvuvi_zaz: hand operation panicked: %s\n", panic.message().c_str());
  // Flushed at once, so the line is out before the panic is rethrown.
  std::fflush(stderr);
}

}  // namespace rdz::orvex::ops
