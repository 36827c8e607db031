/*
 * Holds the process's one log sink in an atomic pointer and routes records to it. Only the first
 * install succeeds; before that, enabled() is false and dispatch drops every record.
 */
#include "base/log.hpp"

namespace rdz::log {

namespace {
std::atomic<Sink*> g_sink{nullptr};
}

bool install_sink(Sink* sink) {
  Sink* expected = nullptr;
  return g_sink.compare_exchange_strong(expected, sink);
}

void set_max_level(Level level) {
  // Relaxed ordering is enough here: the ceiling is a filter and guards no other data.
  detail::max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message, const char* file,
              unsigned line) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire))
    sink->log(Record{level, target, message, file, line});
}

}  // namespace rdz::log
