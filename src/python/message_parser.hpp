#pragma once
// MessageParser and MessageStream: the Python faces of proto::MessageParser
// and of a subscription to its channel.
#include <Python.h>

#include <memory>

#include "proto/message_parser.hpp"
#include "runtime/async_mutex.hpp"
#include "utils/message_dispatch.hpp"

namespace rdz::py {

// A receiver of a parser's channel; whoever reads it holds `lock`.
struct SubscriptionStream {
  AsyncMutex lock;
  proto::MessageReceiver rx;  // under `lock`
};

// The value of a MessageParser object: its parser, the subscription opened
// when it was made (the kind of source a MessageStream reads) and the one
// dispatch that every start for this parser shares.
struct MessageParserValue {
  proto::MessageParser parser;
  std::shared_ptr<SubscriptionStream> stream;
  utils::ParserDispatch dispatch;
};

// A new MessageStream reading `stream` (no operation of the module hands one
// out; the test probe does).
PyObject* new_message_stream(std::shared_ptr<SubscriptionStream> stream);

// Connects the transports' start_data_stream to the parser (parser_feed.hpp).
// Module start-up calls it once.
void install_parser_feed();

}  // namespace rdz::py
