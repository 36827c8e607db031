#pragma once
// The message dispatch: a task that takes every pair a parser publishes and
// routes it by family. Cap messages go to wendle::handle_wendle_message, kit
// messages to pasko::handle_pasko_message, hand messages only to an info line
// (target "ra_duvuvi_zaz::proto::enums").
//
// - Subscribe in the calling thread (MessageParser::subscribe() or, for a
//   transport's feeder, subscribe_feed()) before starting the task, so no
//   message published after the call is missed.
// - The task handles one message at a time, in channel order, on a runtime
//   worker, holding no lock while a handler runs. A lag is logged at error
//   level with the number of missed messages and the task goes on. It ends,
//   without a line, once its receiver's channel is closed and drained.
// - n tasks on one channel handle every message n times.
#include <asio.hpp>

#include <future>

#include "proto/message_parser.hpp"

namespace rdz::utils {

// Routes one pair (the body of the task's loop); never throws.
void dispatch_message(const proto::ParsedPair& pair);

asio::awaitable<void> message_dispatch_task(proto::MessageReceiver rx);

// Spawns the task on the calling worker's runtime, else the process runtime.
// The future is ready once the task has ended.
std::shared_future<void> spawn_message_dispatch(proto::MessageReceiver rx);

}  // namespace rdz::utils
