#include "utils/message_dispatch.hpp"

#include <exception>
#include <memory>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/thread_exit.hpp"
#include "proto/text.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace rdz::utils {
namespace {
constexpr const char* kTarget = "ra_duvuvi_zaz::utils::message_dispatch";
}  // namespace

void dispatch_message(const proto::ParsedPair& pair, const FamilyHandlers& handlers) {
  try {
    const proto::ParsedMessage& m = pair.message;
    switch (m.family()) {
      case proto::Family::Orvex:
        RDZ_INFO(log::kProtoEnumsTarget, "Received message, device_id: {}, message: {}",
                 [&] {
                   std::string quoted;
                   proto::append_text_string(quoted, pair.device_id);
                   return quoted;
                 }(),
                 m.text());
        break;
      case proto::Family::Wendle:
        if (handlers.wendle != nullptr) handlers.wendle(pair.device_id, m.message());
        break;
      case proto::Family::Pasko:
        if (handlers.pasko != nullptr) handlers.pasko(pair.device_id, m.message());
        break;
    }
  } catch (const std::exception& e) {
    RDZ_ERROR(kTarget, "Failed to handle message: {}", e.what());
  } catch (...) {
    rethrow_thread_exit();
    RDZ_ERROR(kTarget, "Failed to handle message");
  }
}

asio::awaitable<void> message_dispatch_task(proto::MessageReceiver rx, FamilyHandlers handlers,
                                            std::shared_ptr<StreamMarks> marks) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.item) {
      if (marks) marks->reader_at(rx.position() - 1);
      dispatch_message(*r.item, handlers);
    } else if (r.lagged) {
      RDZ_ERROR(kTarget, "Message dispatch lagged behind, missed {} messages", r.lagged);
    } else {
      co_return;  // closed, or ended by its mark
    }
    if (marks) marks->reader_at(rx.position());
  }
}

std::shared_future<void> spawn_message_dispatch(proto::MessageReceiver rx, FamilyHandlers handlers,
                                                std::shared_ptr<StreamMarks> marks) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  runtime::spawn_task(runtime::spawn_executor(),
                      message_dispatch_task(std::move(rx), handlers, std::move(marks)),
                      [done](std::exception_ptr) {
                        // The task catches what its handlers throw; a wait that
                        // failed (the runtime stopping) ends it as well.
                        done->set_value();
                      });
  return finished;
}

namespace {
// The parser copy a transport feeds. When the transport lets go of it, the
// dispatch's receiver ends where the channel stands: what was published until
// then is still handled, nothing later.
struct Feeder {
  Feeder(proto::MessageParser parser, EndMark<proto::ParsedPair> end)
      : parser(std::move(parser)), end(std::move(end)) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() {
    parser.end_byte_marks();
    end.set();
  }

  proto::MessageParser parser;
  EndMark<proto::ParsedPair> end;
};
}  // namespace

FedDispatch feed_with_dispatch(const proto::MessageParser& parser, FamilyHandlers handlers) {
  proto::MessageReceiver rx = parser.subscribe();
  auto feeder = std::make_shared<Feeder>(parser.clone(), rx.end_mark());
  // A mark fed between chunks follows the messages that begin in them, the
  // one the parser is still receiving included: the dispatch reaches it once
  // it has handled those.
  auto marks = std::make_shared<StreamMarks>(rx.position(), [](const StreamMarkRef& m) { m->reached(); });
  FedDispatch out;
  out.finished = spawn_message_dispatch(std::move(rx), handlers, marks);
  out.sink = ChunkSink(
      [feeder](std::span<const std::uint8_t> chunk) { feeder->parser.receive_data(chunk); },
      [feeder, marks = std::weak_ptr<StreamMarks>(marks)](const StreamMarkRef& m) {
        feeder->parser.after_bytes_fed([marks, m](std::uint64_t position) {
          // Without its dispatch nothing fed before the mark is left to handle.
          if (auto live = marks.lock()) {
            live->place(position, m);
          } else {
            m->reached();
          }
        });
      });
  return out;
}

}  // namespace rdz::utils
