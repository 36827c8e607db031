#pragma once
// Requests to the hand's motor board: version-0 frames (big-endian length,
// word padding, word-wise CRC-32).
#include <cstdint>
#include <vector>

#include "orvex.pb.h"

namespace rdz::proto::orvex {

// Destination: the slave id when it is 10 or more, else the motor board (2);
// source: the application (3). Logs the request's JSON at debug level.
// Throws rdz::Error for a payload above 65535 bytes.
std::vector<std::uint8_t> encode_app_to_mtr(orvex_proto::UAppToMtr message, std::uint8_t slave_id);

// The fixed request that puts the motor board into firmware-upgrade mode.
std::vector<std::uint8_t> encode_enter_ota_req();

}  // namespace rdz::proto::orvex
