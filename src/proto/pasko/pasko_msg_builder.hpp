#pragma once
// Requests to the kit: the dongle (module 2) and the sensor or control box
// (module 3), from the application (module 1), framed by the kit's shared
// builder. Each logs the request's JSON at info level (target
// "ra_duvuvi_zaz::proto::pasko::msg_builder::pasko_msg_builder") only when
// info records are admitted; a failed conversion logs an empty text.
// Any thread may call them at once.
#include <atomic>
#include <cstdint>

#include "pasko.pb.h"
#include "proto/msg_request.hpp"

namespace rdz::proto::pasko {

// The kit's request ids: starts at 1, wraps from 2^32 - 1 to 0.
extern std::atomic<std::uint32_t> PASKO_MSG_ID;
inline std::uint32_t next_msg_id() { return PASKO_MSG_ID.fetch_add(1, std::memory_order_relaxed); }

Request encode_app_to_dongle(pasko_proto::AppDongle msg);
Request encode_app_to_sensor(pasko_proto::AppSensor msg);
// To the control box (module 3 as well; chosen by PASKO_IS_CTRL_BOX).
Request encode_app_to_mcu(pasko_proto::AppToControlBox msg);

}  // namespace rdz::proto::pasko
