// Touch sensors of a V1Touch hand: five fingers, thumb first. Every other
// firmware type gets a warn line and an empty result, with no exchange.
#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "orvex/config.hpp"
#include "orvex/ops/frame.hpp"
#include "orvex/ops/ops.hpp"
#include "orvex/register_text.hpp"
#include "base/log.hpp"

namespace rdz::orvex::ops {

namespace {

constexpr std::size_t kTouchFingers = 5;
constexpr std::uint8_t kAllTouchFingers = 0x1F;
constexpr std::size_t kStatusWords = 69;
constexpr std::size_t kRawWords = 94;
constexpr std::size_t kFwTextWords = 10;

// Offsets from 4000 of one finger's status fields; -1: the finger lacks it.
struct StatusLayout {
  int normal_force[3], tangential_force[3], tangential_direction[3];
  int self_proximity1, self_proximity2, mutual_proximity, status;  // 32-bit: high word first
};

constexpr StatusLayout middle_finger(int b) {
  return {{b, b + 3, b + 6}, {b + 1, b + 4, b + 7}, {b + 2, b + 5, b + 8},
          b + 9,           b + 11,          b + 13,          b + 15};
}

constexpr std::array<StatusLayout, kTouchFingers> kStatusLayout{{
    {{0, 3, -1}, {1, 4, -1}, {2, 5, -1}, 6, -1, -1, 8},          // thumb
    middle_finger(9), middle_finger(25), middle_finger(41),      // index, middle, ring
    {{57, 60, -1}, {58, 61, -1}, {59, 62, -1}, 63, -1, -1, 67},  // pinky
}};

// The fingers with a touch sensor, in block order.
constexpr std::array<FingerId, kTouchFingers> kTouchFingerIds{FingerId::Thumb, FingerId::Index,
                                                              FingerId::Middle, FingerId::Ring,
                                                              FingerId::Pinky};

// Raw values per finger, in block order.
constexpr std::array<std::size_t, kTouchFingers> kRawCounts{7, 11, 11, 11, 7};

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) out += ", ";
    out += '"' + texts[k] + '"';
  }
  return out + "]";
}

Words finger_flags(std::uint8_t bits) {
  Words values(kTouchFingers);
  for (std::size_t i = 0; i < kTouchFingers; ++i) values[i] = (bits >> i) & 1;
  return values;
}

// Reset and calibration: all five in one write only for exactly 31,
// otherwise one write per selected finger, thumb first.
asio::awaitable<void> command_fingers(Link& link, std::uint8_t slave, std::uint16_t base,
                                      std::uint8_t bits) {
  if (bits == kAllTouchFingers) {
    Words ones(kTouchFingers, 1);
    co_await link.write_multiple_registers_to(slave, base, std::move(ones));
    co_return;
  }
  for (std::size_t i = 0; i < kTouchFingers; ++i)
    if (bits & (1u << i))
      co_await link.write_single_register_to(slave, static_cast<std::uint16_t>(base + i), 1);
}

}  // namespace

std::vector<std::string> split_touch_fw_texts(const Words& words) {
  // Ten registers a text; a short reply gives a short last text.
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < words.size(); at += kFwTextWords) {
    const std::size_t n = std::min(kFwTextWords, words.size() - at);
    texts.push_back(
        registers_to_string(std::span<const std::uint16_t>(words).subspan(at, n)));
  }
  return texts;
}

std::vector<TouchSensorStatus> decode_touch_status(const Words& v) {
  if (v.size() < kStatusWords) throw Error("get_touch_sensor_status: invalid values length");
  auto word = [&](int off) -> std::uint16_t { return off < 0 ? 0 : v[static_cast<std::size_t>(off)]; };
  auto dword = [&](int off) -> std::uint32_t {
    return off < 0 ? 0 : (std::uint32_t{word(off)} << 16) | word(off + 1);
  };
  std::vector<TouchSensorStatus> out;
  out.reserve(kTouchFingers);
  for (const StatusLayout& l : kStatusLayout) {
    TouchSensorStatus s;
    s.normal_force1 = word(l.normal_force[0]);
    s.normal_force2 = word(l.normal_force[1]);
    s.normal_force3 = word(l.normal_force[2]);
    s.tangential_force1 = word(l.tangential_force[0]);
    s.tangential_force2 = word(l.tangential_force[1]);
    s.tangential_force3 = word(l.tangential_force[2]);
    s.tangential_direction1 = word(l.tangential_direction[0]);
    s.tangential_direction2 = word(l.tangential_direction[1]);
    s.tangential_direction3 = word(l.tangential_direction[2]);
    s.self_proximity1 = dword(l.self_proximity1);
    s.self_proximity2 = dword(l.self_proximity2);
    s.mutual_proximity = dword(l.mutual_proximity);
    s.status = word(l.status);
    out.push_back(s);
  }
  return out;
}

TouchRawData decode_touch_raw(const Words& v) {
  if (v.size() < kRawWords) throw Error("invalid values length");
  // Low word first; only the low byte of the second word counts (24 bits).
  std::size_t k = 0;
  auto take = [&](std::vector<std::uint32_t>& into, std::size_t n) {
    for (std::size_t end = k + n; k < end; ++k)
      into.push_back((std::uint32_t{v[2 * k + 1] & 0xFFu} << 16) | v[2 * k]);
  };
  TouchRawData raw;
  take(raw.thumb, kRawCounts[0]);
  take(raw.index, kRawCounts[1]);
  take(raw.middle, kRawCounts[2]);
  take(raw.ring, kRawCounts[3]);
  take(raw.pinky, kRawCounts[4]);
  return raw;
}

