#pragma once
// Frames written by the tests themselves, with their own bitwise CRCs, so the
// parser is checked against an independent writer, not against our builders.
#include <cstdint>
#include <string_view>
#include <vector>

#include "proto_test_support.hpp"

namespace rdz::testing {

inline std::uint16_t ref_crc16(const Bytes& d) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : d) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

// Word-wise: little-endian 32-bit words, MSB-first polynomial 0x04C11DB7.
inline std::uint32_t ref_crc32(const Bytes& d) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < d.size(); i += 4) {
    std::uint32_t w = 0;
    for (std::size_t k = 0; k < 4 && i + k < d.size(); ++k) w |= std::uint32_t{d[i + k]} << (8 * k);
    crc ^= w;
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

inline void put_crc16(Bytes& f) {
  const std::uint16_t c = ref_crc16(f);
  f.push_back(static_cast<std::uint8_t>(c));
  f.push_back(static_cast<std::uint8_t>(c >> 8));
}
inline void put_crc32(Bytes& f) {
  const std::uint32_t c = ref_crc32(f);
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(c >> s));
}

// Header version 2 with an 11-byte header (the cap 0x0B, the kit 0x0C) or,
// with `extra_prefix_byte`, a 12-byte one.
inline Bytes v2_frame(std::uint8_t project, std::uint8_t source, std::uint8_t destination, const Bytes& payload,
                      bool extra_prefix_byte = false) {
  Bytes f = {'V', 'L', 'M', 'R', 0x02, project};
  if (extra_prefix_byte) f.push_back(0x01);
  f.push_back(static_cast<std::uint8_t>(payload.size()));
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  f.insert(f.end(), {source, destination, 0x00});
  f.insert(f.end(), payload.begin(), payload.end());
  put_crc16(f);
  return f;
}
inline Bytes kit_frame(std::uint8_t source, std::uint8_t destination, const Bytes& payload) {
  return v2_frame(0x0C, source, destination, payload);
}
inline Bytes cap_frame(std::uint8_t source, std::uint8_t destination, const Bytes& payload) {
  return v2_frame(0x0B, source, destination, payload);
}

inline Bytes v1_frame(std::uint8_t project, const Bytes& payload) {
  Bytes f = {'V', 'L', 'M', 'R', 0x01, project};
  f.push_back(static_cast<std::uint8_t>(payload.size()));
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  f.insert(f.end(), payload.begin(), payload.end());
  put_crc16(f);
  return f;
}

// The hand's version 0: destination before source, big-endian length, padding.
inline Bytes hand_frame(std::uint8_t destination, std::uint8_t source, const Bytes& payload) {
  Bytes f = {'V', 'l', 'M', 'p', destination, source};
  f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  while (f.size() % 4) f.push_back(0);
  put_crc32(f);
  return f;
}

inline Bytes join(std::initializer_list<Bytes> parts) { return cat(parts); }
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace rdz::testing
