/*
 * Computes the word-wise CRC-32 declared in crc.hpp, using a 256-entry table built at compile time
 * for the unreflected polynomial 0x04C11DB7. stm32_crc32 packs each four bytes little-endian into
 * a word and passes it to crc32_word, which xors the word in and advances one table step per byte,
 * high byte first.
 */
#include "base/crc.hpp"

#include <array>

namespace rdz::base {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The index starts in the top byte and is shifted out over eight steps, as the unreflected
    // form needs.
    std::uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc32Table = make_crc32_table();

inline std::uint32_t crc32_word(std::uint32_t crc, std::uint32_t word) {
  crc ^= word;
  for (int i = 0; i < 4; ++i) crc = (crc << 8) ^ kCrc32Table[crc >> 24];
  return crc;
}

}  // namespace

std::uint32_t stm32_crc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  std::size_t i = 0;
  // Size rounded down to a multiple of four: 7 bytes give 4 whole bytes and a 3-byte tail.
  const std::size_t whole = data.size() & ~std::size_t{3};
  for (; i < whole; i += 4) {
    const std::uint32_t word = std::uint32_t{data[i]} | std::uint32_t{data[i + 1]} << 8 |
                               std::uint32_t{data[i + 2]} << 16 | std::uint32_t{data[i + 3]} << 24;
    crc = crc32_word(crc, word);
  }
  if (i < data.size()) {
    std::uint32_t word = 0;
    // Tail bytes fill the word from its low byte up and its high bytes stay zero; empty input
    // returns 0xFFFFFFFF unchanged.
    for (unsigned shift = 0; i < data.size(); ++i, shift += 8) word |= std::uint32_t{data[i]} << shift;
    crc = crc32_word(crc, word);
  }
  return crc;
}

}  // namespace rdz::base