asio::awaitable<std::uint16_t> get_touch_sensor_enabled(Link& link, std::uint8_t slave) {
  if (!has_touch_sensor()) {
    RDZ_WARN(kApiTarget, "get_touch_sensor_enabled: deprecated for current firmware, return 0");
    co_return 0;
  }
  const Words values =
      co_await link.read_holding_registers_from(slave, v1::kTouchEnabled, kTouchFingers);
  RDZ_DEBUG(kApiTarget, "get_touch_sensor_enabled: {}", list_text(values));
  // The thumb's register ends in bit 4: the reverse of the command masks.
  // Each register is one bit of the mask: a value above 1 would spill into
  // the next finger's bit, so it fails the read. The link hands back exactly
  // the five registers asked for.
  std::uint16_t mask = 0;
  for (std::size_t k = 0; k < std::min(values.size(), kTouchFingers); ++k) {
    const bool on = finger_field<bool>("enabled flag", kTouchFingerIds[k], values[k]);
    mask = static_cast<std::uint16_t>((mask << 1) | (on ? 1u : 0u));
  }
  co_return mask;
}

asio::awaitable<std::vector<std::string>> get_touch_sensor_fw_versions(Link& link,
                                                                       std::uint8_t slave) {
  if (!has_touch_sensor()) {
    RDZ_WARN(kApiTarget,
             "get_touch_sensor_fw_versions: deprecated for current firmware, return empty");
    co_return std::vector<std::string>{};
  }
  std::optional<Error> failed;
  std::vector<std::string> texts;
  try {
    texts = split_touch_fw_texts(co_await link.read_input_registers_from(
        slave, v1::kTouchFwVersion, kTouchFingers * kFwTextWords));
  } catch (const Error& e) {
    failed = e;
  }
  // The outcome is logged before it is acted on, failures included.
  if (failed) {
    RDZ_DEBUG(kApiTarget, "get_touch_sensor_fw_versions: Err({})", failed->chain());
    throw *failed;
  }
  RDZ_DEBUG(kApiTarget, "get_touch_sensor_fw_versions: Ok({})", quoted_list(texts));
  co_return texts;
}

asio::awaitable<std::vector<TouchSensorStatus>> get_touch_sensor_status(Link& link,
                                                                        std::uint8_t slave) {
  if (!has_touch_sensor()) {
    RDZ_WARN(kApiTarget, "get_touch_sensor_status: deprecated for current firmware, return empty");
    co_return std::vector<TouchSensorStatus>{};
  }
  const Words values = co_await link.read_input_registers_from(slave, v1::kTouchStatus, kStatusWords);
  co_return decode_touch_status(values);
}

asio::awaitable<TouchRawData> get_touch_sensor_raw_data(Link& link, std::uint8_t slave) {
  if (!has_touch_sensor()) {
    RDZ_WARN(kApiTarget,
             "orvex_get_touch_sensor_raw_data: deprecated for current firmware, return empty");
    co_return TouchRawData{};
  }
  const Words values = co_await link.read_input_registers_from(slave, v1::kTouchRawData, kRawWords);
  if (values.size() < kRawWords)
    RDZ_WARN(kApiTarget, "orvex_get_touch_sensor_raw_data: invalid values length, {}",
             values.size());
  co_return decode_touch_raw(values);
}

asio::awaitable<void> touch_sensor_setup(Link& link, std::uint8_t slave, std::uint8_t bits) {
  if (!has_touch_sensor()) {
    RDZ_WARN(kApiTarget, "touch_sensor_setup: deprecated for current firmware");
    co_return;
  }
  RDZ_DEBUG(kApiTarget, "send touch_sensor_setup command, bits: {}", bits);
  Words values = finger_flags(bits);
  RDZ_INFO(kApiTarget, "touch_sensor_setup values: {}", list_text(values));
  // Every finger's enable register is written: unselected fingers go off.
  co_await link.write_multiple_registers_to(slave, v1::kTouchEnabled, std::move(values));
}

asio::awaitable<void> touch_sensor_reset(Link& link, std::uint8_t slave, std::uint8_t bits) {
  if (!has_touch_sensor()) {
    RDZ_WARN(kApiTarget, "touch_sensor_reset: deprecated for current firmware");
    co_return;
  }
  RDZ_DEBUG(kApiTarget, "send touch sensor reset command, bits: {}", bits);
  co_await command_fingers(link, slave, v1::kTouchReset, bits);
}

asio::awaitable<void> touch_sensor_calibrate(Link& link, std::uint8_t slave, std::uint8_t bits) {
  if (!has_touch_sensor()) {
    RDZ_WARN(kApiTarget, "touch_sensor_calibrate: deprecated for current firmware");
    co_return;
  }
  RDZ_DEBUG(kApiTarget, "send touch sensor calibrate command, bits: {}", bits);
  co_await command_fingers(link, slave, v1::kTouchCalibration, bits);
}

}  // namespace rdz::orvex::ops
