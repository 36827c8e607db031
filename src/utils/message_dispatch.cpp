#include "utils/message_dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/log_targets.hpp"
#include "base/process_mutex.hpp"
#include "base/thread_exit.hpp"
#include "proto/text.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace rdz::utils {
namespace {
constexpr const char* kTarget = "ra_duvuvi_zaz::utils::message_dispatch";
std::atomic<std::int64_t> g_dispatch_hold_ms{0};  // set by tests only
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

void set_dispatch_hold_for_test(std::chrono::milliseconds hold) {
  g_dispatch_hold_ms.store(hold.count(), std::memory_order_relaxed);
}

asio::awaitable<void> message_dispatch_task(proto::MessageReceiver rx, FamilyHandlers handlers,
                                            std::shared_ptr<StreamMarks> marks, std::chrono::milliseconds hold) {
  if (hold.count() > 0) {
    RDZ_DEBUG(kTarget, "Test hold: a dispatch waits {} ms before it handles anything", hold.count());
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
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
                                                std::shared_ptr<StreamMarks> marks, std::chrono::milliseconds hold) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  runtime::spawn_task(runtime::spawn_executor(),
                      message_dispatch_task(std::move(rx), handlers, std::move(marks), hold),
                      [done](std::exception_ptr) {
                        // The task catches what its handlers throw; a wait that
                        // failed (the runtime stopping) ends it as well.
                        done->set_value();
                      });
  return finished;
}

struct ParserDispatch::State {
  explicit State(FamilyHandlers handlers) : handlers(handlers) {}

  base::ProcessMutex m{base::LockRank::ParserDispatch};
  const FamilyHandlers handlers;
  // Under `m`: the shares held, a kept one included, and the running
  // dispatch's end, marks and completion (set while `holds` > 0).
  std::size_t holds = 0;
  bool kept = false;
  bool owner_gone = false;
  EndMark<proto::ParsedPair> end;
  std::weak_ptr<StreamMarks> marks;
  std::shared_future<void> finished;

  // Under `m`: one share less; the last one ends the dispatch where the
  // channel stands.
  void release_locked() {
    if (--holds != 0) return;
    end.set();
    end = {};
    marks.reset();
  }
};

ParserDispatch::ParserDispatch(FamilyHandlers handlers) : state_(std::make_shared<State>(handlers)) {}

ParserDispatch::~ParserDispatch() {
  if (!state_) return;  // moved from
  std::lock_guard lk(state_->m);
  state_->owner_gone = true;
  if (std::exchange(state_->kept, false)) state_->release_locked();
}

ParserDispatch::Share ParserDispatch::share(const proto::MessageParser& parser) const {
  // Built (or found) before the lock: building a runtime starts threads.
  runtime::spawn_executor();
  std::lock_guard lk(state_->m);
  if (state_->holds++ == 0) {
    proto::MessageReceiver rx = parser.subscribe();
    state_->end = rx.end_mark();
    // A mark fed between chunks follows the messages that begin in them, the
    // one the parser is still receiving included: the dispatch reaches it
    // once it has handled those.
    auto marks = std::make_shared<StreamMarks>(rx.position(), [](const StreamMarkRef& m) { m->reached(); });
    state_->marks = marks;
    state_->finished = spawn_message_dispatch(
        std::move(rx), state_->handlers, std::move(marks),
        std::chrono::milliseconds(g_dispatch_hold_ms.load(std::memory_order_relaxed)));
  }
  return Share(state_);
}

ParserDispatch::Share::~Share() {
  if (!state_) return;  // moved from, or kept
  std::lock_guard lk(state_->m);
  state_->release_locked();
}

void ParserDispatch::Share::keep() && {
  const std::shared_ptr<State> state = std::move(state_);
  std::lock_guard lk(state->m);
  if (state->kept || state->owner_gone) {
    state->release_locked();
  } else {
    state->kept = true;
  }
}

std::shared_future<void> ParserDispatch::Share::finished() const {
  std::lock_guard lk(state_->m);
  return state_->finished;
}

std::weak_ptr<StreamMarks> ParserDispatch::Share::marks() const {
  std::lock_guard lk(state_->m);
  return state_->marks;
}

namespace {
// The parser copy a transport feeds, with its share of the dispatch. When the
// transport lets go of it, the marks still waiting are passed behind what was
// published, then the share goes.
struct Feeder {
  Feeder(proto::MessageParser parser, ParserDispatch::Share share)
      : parser(std::move(parser)), share(std::move(share)) {}
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  ~Feeder() { parser.end_byte_marks(); }

  proto::MessageParser parser;
  ParserDispatch::Share share;
};
}  // namespace

FedDispatch feed_with_dispatch(const ParserDispatch& dispatch, const proto::MessageParser& parser) {
  auto feeder = std::make_shared<Feeder>(parser.clone(), dispatch.share(parser));
  std::weak_ptr<StreamMarks> marks = feeder->share.marks();
  FedDispatch out;
  out.finished = feeder->share.finished();
  out.sink = ChunkSink(
      [feeder](std::span<const std::uint8_t> chunk) { feeder->parser.receive_data(chunk); },
      [feeder, marks](const StreamMarkRef& m) {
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
