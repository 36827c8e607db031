#pragma once
// Requests to the cap: its main board (module 0) and its Bluetooth LE module
// (module 1), from the application (module 2), framed by the cap's shared
// builder. Each logs the request's JSON at info level (target
// "ra_duvuvi_zaz::proto::wendle::msg_builder::wendle_msg_builder") only when
// info records are admitted, secrets masked; a failed conversion logs an empty
// text. A request holding a secret is marked so (Request::secret).
// Any thread may call them at once.
#include <atomic>
#include <cstdint>

#include "proto/msg_request.hpp"
#include "wendle.pb.h"

namespace rdz::proto::wendle {

// The cap's request ids, shared by TCP and Bluetooth LE requests: starts at
// 1, wraps from 2^32 - 1 to 0.
extern std::atomic<std::uint32_t> WENDLE_MSG_ID;
inline std::uint32_t next_msg_id() { return WENDLE_MSG_ID.fetch_add(1, std::memory_order_relaxed); }

Request encode_app_to_mcu(const wendle_proto::AppMain& msg);
Request encode_app_to_ble(const wendle_proto::AppBle& msg);

// One lead-off check step: an EEG request with `enable` false, then one with
// the lead-off settings for `chip`, lead-off mode and `enable` true, each with
// its own new id. Returns the second id (the first in first_msg_id) and both
// frames, first one first.
Request build_leadoff_check_frames(std::uint8_t chip, std::uint8_t freq, std::uint8_t current);

}  // namespace rdz::proto::wendle
