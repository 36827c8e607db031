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
//   the parser (or the Python object's own) published it: starts share one
//   through a ParserDispatch instead.
//
// ParserDispatch: the one dispatch of a parser's channel, for every start
// that needs one (the parser's own start_message_stream, each transport fed
// into it), so each message is handled once however many starts there were.
// - share(parser) joins the running dispatch, or subscribes a new one in the
//   calling thread (it handles what is published from then on) and spawns it.
//   The dispatch runs while any Share is held; once the last goes, it handles
//   what was published until that moment and ends, and a later share starts
//   a new one from there, so no message is handled by both.
// - Share::keep() is the parser's own start: the share is then held for as
//   long as the ParserDispatch lives; a second keep() changes nothing.
// - A transport's sink (feed_with_dispatch) holds a share and feeds its own
//   copy of the parser, so two streams fed into one parser never join each
//   other's frames and their messages are handled once each. Once every copy
//   of the sink is destroyed (the transport's receive task or listener ended,
//   or its start failed), its share goes; a later message, from the Python
//   parser or the next connection's copy, is the dispatch's only while
//   another share still holds it. A mark given to the sink (chunk_sink.hpp)
//   is reached once the dispatch has handled every message that began in the
//   bytes fed before it, one whose first bytes only had come by then included.
// - Any thread. share(), keep() and a Share's end hold the dispatch's lock (a
//   ProcessMutex, ranked before the channel's) only to subscribe, post the
//   task or set its end; the runtime is built before it is taken.
#include <asio.hpp>

#include <chrono>
#include <future>
#include <memory>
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
// published before it has been handled. `hold` (test-only): handles nothing
// before it has passed.
asio::awaitable<void> message_dispatch_task(proto::MessageReceiver rx, FamilyHandlers handlers,
                                            std::shared_ptr<StreamMarks> marks = nullptr,
                                            std::chrono::milliseconds hold = {});

// Spawns the task on the calling worker's runtime, else the process runtime.
// The future is ready once the task has ended.
std::shared_future<void> spawn_message_dispatch(proto::MessageReceiver rx, FamilyHandlers handlers,
                                                std::shared_ptr<StreamMarks> marks = nullptr,
                                                std::chrono::milliseconds hold = {});

// Test-only, zero unless set (process-wide, read by each dispatch a share
// starts): the dispatch handles nothing before `hold` has passed, as one that
// lags behind its parser. Each transport start sets it from kDispatchHoldVar.
void set_dispatch_hold_for_test(std::chrono::milliseconds hold);
inline constexpr const char* kDispatchHoldVar = "RDZ_TEST_DISPATCH_HOLD_MS";

class ParserDispatch {
 public:
  struct State;

  class Share {
   public:
    Share(Share&& other) noexcept : state_(std::move(other.state_)) {}
    Share& operator=(Share&&) = delete;
    ~Share();

    // Held from now on for as long as the ParserDispatch lives.
    void keep() &&;
    // Ready once the dispatch this share holds has ended.
    std::shared_future<void> finished() const;
    // That dispatch's marks, while it runs.
    std::weak_ptr<StreamMarks> marks() const;

   private:
    friend class ParserDispatch;
    explicit Share(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit ParserDispatch(FamilyHandlers handlers);
  ParserDispatch(ParserDispatch&&) noexcept = default;
  ParserDispatch& operator=(ParserDispatch&&) = delete;
  ~ParserDispatch();  // lets go of a kept share

  // `parser`: the parser whose channel this object dispatches, or a copy.
  Share share(const proto::MessageParser& parser) const;

 private:
  std::shared_ptr<State> state_;
};

// The sink (one feeding task at a time) and the end of the dispatch it shares.
struct FedDispatch {
  ChunkSink sink;
  std::shared_future<void> finished;
};
FedDispatch feed_with_dispatch(const ParserDispatch& dispatch, const proto::MessageParser& parser);

}  // namespace rdz::utils
