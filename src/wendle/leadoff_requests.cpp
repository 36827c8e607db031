#include "wendle/leadoff_requests.hpp"

#include <atomic>
#include <utility>

#include "base/thread_exit.hpp"
#include "proto/wendle/wendle_msg_builder.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/stream_marks.hpp"
#include "utils/tcp_client.hpp"
#include "wendle/leadoff.hpp"

namespace rdz::wendle {

namespace {

// Placed behind what the client had received when the start's request went
// out. Dropped unreached (its reader ended), nothing received before it is
// left to handle, so it counts as reached; withdrawn, it was never placed.
class StartMark final : public StreamMark {
 public:
  explicit StartMark(std::uint64_t check) : check_(check) {}
  ~StartMark() override {
    if (!withdrawn_.load(std::memory_order_acquire)) reached();
  }
  void reached() const noexcept override { leadoff_start_boundary(check_, true); }
  void withdraw() noexcept { withdrawn_.store(true, std::memory_order_release); }

 private:
  std::uint64_t check_;
  std::atomic<bool> withdrawn_{false};
};

// Placed behind what the client had received kReplyWait after the start's
// request went out: reached (or dropped with its reader, as nothing more
// comes), a cap that did not reply by then is not waited for any longer.
class ReplyDeadline final : public StreamMark {
 public:
  explicit ReplyDeadline(std::uint64_t check) : check_(check) {}
  ~ReplyDeadline() override { reached(); }
  void reached() const noexcept override { leadoff_reply_overdue(check_); }

 private:
  std::uint64_t check_;
};

asio::awaitable<void> mark_reply_deadline(std::shared_ptr<utils::TcpClient> client, std::uint64_t check) {
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, kReplyWait);
    co_await timer.async_wait(asio::use_awaitable);
    co_await utils::TcpClient::mark(std::move(client), std::make_shared<ReplyDeadline>(check));
  } catch (...) {
    rethrow_thread_exit();
    // Only the runtime stopping gets here: nothing is left to wait for.
  }
}

}  // namespace

PendingStart::~PendingStart() {
  if (armed_) leadoff_start_boundary(check_, false);
}

LeadOffCallbackHandle leadoff_request_callback(std::shared_ptr<utils::TcpClient> client) {
  return std::make_shared<const LeadOffCallback>(
      [client = std::move(client)](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
        utils::TcpClient::spawn_logged_send(client, [chip, freq, current] {
          proto::Request r = proto::wendle::build_leadoff_check_frames(chip, freq, current);
          return std::pair{r.msg_id, std::move(r.frame)};
        });
      });
}

LeadOffStart start_leadoff_on(const std::shared_ptr<utils::TcpClient>& client, bool loop_check,
                              std::uint8_t freq, std::uint8_t current, const proto::Request& request) {
  AsyncMutex::Ticket place;
  const std::uint64_t check =
      start_leadoff(loop_check, freq, current, leadoff_request_callback(client),
                    StartIds{request.first_msg_id, request.msg_id}, client->connection_number(),
                    [&] { place = client->reserve(); });
  return LeadOffStart{std::move(place), PendingStart(check)};
}

asio::awaitable<std::uint32_t> send_leadoff_start(std::shared_ptr<utils::TcpClient> client,
                                                  LeadOffStart start, proto::Request request) {
  auto mark = std::make_shared<StartMark>(start.pending.check());
  std::uint32_t id = 0;
  try {
    id = co_await utils::TcpClient::send_command(client, std::move(start.place), request.msg_id,
                                                 std::move(request.frame), mark);
  } catch (...) {
    rethrow_thread_exit();
    // Not placed: the check begins as `start` goes.
    mark->withdraw();
    throw;
  }
  start.pending.went_out();
  runtime::spawn_task(runtime::spawn_executor(), mark_reply_deadline(std::move(client), start.pending.check()),
                      asio::detached);
  co_return id;
}

AsyncMutex::Ticket stop_leadoff_on(utils::TcpClient& client) {
  AsyncMutex::Ticket place;
  stop_leadoff([&] { place = client.reserve(); });
  return place;
}

}  // namespace rdz::wendle
