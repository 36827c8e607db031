#pragma once
// The AppMain requests of WendleClient's commands, one builder per command;
// every field a command does not name stays absent.
#include <cstdint>

#include "wendle.pb.h"

namespace rdz::wendle::requests {

wendle_proto::AppMain get_device_info(std::uint32_t id);
wendle_proto::AppMain start_eeg_stream(std::uint32_t id);
wendle_proto::AppMain stop_eeg_stream(std::uint32_t id);
wendle_proto::AppMain start_imu_stream(std::uint32_t id);
wendle_proto::AppMain stop_imu_stream(std::uint32_t id);
wendle_proto::AppMain get_eeg_config(std::uint32_t id);
wendle_proto::AppMain get_imu_config(std::uint32_t id);
wendle_proto::AppMain set_eeg_config(std::uint32_t id, std::uint8_t fs, std::uint8_t gain,
                                     std::uint8_t signal);
wendle_proto::AppMain set_imu_config(std::uint32_t id, std::uint8_t fs);

}  // namespace rdz::wendle::requests
