#pragma once
// One step of the protobuf OTA transfer: the host's answer to one response.
#include <asio/awaitable.hpp>

#include <optional>

#include "orvex.pb.h"
#include "orvex/dfu/upgrade.hpp"

namespace rdz::orvex::dfu {

// Acts on one response; returns the state that ends the transfer, if any.
asio::awaitable<std::optional<DfuState>> on_ota_response(Transfer& transfer,
                                                         const orvex_proto::MtrOtaResp& response);

}  // namespace rdz::orvex::dfu
