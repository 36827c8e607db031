#pragma once
// What a transport's start_data_stream does with its `py_parser` argument, in
// the calling thread: binds it (exclusive borrow for the call; TypeError
// naming `py_parser` for another type), takes a share of the parser's one
// message dispatch (utils/message_dispatch.hpp; one that starts now is
// subscribed before this returns) and gives back the sink that feeds a copy
// of the parser. Once the sink is destroyed its share goes, so a transport
// task that ends (or never starts) takes the dispatch with it unless another
// start still holds it.
#include <Python.h>

#include "runtime/chunk_sink.hpp"

namespace rdz::py {

ChunkSink start_parser_feed(PyObject* py_parser);

// The parser classes install the implementation at module start, so that a
// transport's code does not pull the decoders (and their protobuf schemas)
// into the test probe, which shares a process with the module.
using ParserFeedFn = ChunkSink (*)(PyObject* py_parser);
void set_parser_feed(ParserFeedFn fn);

}  // namespace rdz::py
