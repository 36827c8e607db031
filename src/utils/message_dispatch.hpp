#pragma once
// The message dispatch: a task that takes every pair a parser publishes and
// routes it by family. Cap and kit messages go to the handlers the caller
// names (the device layers' handle_wendle_message and handle_pasko_message:
// this layer knows no device), hand messages only to an info line (target
// "ra_duvuvi_zaz::proto::enums").
//
// - Subscribe in the calling thread (MessageParser::subscribe()) before
//   starting the task, so no message published after the call is missed.
// - The task handles one message at a time, in channel order, on a runtime
//   worker, holding no lock while a handler runs. It starts behind the work
//   already queued, never inside the call that spawns it, and gives its
//   worker back within its receiver's budget when messages keep coming. A
//   lag is logged at error level with the number of missed messages and the
//   task goes on. It ends, without a line, once its receiver's channel is
//   closed and drained, or its receiver was ended (EndMark) and it has
//   handled what came before.
// - n tasks on one channel handle every message n times, whichever copy of
//   the parser (or the Python object's own) published it.
//
// Transports use feed_with_dispatch(): it subscribes a dispatch to the
// parser's shared channel in the calling thread and returns the sink that
// feeds a copy of the parser. Once every copy of the sink is destroyed (the
// transport's receive task or listener ended, or its start failed), the
// dispatch handles what was published on the channel up to that moment and
// ends; a later message, from the Python parser or the next connection's
// copy, is not its own. A mark given to the sink (chunk_sink.hpp) is reached
// once the dispatch has handled every message that began in the bytes fed
// before it, one whose first bytes only had come by then included.
#include <asio.hpp>

#include <future>
#include <string>

#include "proto/message_parser.hpp"
#include "runtime/chunk_sink.hpp"
#include "runtime/stream_marks.hpp"

namespace rdz::utils {

// Where cap and kit messages go; a null handler drops that family's messages.
struct FamilyHandlers {
  void (*wendle)(std::string device_id, const proto::FamilyMessage& message) = nullptr;
  void (*pasko)(std::string device_id, const proto::FamilyMessage& message) = nullptr;
};

// Routes one pair (the body of the task's loop); never throws.
void dispatch_message(const proto::ParsedPair& pair, const FamilyHandlers& handlers);

// `marks`, if given, are the receiver's: each is reached once every message
// published before it has been handled.
asio::awaitable<void> message_dispatch_task(proto::MessageReceiver rx, FamilyHandlers handlers,
                                            std::shared_ptr<StreamMarks> marks = nullptr);

// Spawns the task on the calling worker's runtime, else the process runtime.
// The future is ready once the task has ended.
std::shared_future<void> spawn_message_dispatch(proto::MessageReceiver rx, FamilyHandlers handlers,
                                                std::shared_ptr<StreamMarks> marks = nullptr);

// The sink (one feeding task at a time) and the dispatch's end.
struct FedDispatch {
  ChunkSink sink;
  std::shared_future<void> finished;
};
FedDispatch feed_with_dispatch(const proto::MessageParser& parser, FamilyHandlers handlers);

}  // namespace rdz::utils
