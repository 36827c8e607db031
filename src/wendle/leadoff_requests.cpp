#include "wendle/leadoff_requests.hpp"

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
// out, and told the connection it went out on. Dropped unreached once placed
// (its reader ended), nothing received before it is left to handle, so it
// counts as reached; never placed, the request never went out.
class StartMark final : public StreamMark {
 public:
  StartMark(std::uint64_t check, std::shared_ptr<StartSite> site) : check_(check), site_(std::move(site)) {}
  ~StartMark() override {
    if (went_out()) reached();
  }
  void reached() const noexcept override { leadoff_start_boundary(check_, true); }
  void placed(std::uint64_t connection) const noexcept override { site_->went_out_on(connection); }
  bool went_out() const noexcept { return site_->connection() != 0; }

 private:
  std::uint64_t check_;
  std::shared_ptr<StartSite> site_;
};

// Placed once the client has caught up with the cap, kReplyWait or more after
// the start's request went out: reached (or dropped with its reader, as
// nothing more comes), a cap that did not reply by then is not waited for
// any longer.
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
  auto site = std::make_shared<StartSite>();
  const std::uint64_t check =
      start_leadoff(loop_check, freq, current, leadoff_request_callback(client),
                    StartIds{request.first_msg_id, request.msg_id}, site, [&] { place = client->reserve(); });
  return LeadOffStart{std::move(place), PendingStart(check), std::move(site)};
}

asio::awaitable<std::uint32_t> send_leadoff_start(std::shared_ptr<utils::TcpClient> client,
                                                  LeadOffStart start, proto::Request request) {
  const std::uint64_t check = start.pending.check();
  auto mark = std::make_shared<StartMark>(check, std::move(start.site));
  const auto went_out = [&] {
    start.pending.went_out();
    runtime::spawn_task(runtime::spawn_executor(), mark_reply_deadline(client, check), asio::detached);
  };
  std::uint32_t id = 0;
  try {
    id = co_await utils::TcpClient::send_command(client, std::move(start.place), request.msg_id,
                                                 std::move(request.frame), mark);
  } catch (...) {
    rethrow_thread_exit();
    // Written, then cancelled, the request went out all the same; never
    // written, the check begins as `start` goes.
    if (mark->went_out()) went_out();
    throw;
  }
  went_out();
  co_return id;
}

AsyncMutex::Ticket stop_leadoff_on(utils::TcpClient& client) {
  AsyncMutex::Ticket place;
  stop_leadoff([&] { place = client.reserve(); });
  return place;
}

}  // namespace rdz::wendle
