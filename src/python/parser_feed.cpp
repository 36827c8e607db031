#include "python/parser_feed.hpp"

#include <atomic>

#include "python/binder.hpp"

namespace rdz::py {

namespace {
std::atomic<ParserFeedFn> g_feed{nullptr};
}  // namespace

void set_parser_feed(ParserFeedFn fn) { g_feed.store(fn, std::memory_order_release); }

ChunkSink start_parser_feed(PyObject* py_parser) {
  if (ParserFeedFn fn = g_feed.load(std::memory_order_acquire)) return fn(py_parser);
  // Without the parser classes (the transports' test probe) nothing can be a parser.
  throw_conversion_error(py_parser, "MessageParser", "py_parser");
}

}  // namespace rdz::py
