#pragma once
// The cap's process-wide sample buffers: raw EEG blocks (decoded only when
// read), IMU records, their lengths, and the EEG configuration last reported.
//
// Lock order: EEG configuration, then EEG buffer. Lengths are atomics and take
// no lock. No holder of these locks ever waits for the Python interpreter lock.
#include <cstdint>
#include <string>
#include <vector>

namespace wendle_proto {
class EegConfig;
class EegData;
class ImuData;
}  // namespace wendle_proto

namespace rdz::wendle {

inline constexpr const char* kDataLogTarget = "ra_duvuvi_zaz::wendle::data";
inline constexpr std::uint64_t kDefaultBufferLen = 1000;

// One EEG block as received: its sequence number and raw bytes.
struct EegPacket {
  std::uint32_t timestamp = 0;
  std::string data;
};

struct EegConfigValues {
  std::uint32_t freq = 0, gain = 0, source = 0;
  bool operator==(const EegConfigValues&) const = default;
};

// ---------------------------------------------------------------- handler side

// Compares with the stored configuration; a different one is stored, logged
// ("Updated eeg config: " and its JSON) and empties the EEG buffer, all while
// the configuration stays locked. Returns whether it changed.
bool record_eeg_config(const wendle_proto::EegConfig& config);

// Sequence check of sample_1 against the newest buffered block, then the
// present samples appended in order, then one trim.
void append_eeg_blocks(const wendle_proto::EegData& data);

// Appends the record, then trims.
void append_imu(const wendle_proto::ImuData& data);

// ---------------------------------------------------------------- reader side

void set_eeg_buffer_len(std::uint64_t len) noexcept;
void set_imu_buffer_len(std::uint64_t len) noexcept;
void clear_eeg_buffer();
void clear_imu_buffer();
EegConfigValues eeg_config();

// The newest min(take, size) blocks, oldest first, copied flat, with the gain
// read under the same locks; `clean` empties the buffer, otherwise only the
// copied blocks leave it.
struct EegTake {
  std::uint32_t gain = 0;
  std::vector<std::uint32_t> timestamps;
  std::vector<std::size_t> ends;  // end offset of each block in `bytes`
  std::string bytes;
  std::size_t size() const { return timestamps.size(); }
};
EegTake take_eeg(std::uint64_t take, bool clean);

// One IMU record as it is read out: the timestamp and the present vectors.
struct ImuRow {
  std::uint32_t timestamp = 0;
  std::uint8_t count = 0;  // 0, 3, 6 or 9 values
  float values[9] = {};
};
std::vector<ImuRow> take_imu(std::uint64_t take, bool clean);

}  // namespace rdz::wendle
