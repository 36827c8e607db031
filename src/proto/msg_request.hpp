#pragma once
// What a request builder of the cap or the kit hands back.
#include <cstdint>
#include <vector>

namespace rdz::proto {

struct Request {
  std::uint32_t msg_id;  // the envelope's own msg_id, to match the reply
  std::vector<std::uint8_t> frame;
  // The frame carries a secret (proto/secret.hpp): a record of its write shows
  // its length only.
  bool secret = false;
  // A frame of two envelopes (the lead-off step): the first one's msg_id, as
  // a reply may answer either; else msg_id.
  std::uint32_t first_msg_id = msg_id;
};

}  // namespace rdz::proto
