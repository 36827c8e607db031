#pragma once
// The lead-off check's requests on a cap's TCP client, for WendleClient's
// start_leadoff_check and stop_leadoff_check.
#include <asio.hpp>

#include <cstdint>
#include <memory>

#include "proto/msg_request.hpp"
#include "runtime/async_mutex.hpp"
#include "wendle/callback.hpp"
#include "wendle/leadoff.hpp"

namespace rdz::utils {
class TcpClient;
}  // namespace rdz::utils

namespace rdz::wendle {

// The lead-off callback of a check started on `client`: takes the request's
// place in the client's write order when it is called (under the lead-off
// lock), then builds and writes the request from a task of its own; a failed
// write is logged.
LeadOffCallbackHandle leadoff_request_callback(std::shared_ptr<utils::TcpClient> client);

// A started check whose request has not gone out yet. Should it never go out
// (the send fails, or is dropped unstarted), the check begins as this goes.
class PendingStart {
 public:
  explicit PendingStart(std::uint64_t check) : check_(check) {}
  PendingStart(PendingStart&& o) noexcept : check_(o.check_), armed_(o.armed_) { o.armed_ = false; }
  PendingStart& operator=(PendingStart&&) = delete;
  ~PendingStart();
  std::uint64_t check() const noexcept { return check_; }
  void went_out() noexcept { armed_ = false; }

 private:
  std::uint64_t check_;
  bool armed_ = true;
};

// The first step of start_leadoff_check: starts the check (start_leadoff, with
// this client's lead-off callback) and takes the place of its `request` in
// the client's write order, in one step.
struct LeadOffStart {
  AsyncMutex::Ticket place;
  PendingStart pending;
  std::shared_ptr<StartSite> site;  // the check's, set by the request's write
};
LeadOffStart start_leadoff_on(const std::shared_ptr<utils::TcpClient>& client, bool loop_check,
                              std::uint8_t freq, std::uint8_t current, const proto::Request& request);

// The second step: writes the start's request in its place, marking where it
// went out for the check; resolves to its id.
asio::awaitable<std::uint32_t> send_leadoff_start(std::shared_ptr<utils::TcpClient> client,
                                                  LeadOffStart start, proto::Request request);

// The first step of stop_leadoff_check: ends the check and takes the place of
// the stop's request in `client`'s write order, in one step (stop_leadoff).
AsyncMutex::Ticket stop_leadoff_on(utils::TcpClient& client);

}  // namespace rdz::wendle
