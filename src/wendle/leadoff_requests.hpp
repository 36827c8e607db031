#pragma once
// The lead-off check's requests on a cap's TCP client, for WendleClient's
// start_leadoff_check and stop_leadoff_check.
#include <cstdint>
#include <memory>

#include "runtime/async_mutex.hpp"
#include "wendle/callback.hpp"

namespace rdz::utils {
class TcpClient;
}  // namespace rdz::utils

namespace rdz::wendle {

// The lead-off callback of a check started on `client`: takes the request's
// place in the client's write order when it is called (under the lead-off
// lock), then builds and writes the request from a task of its own; a failed
// write is logged.
LeadOffCallbackHandle leadoff_request_callback(std::shared_ptr<utils::TcpClient> client);

// The first step of start_leadoff_check: starts the check (start_leadoff, with
// this client's lead-off callback) and takes the place of its request, whose
// second id is `reply_id`, in the client's write order, in one step.
AsyncMutex::Ticket start_leadoff_on(const std::shared_ptr<utils::TcpClient>& client, bool loop_check,
                                    std::uint8_t freq, std::uint8_t current, std::uint32_t reply_id);

// The first step of stop_leadoff_check: ends the check and takes the place of
// the stop's request in `client`'s write order, in one step (stop_leadoff).
AsyncMutex::Ticket stop_leadoff_on(utils::TcpClient& client);

}  // namespace rdz::wendle
