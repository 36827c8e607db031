#pragma once
// The prototypes of the schemas' message types, resolved once. A decoded
// frame takes the ones it needs from here, never from protobuf's generated
// factory, whose mutex another thread may hold when the process forks (and a
// child would wait for it for ever).
//
// Resolving also takes every once-only step protobuf would otherwise take on
// a type's first use: assigning its file's descriptors, settling its fields'
// types, caching each singular sub-message's default. After it, decoding,
// encoding and writing these types take no lock of protobuf's. The module
// resolves them as it starts, before any thread of its own exists.
#include <google/protobuf/message.h>

namespace rdz::proto {

// Prototypes of every message type of the families' schema files (and of the
// types their fields name), read without a lock; resolved on the first call.
// A type outside them is asked of the generated factory, which locks.
google::protobuf::MessageFactory& schema_prototypes();

}  // namespace rdz::proto
