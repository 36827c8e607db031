/*
 * Each setting is read through read(), which checks the interpreter lock and copies the value,
 * then handed as a C string, or nullptr when unset, to the parser of the module that owns it.
 * Variable names and parsing stay in those modules.
 */
#include "python/environment.hpp"

#include <Python.h>

#include <cstdlib>
#include <optional>

#include "base/error.hpp"
#include "base/millis_setting.hpp"
#include "orvex/dfu/silence_bound.hpp"
#include "runtime/runtime.hpp"
#include "serial/ports.hpp"
#include "utils/tcp_client.hpp"
#include "utils/logging_desktop.hpp"
#include "utils/message_dispatch.hpp"

namespace rdz::py::environment {

namespace {

// The module's one getenv. Copied at once: once the lock is let go (a log
// record's handler, say), os.environ may free the value.
std::optional<std::string> read(const char* name) {
  // A caller without the lock gets a Panic instead of a getenv that could race a setenv.
  if (PyGILState_Check() == 0) throw Panic(std::string(name) + " read without the interpreter lock");
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The pointer lives as long as the optional; each getter passes a temporary that lasts to the end
// of the full call, so the parser reads valid text.
const char* or_null(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

}  // namespace

std::size_t worker_threads() { return runtime::worker_threads(or_null(read(runtime::kWorkerThreadsVar))); }

std::chrono::milliseconds dfu_silence_limit() {
  return orvex::dfu::silence_limit(or_null(read(orvex::dfu::kSilenceLimitEnv)));
}

std::chrono::milliseconds marked_write_hold() {
  return utils::TcpClient::test_hold(or_null(read(utils::TcpClient::kWriteHoldVar)));
}

std::chrono::milliseconds marked_read_hold() {
  return utils::TcpClient::test_hold(or_null(read(utils::TcpClient::kReadHoldVar)));
}

std::chrono::milliseconds feed_hold() {
  return utils::TcpClient::test_hold(or_null(read(utils::TcpClient::kFeedHoldVar)));
}

std::chrono::milliseconds dispatch_hold() {
  // When millis_setting yields no value, the dispatch hold is zero milliseconds.
  return base::millis_setting(or_null(read(utils::kDispatchHoldVar))).value_or(std::chrono::milliseconds(0));
}

std::string sysfs_root() { return serial::sysfs_root(or_null(read(serial::kSysfsRootVar))); }

bool console_colour() { return log::colour_wanted(or_null(read(log::kNoColorVar))); }

}  // namespace rdz::py::environment
