#include "wendle/leadoff_requests.hpp"

#include <utility>

#include "proto/wendle/wendle_msg_builder.hpp"
#include "utils/tcp_client.hpp"
#include "wendle/leadoff.hpp"

namespace rdz::wendle {

LeadOffCallbackHandle leadoff_request_callback(std::shared_ptr<utils::TcpClient> client) {
  return std::make_shared<const LeadOffCallback>(
      [client = std::move(client)](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
        utils::TcpClient::spawn_logged_send(client, [chip, freq, current] {
          proto::Request r = proto::wendle::build_leadoff_check_frames(chip, freq, current);
          return std::pair{r.msg_id, std::move(r.frame)};
        });
      });
}

AsyncMutex::Ticket start_leadoff_on(const std::shared_ptr<utils::TcpClient>& client, bool loop_check,
                                    std::uint8_t freq, std::uint8_t current, std::uint32_t reply_id) {
  AsyncMutex::Ticket place;
  start_leadoff(loop_check, freq, current, leadoff_request_callback(client), reply_id,
                [&] { place = client->reserve(); });
  return place;
}

AsyncMutex::Ticket stop_leadoff_on(utils::TcpClient& client) {
  AsyncMutex::Ticket place;
  stop_leadoff([&] { place = client.reserve(); });
  return place;
}

}  // namespace rdz::wendle
