#pragma once
// The logging facade. Call sites name a level, a target (the module path,
// "ra_duvuvi_zaz::modbus::modbus_ctx") and a message; the one installed sink
// decides what happens. Messages are formatted only when the record will be
// handed to the sink, and trace records never are (the ceiling is debug).
#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace rdz::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;  // nullptr when absent
  unsigned line;     // 0 when absent
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Answered without the interpreter lock or any blocking lock.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Installs the process's one sink; false if one is installed already.
bool install_sink(Sink* sink);
void set_max_level(Level level);

namespace detail {
inline std::atomic<int> max_level{0};
}

inline bool passes_ceiling(Level level) {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}
bool enabled(Level level, std::string_view target);
void dispatch(Level level, std::string_view target, std::string_view message, const char* file,
              unsigned line);

}  // namespace rdz::log

#define RDZ_LOG(level, target, ...)                                                             \
  do {                                                                                          \
    if (::rdz::log::passes_ceiling(level) && ::rdz::log::enabled(level, target))                \
      ::rdz::log::dispatch(level, target, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__);      \
  } while (0)
#define RDZ_ERROR(target, ...) RDZ_LOG(::rdz::log::Level::Error, target, __VA_ARGS__)
#define RDZ_WARN(target, ...) RDZ_LOG(::rdz::log::Level::Warn, target, __VA_ARGS__)
#define RDZ_INFO(target, ...) RDZ_LOG(::rdz::log::Level::Info, target, __VA_ARGS__)
#define RDZ_DEBUG(target, ...) RDZ_LOG(::rdz::log::Level::Debug, target, __VA_ARGS__)
#define RDZ_TRACE(target, ...) RDZ_LOG(::rdz::log::Level::Trace, target, __VA_ARGS__)
